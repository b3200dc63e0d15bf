#pragma once
// Fixed naming tables behind node display names: exact model ids, token
// overrides and known tool APIs by URL. Patterns are compiled once, on first use
// (thread-safe); lookups are safe from any thread.
#include <optional>
#include <string_view>

namespace tarnel::node_names {

// Display name of the first exact model row whose pattern matches the whole id
// (case-sensitive), e.g. "mistral-large-2512" -> "Mistral Large 3".
std::optional<std::string_view> exact_model_display_name(std::string_view model_id);

// Preferred spelling of a name token, looked up by its lower-case form
// ("gpt" -> "GPT", "qwq" -> "QwQ").
std::optional<std::string_view> token_override(std::string_view lower_token);

// Display name of the first known tool API whose pattern is found in `url`
// (case-sensitive). Each pattern admits only that service's API host, reached
// over http or https, and its path where the service has one.
std::optional<std::string_view> tool_display_name_for_url(std::string_view url);

}  // namespace tarnel::node_names
