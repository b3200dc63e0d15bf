#pragma once
// Display names of model families ("gpt-4o-mini" -> "GPT-4o Mini") and the
// formatting of single name tokens and id tails they share. Patterns are
// compiled once, on first use (thread-safe).
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::node_names {

// One name token: its override when known; sizes and quantisations such as
// "70b", "a35b", "8x7b", "q4_k" in upper case; an all-upper token unchanged;
// otherwise its first character in upper case.
std::string format_token(std::string_view token);

// The rest of an id after its family: split at "-" and ":", each part a token,
// joined by blanks with one blank in front; "" for an empty tail. With
// `drop_preview_date`, a final "-preview-MM-DD" / "-exp-MM-DD" keeps only the word.
std::string format_tail(std::string_view tail, bool drop_preview_date = false);

// The display of the first family formatter whose pattern matches the whole id,
// ignoring letter case; none when no family matches.
std::optional<std::string> format_model_family(std::string_view model_id);

}  // namespace tarnel::node_names
