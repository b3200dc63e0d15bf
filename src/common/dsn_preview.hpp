#pragma once
// Display preview of a storage connection string: never the user or password.
#include <string>
#include <string_view>

namespace tarnel::config {

// "" for an empty (or blank) value; "•••" when the value is not a URL with a
// scheme and a host, cannot be split (a bad port included), or carries an "@"
// after its host part; else scheme "://", "***@" when a user or password is
// given, the lower-cased host (an IPv6 address without brackets), ":" and the
// port when it is not 0, and the path. Query and fragment are dropped.
std::string redact_db_secret(std::string_view value);

}  // namespace tarnel::config
