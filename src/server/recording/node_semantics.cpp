/*
 * Works out what a recorded call should be shown as: its name, label, kind and model provider,
 * from the api type and the raw input. model_or_tool_name reads the name from the members that the
 * api type uses, and call_url supplies the address when the input names nothing. The functions
 * ending in from_raw take a payload already loaded, while the get_ functions and
 * detect_model_provider load it from the stored text first. The one shared mutable state is the
 * provider detector, held in an atomic so that it can be set while other threads read it.
 */
#include "server/recording/node_semantics.hpp"

#include <array>
#include <atomic>

#include "common/node_display_names.hpp"
#include "common/py_url.hpp"
#include "common/unicode.hpp"
#include "server/http/http_message.hpp"
#include "server/recording/wrapped_payload.hpp"

namespace tarnel::server::recording {

namespace {

constexpr std::string_view kMcpApiType = "MCP.ClientSession.send_request";
constexpr std::string_view kClaudeCodeTool = "claude_code.tool";
constexpr std::string_view kClaudeCodeMessages = "claude_code.messages";
constexpr std::string_view kUrllib3 = "urllib3.HTTPConnectionPool.urlopen";

// The vendor keys a provider detection may name.
constexpr std::array<std::string_view, 16> kVendorKeys = {
    "ai21",   "amazon_nova", "anthropic", "azure",      "azure_ai",    "bedrock",   "cohere", "fireworks_ai",
    "gemini", "openai",      "openrouter", "palantir",  "together_ai", "vertex_ai", "voyage", "xai"};

// Null until set_provider_detector is called; until then the fixed rules alone decide the
// provider.
std::atomic<ProviderDetector> g_provider_detector{nullptr};

// Null both for a value that is not an object and for a missing member. A member that is present
// but null gives a pointer to that null value, so callers still check the type.
const json::Value* object_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Accepts a null pointer, so it can be applied straight to the result of object_member.
std::optional<std::string> nonempty_text(const json::Value* value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// URL percent-decoding, invalid UTF-8 replaced.
std::string unquote(std::string_view text) {
  return unicode::replace_invalid_utf8(http::percent_decode(text, false));
}

// "/?models/([^/:]+)" searched in the path.
std::optional<std::string> gemini_model_from_path(std::string_view path) {
  // "/v1beta/models/gemini-pro:generateContent" gives "gemini-pro". When nothing stands between
  // "models/" and the next "/" or ":", the search moves on to a later "models/".
  for (std::size_t at = path.find("models/"); at != std::string_view::npos; at = path.find("models/", at + 1)) {
    const std::size_t start = at + 7;
    const std::size_t end = path.find_first_of("/:", start);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    if (stop > start) return unquote(path.substr(start, stop - start));
  }
  return std::nullopt;
}

// "/model/([^/]+)/(?:converse|converse-stream|invoke|invoke-with-response-stream)".
std::optional<std::string> bedrock_model_from_path(std::string_view path) {
  // "/model/abc/invoke" gives "abc". The name is cut out before it is decoded, so a
  // percent-encoded slash inside it does not end it early.
  for (std::size_t at = path.find("/model/"); at != std::string_view::npos; at = path.find("/model/", at + 1)) {
    const std::size_t start = at + 7;
    const std::size_t slash = path.find('/', start);
    // The name must be non-empty and followed by a slash; a path that stops after the name carries
    // no action and is not accepted.
    if (slash == std::string_view::npos || slash == start) continue;
    const std::string_view action = path.substr(slash + 1);
    // Testing the beginning is enough for the four actions, since the streaming forms start with
    // the plain ones.
    if (action.starts_with("converse") || action.starts_with("invoke")) {
      return unquote(path.substr(start, slash - start));
    }
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Searches the whole URL, path and query included, and the first hit wins. A localhost URL with
// "api.openai.com" in its path therefore gives "openai", so the order of the tests matters. The
// comparison is case-sensitive, and an unknown address gives "".
std::string url_provider(std::string_view url) {
  if (contains(url, "api.anthropic.com")) return "anthropic";
  if (contains(url, "api.openai.com")) return "openai";
  if (contains(url, "generativelanguage.googleapis.com") || contains(url, "aiplatform.googleapis.com")) return "gemini";
  if (contains(url, "api.together")) return "together_ai";
  if (contains(url, "api.x.ai")) return "xai";
  if (contains(url, "api.cohere")) return "cohere";
  if (contains(url, "bedrock") || contains(url, "amazonaws.com")) return "bedrock";
  if (contains(url, "localhost") || contains(url, "127.0.0.1")) return "local";
  return "";
}

// Expects lower-cased text. The first hit wins: "claude_code.messages" gives "anthropic" and
// "google.adk.tools.BaseTool.run" gives "gemini".
std::string api_type_provider(std::string_view lowered) {
  if (contains(lowered, "anthropic") || contains(lowered, "claude")) return "anthropic";
  if (contains(lowered, "openai") || contains(lowered, "gpt")) return "openai";
  if (contains(lowered, "google") || contains(lowered, "gemini") || contains(lowered, "adk")) return "gemini";
  if (contains(lowered, "xai") || contains(lowered, "grok")) return "xai";
  if (contains(lowered, "cohere")) return "cohere";
  if (contains(lowered, "bedrock") || contains(lowered, "amazon")) return "bedrock";
  return "";
}

json::Value raw_of(std::optional<std::string_view> input_json) { return load_wrapped_payload(input_json).raw; }

}  // namespace

// Names, kinds and the error rules in node_error.cpp depend on this list, so an api type added
// here changes them together.
bool is_traced_tool_api_type(std::string_view api_type) {
  return api_type == "tarnel.trace" || api_type == "google.adk.tools.BaseTool.run" ||
         api_type == "openai_agents.FunctionTool.run" || api_type == "langchain_core.tools.BaseTool.run";
}

std::optional<std::string> model_or_tool_name(const json::Value& raw, std::string_view api_type) {
  if (!raw.is_object()) return std::nullopt;
  if (api_type == kMcpApiType) {
    // The request may be wrapped in a "root" member or stand directly in raw; params is looked up
    // in whichever applies.
    const json::Value* request = &raw;
    if (const json::Value* root = object_member(raw, "root")) request = root;
    const json::Value* params = object_member(*request, "params");
    return params ? nonempty_text(object_member(*params, "name")) : std::nullopt;
  }
  if (api_type == kClaudeCodeTool) {
    const json::Value* type = object_member(raw, "type");
    // Tested before the names, so that a redacted entry gets this fixed name even when it also has
    // a tool_name or a model.
    if (type && type->is_string() && type->get_ref<const std::string&>() == "redacted_llm") {
      return std::string("Redacted Reasoning");
    }
    if (auto name = nonempty_text(object_member(raw, "tool_name"))) return name;
    return nonempty_text(object_member(raw, "model"));
  }
  if (is_traced_tool_api_type(api_type)) {
    // The qualified name is preferred; the plain one is used when it is missing, empty or not
    // text.
    if (auto name = nonempty_text(object_member(raw, "qualified_tool_name"))) return name;
    return nonempty_text(object_member(raw, "tool_name"));
  }
  // The remaining api types are read as HTTP calls, whose model stands in the request body. A body
  // that is not an object gives none, and callers then turn to the URL.
  const json::Value* body = object_member(raw, "body");
  if (!body || !body->is_object()) return std::nullopt;
  return nonempty_text(object_member(*body, "model"));
}

std::optional<CallUrl> call_url(const json::Value& raw, std::string_view api_type) {
  auto url = nonempty_text(object_member(raw, "url"));
  if (!url) return std::nullopt;
  CallUrl result{*url, ""};
  // For urllib3 the path is a member of its own and takes precedence over the one in the URL.
  if (api_type == kUrllib3) {
    if (auto path = nonempty_text(object_member(raw, "path"))) result.path = *path;
  }
  if (result.path.empty()) {
    try {
      result.path = py_url::urlparse(result.url).path;
    } catch (const py_url::UrlError&) {
      // A URL that cannot be parsed leaves the path empty but is still returned, so checks on the
      // full address keep working.
      result.path.clear();
    }
  }
  return result;
}

// Goes from specific to general: a model in the path, then a known tool address, then the URL
// itself. It gives none only when the input has no usable URL.
std::optional<std::string> name_from_url(const json::Value& raw, std::string_view api_type) {
  const auto url = call_url(raw, api_type);
  if (!url) return std::nullopt;
  if (auto name = gemini_model_from_path(url->path)) return name;
  if (auto name = bedrock_model_from_path(url->path)) return name;
  if (auto tool = node_names::get_tool_name_for_url(url->url)) return tool;
  return url->url;
}

// The name as recorded; node_label_from_raw is the variant prepared for display.
std::string node_name_from_raw(const json::Value& raw, std::string_view api_type) {
  if (auto name = model_or_tool_name(raw, api_type)) return *name;
  if (auto name = name_from_url(raw, api_type)) return *name;
  return std::string(kNoLabel);
}

std::string node_label_from_raw(const json::Value& raw, std::string_view api_type) {
  std::string name;
  if (auto model = model_or_tool_name(raw, api_type)) {
    // Only a model or tool name is cleaned; a name taken from the URL skips this step, but both
    // are sanitized below.
    name = std::string(node_names::clean_model_name(*model));
  } else if (auto from_url = name_from_url(raw, api_type)) {
    name = *from_url;
  }
  // Covers an input without a name or URL, and also a name that cleaning has reduced to nothing.
  if (name.empty()) return std::string(kNoLabel);
  return node_names::sanitize_node_name_for_display(name);
}

std::string node_kind_from_raw(const json::Value& raw, std::string_view api_type) {
  if (api_type == kMcpApiType) return std::string(node_kind::kMcp);
  if (api_type == kClaudeCodeTool) return std::string(node_kind::kTool);
  if (api_type == kClaudeCodeMessages) return std::string(node_kind::kLlm);
  if (is_traced_tool_api_type(api_type)) return std::string(node_kind::kTool);
  // Other api types are told apart by address: a path such as "/v1/embeddings" contains "/embed"
  // and makes the call a tool, as does a known tool URL. Without a URL, or with an unknown one,
  // the call counts as an LLM call.
  if (const auto url = call_url(raw, api_type)) {
    if (contains(url->path, "/embed")) return std::string(node_kind::kTool);
    if (node_names::get_tool_name_for_url(url->url)) return std::string(node_kind::kTool);
  }
  return std::string(node_kind::kLlm);
}

// This function and the two below each load the payload anew. A caller that needs several of the
// answers can load it once and use the from_raw functions.
std::string get_node_name_from_input(std::optional<std::string_view> input_json, std::string_view api_type) {
  return node_name_from_raw(raw_of(input_json), api_type);
}

std::string get_node_label_from_input(std::optional<std::string_view> input_json, std::string_view api_type) {
  return node_label_from_raw(raw_of(input_json), api_type);
}

std::string get_node_kind_from_input(std::optional<std::string_view> input_json, std::string_view api_type) {
  return node_kind_from_raw(raw_of(input_json), api_type);
}

// Passing null turns detection off again. A call already running keeps the detector it has loaded.
void set_provider_detector(ProviderDetector detector) { g_provider_detector.store(detector); }

std::string detect_model_provider(std::string_view api_type, std::optional<std::string_view> input_json) {
  // The same test opens model_provider_from_raw, so this shortcut changes the cost and not the
  // answer.
  if (contains(unicode::py_lower(api_type), "together")) return "together_ai";  // no need to read the input
  return model_provider_from_raw(api_type, raw_of(input_json));
}

std::string model_provider_from_raw(std::string_view api_type, const json::Value& raw) {
  try {
    const std::string lowered = unicode::py_lower(api_type);
    // The sources are asked in a fixed order: this api type test, the detector, the other api type
    // rules and finally the URL. Moving one changes the answer wherever two of them disagree.
    if (contains(lowered, "together")) return "together_ai";
    if (raw.is_object()) {
      const auto name = model_or_tool_name(raw, api_type);
      // Read once into a local, so the null test and the call see the same function even if
      // another thread replaces it in between.
      const ProviderDetector detector = g_provider_detector.load();
      if (name && detector) {
        try {
          if (auto provider = detector(*name)) {
            // An answer outside the known keys is ignored, and the fixed rules decide instead.
            for (const auto key : kVendorKeys) {
              if (*provider == key) return *provider;
            }
          }
        } catch (const std::exception&) {
          // The detection is advisory; the fixed rules below still apply.
        }
      }
    }
    if (auto provider = api_type_provider(lowered); !provider.empty()) return provider;
    if (const auto url = call_url(raw, api_type)) return url_provider(url->url);
    return "";
  } catch (const std::exception&) {
    // A failure in any step above counts as an unknown provider, so the exception does not reach
    // the caller.
    return "";
  }
}

}  // namespace tarnel::server::recording
