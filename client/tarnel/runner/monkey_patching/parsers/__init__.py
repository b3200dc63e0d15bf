"""Per-library parsers of captured requests and responses (see api_parser)."""
