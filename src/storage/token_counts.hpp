#pragma once
// Token counts of a recorded call, derived from its output envelope. Every
// backend derives them the same way on every call-row write.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::storage {

struct TokenCounts {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;

  bool operator==(const TokenCounts&) const = default;
};

// From `raw` of the envelope: the usage of `raw.content` (its "usage", then its
// "usageMetadata"), read as prompt/completion, input/output or
// promptTokenCount/candidatesTokenCount counts; else the recorded event list of
// `raw.sse` ("message_start" input counts and "message_delta" output counts
// added up, any other event's usage replacing the totals). A count is a number
// (truncated) or text holding a whole number. Never throws: what it cannot read
// gives none.
TokenCounts derive_token_counts(const std::optional<std::string>& output_json);

}  // namespace tarnel::storage
