#pragma once
// Ultra-compact summaries (about five words) of a run's session input and
// output, for the run list. A model of the cheapest tier writes the summary
// through structured JSON output; when none can be had, a head-and-tail preview
// of the text stands in. Stateless; safe from any thread.
#include <functional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::server::session_io {

inline constexpr std::size_t kMaxSummaryChars = 100;
inline constexpr std::size_t kMaxPromptChars = 10000;
inline constexpr std::size_t kFallbackHeadChars = 20;
inline constexpr std::size_t kFallbackTailChars = 10;

// The response format sent to the model.
json::Value session_io_summary_schema();

// One structured-output request to the model gateway: the chat messages and the
// response format in, the gateway's answer ({"parsed": ...}) out. Failures throw.
struct StructuredRequest {
  json::Value messages;         // [{"role", "content"}]
  json::Value response_format;  // session_io_summary_schema()
  std::string tier;             // "ultra-cheap"
  int repair_attempts = 1;
  double timeout_seconds = 10.0;
  std::string reasoning_effort;  // "low"
};
using StructuredInference = std::function<json::Value(const StructuredRequest&)>;

// Installs the model call used by generate_session_io_summary. Without one (the
// model gateway is not part of this build) every summary is the preview.
void set_structured_inference(StructuredInference inference);

// The text as the model sees it: whole up to 10,000 characters, else the first
// and last 5,000 around a truncation marker.
std::string cut_for_prompt(std::string_view text);

// The chat messages for `kind` ("input" or "output").
json::Value build_summary_messages(std::string_view kind, std::string_view text);

// The summary of `text`; never fails. A model failure is logged as a warning and
// gives the preview.
std::string generate_session_io_summary(std::string_view kind, std::string_view text);

// A model answer cleaned (fences, bullets, labels, quotes, white space) and cut
// at a word to at most 100 characters; "" when nothing is left.
std::string normalize_session_io_summary(std::string_view text);

// "Empty input value" for blank text, the text when it has at most 30
// characters, else its first 20 characters, "…" and its last 10.
std::string fallback_session_io_summary(std::string_view kind, std::string_view text);

}  // namespace tarnel::server::session_io
