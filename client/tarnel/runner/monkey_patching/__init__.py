"""Call interception: the patch table and import hook, the endpoint whitelist, the
captured request and response parsers, request mutation, and one patch module per
instrumented library."""
