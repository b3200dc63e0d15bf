#pragma once
// Short human names of run graph nodes: the model an LLM call used
// ("Claude Sonnet 4.5", "GPT-4o Mini") or the tool API a call reached.
//
// All functions are pure and safe to call from any thread. Labels are memoised
// in a bounded cache.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::node_names {

// Display label of a raw name (a model id, tool name or URL): cloud ids such as
// "us.anthropic.claude-3-5-sonnet-v2:0" are read as the model they stand for,
// known model ids and families get their product names, URLs become host and
// path, anything else is put in title case. "No Label" for an empty name, or
// when that last, generic result holds one of { [ < > % $ # @.
std::string sanitize_node_name_for_display(std::string_view name);

// The part of a model name after its last "/" (a provider prefix dropped).
std::string_view clean_model_name(std::string_view model_name);

// Display name of the known tool API that `url` calls ("Serper Search"), or none.
// A call to such a URL is a tool call, not an LLM call.
std::optional<std::string> get_tool_name_for_url(std::string_view url);

// Compiles every naming pattern now (they compile on first use otherwise), so
// that the first recorded call does not pay for it.
void warm_naming_tables();

}  // namespace tarnel::node_names
