#pragma once
// The prompt fields of a recorded LLM request and the managed priors blocks that
// may lead them.
//
// A request's display view is flattened to dotted keys ("body.messages.3.content").
// Fixed field patterns tell which keys carry prompt text (prompt-bearing), which
// carry conversation content (content-bearing: the prompt fields plus image
// parts) and which are system-style. A prompt field may start with one or more
// priors blocks ("<tarnel-priors>" ... "</tarnel-priors>") that an earlier call
// injected; their manifests name the prior ids.
//
// A value is looked at for blocks only when it contains the exact text
// "<tarnel-priors>" (the gate); the block itself is recognised in any letter
// case. All functions are pure, linear in their input, never fail on recorded
// data and are safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::priors_fields {

// {key, value} of one text field of a flattened request.
struct Pair {
  std::string key;
  std::string value;
  bool operator==(const Pair&) const = default;
};
using Pairs = std::vector<Pair>;

// The regular-expression texts of the prompt-bearing fields, and of the
// system-style ones among them, as the user interface receives them.
const std::vector<std::string>& get_prompt_bearing_patterns();
const std::vector<std::string>& get_system_prompt_bearing_patterns();

// Dotted-key order: segments made of decimal digits compare as numbers, others as
// text (digits before text at the same position), a key before the longer keys
// it begins.
bool key_less(std::string_view a, std::string_view b);

// Text-valued keys of a flattened payload (a JSON object) grouped by field
// pattern, in key order within a group. Content-bearing keys leave out Claude
// Code's volatile billing header for the api type "claude_code.messages".
std::vector<std::string> extract_prompt_bearing_keys(const json::Value& flattened, std::string_view api_type);
std::vector<std::string> extract_content_bearing_keys(const json::Value& flattened, std::string_view api_type);
Pairs extract_prompt_bearing_pairs(const json::Value& flattened, std::string_view api_type);
Pairs extract_content_bearing_pairs(const json::Value& flattened, std::string_view api_type);

// Both lists of pairs from one pass over the payload.
struct BearingPairs {
  Pairs prompt;
  Pairs content;
};
BearingPairs extract_bearing_pairs(const json::Value& flattened, std::string_view api_type);
// The same from the text fields of a flattened payload, each a dotted key and
// its text (which must outlive the call), in the payload's order.
struct TextField {
  std::string key;
  const std::string* value;
};
BearingPairs extract_bearing_pairs(std::vector<TextField> fields, std::string_view api_type);

// True when the value contains the exact gate text "<tarnel-priors>".
bool is_gated(std::string_view text);

// The text after its leading blocks: from the first non-blank character, blocks
// that follow each other directly or after exactly one "\n\n" are removed. A text
// that does not start with a block is returned unchanged.
std::string strip_priors_blocks_exact(std::string_view text);

// The prior ids named by the manifests of the text's leading blocks, first
// occurrence kept. Blocks without a readable manifest are skipped.
std::vector<std::string> parse_inherited_prior_ids(std::string_view text);

struct StrippedPayload {
  json::Value flattened;                       // copy with blocks stripped from gated values
  std::vector<std::string> inherited_prior_ids;  // across all fields, first occurrence kept
};
// Strips the leading blocks of every gated text value of a flattened payload.
// Takes the payload by value: a caller that is done with it moves it in.
StrippedPayload strip_priors_from_flattened(json::Value flattened);

}  // namespace tarnel::priors_fields
