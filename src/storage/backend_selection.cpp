/*
 * Turns a configured backend setting into a comparable name, tests it against the known kinds and
 * words the error for any other; the test is case-sensitive, so normalisation has to come first.
 */
#include "storage/backend_selection.hpp"

#include "common/py_repr.hpp"
#include "common/unicode.hpp"

namespace tarnel::storage {

std::string normalize_backend_name(std::string_view configured) {
  return unicode::py_lower(unicode::py_strip(configured));
}

bool is_known_backend_kind(std::string_view kind) {
  return kind == "sqlite" || kind == "mongodb" || kind == "postgresql" || kind == "palantir";
}

std::string unknown_backend_message(std::string_view kind) {
  return "Unknown database backend " + text::py_repr(kind) +
         ". Set db_backend in config.yaml or TARNEL_DB_BACKEND to 'sqlite', 'mongodb', 'postgresql', or "
         "'palantir'.";
}

}  // namespace tarnel::storage
