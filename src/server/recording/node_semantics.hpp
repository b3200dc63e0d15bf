#pragma once
// What a recorded call means, decided from its api type (the interface the
// recording client intercepted) and its input envelope: the node's raw name,
// display label, kind ("llm", "tool" or "mcp") and model provider.
//
// Pure functions; they never fail on malformed payloads.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server::recording {

inline constexpr std::string_view kNoLabel = "No Label";

namespace node_kind {
inline constexpr std::string_view kLlm = "llm";
inline constexpr std::string_view kTool = "tool";
inline constexpr std::string_view kMcp = "mcp";
}  // namespace node_kind

// True for the api types of traced functions and agent-framework tools.
bool is_traced_tool_api_type(std::string_view api_type);

// The model or tool name carried by an input's `raw` (none when absent).
std::optional<std::string> model_or_tool_name(const json::Value& raw, std::string_view api_type);

// The call's URL and path (the path of the URL when no separate path is given);
// none without a non-empty text URL.
struct CallUrl {
  std::string url;
  std::string path;
};
std::optional<CallUrl> call_url(const json::Value& raw, std::string_view api_type);

// A name from the URL: a Gemini-style "models/<id>" path, a Bedrock model path,
// a known tool endpoint, else the URL itself. None without a URL.
std::optional<std::string> name_from_url(const json::Value& raw, std::string_view api_type);

std::string get_node_name_from_input(std::optional<std::string_view> input_json, std::string_view api_type);
std::string get_node_label_from_input(std::optional<std::string_view> input_json, std::string_view api_type);
std::string get_node_kind_from_input(std::optional<std::string_view> input_json, std::string_view api_type);
// The same rules on an already read `raw`.
std::string node_name_from_raw(const json::Value& raw, std::string_view api_type);
std::string node_label_from_raw(const json::Value& raw, std::string_view api_type);
std::string node_kind_from_raw(const json::Value& raw, std::string_view api_type);

// The vendor key of the call's model provider ("anthropic", "openai", "gemini",
// "together_ai", "xai", "cohere", "bedrock", "local"), or "" when unknown.
std::string detect_model_provider(std::string_view api_type, std::optional<std::string_view> input_json);
// The same rules on an already read `raw`.
std::string model_provider_from_raw(std::string_view api_type, const json::Value& raw);

}  // namespace tarnel::server::recording

namespace tarnel::server::recording {

// The LLM client's own provider detection for a model name, consulted by
// detect_model_provider before its fixed rules. None is installed until the LLM
// access service is; an installed detector may throw (the failure is ignored)
// and must be safe to call from several threads.
using ProviderDetector = std::optional<std::string> (*)(std::string_view model_name);
void set_provider_detector(ProviderDetector detector);

}  // namespace tarnel::server::recording
