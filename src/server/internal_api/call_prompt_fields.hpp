#pragma once
// What a prepared LLM call carries besides its input: the prompt suffix (the
// prompt fields that no earlier call of the run had already sent, recorded for
// observability) and the retrieval input (the call's content as a retrieval
// context, read by annotation screening).
//
// Both work on the recorded input envelope {"raw", "to_show"}: the display view
// is flattened to dotted keys and leading priors blocks are stripped, so an
// injected block never counts as new content. Pure functions, safe from any
// thread.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "common/priors_fields.hpp"

namespace tarnel::server {

// A recorded input that cannot be cleaned: not a JSON object, or no "raw".
struct RecordedInputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The text fields of the view flattened to dotted keys, with priors blocks
// stripped, that carry conversation content and prompt text.
struct CleanedInput {
  priors_fields::Pairs content_pairs;
  priors_fields::Pairs prompt_pairs;
};

// Restores large-string references, decodes and cleans the envelope. Throws
// RecordedInputError ("Recorded input payload is not a JSON object") or
// json::ParseError for text that is not JSON.
CleanedInput clean_recorded_input(const std::string& input_json, std::string_view api_type);
// The same for an envelope the caller already decoded (references restored).
CleanedInput clean_recorded_envelope(const json::Value& envelope, std::string_view api_type);
// Throws RecordedInputError unless the envelope is an object with "raw".
void require_recorded_envelope(bool is_object, bool has_raw);
// The same for the envelope's display view alone (null when it has none), once
// the caller has checked that the envelope is an object with "raw".
CleanedInput clean_recorded_view(const json::Value& to_show, std::string_view api_type);

// The prompt suffix JSON: the prompt pairs that lie after the longest run of
// leading content pairs this call shares with any earlier "llm" call in
// `earlier_rows` (LLM-call rows with "node_kind", "input_json", "api_type"; rows
// that cannot be read are skipped), as [{"key", "value"}] with sorted keys, "[]"
// when none. Throws like clean_recorded_input for this call's input.
std::string compute_prompt_suffix_json_for_run(const std::string& run_id, const std::string& input_json,
                                               std::string_view api_type, const std::vector<json::Value>& earlier_rows);

// The retrieval context of all the call's content fields, as suffix. Throws like
// clean_recorded_input.
std::string compute_llm_call_retrieval_input_json(const std::string& input_json, std::string_view api_type);

// The same two results from an input already cleaned; `matched` is the number of
// leading content pairs earlier calls already sent.
std::string prompt_suffix_json_after(const CleanedInput& call, std::size_t matched);
std::string retrieval_input_json(const CleanedInput& call);
// The same, taking over the content pairs.
std::string retrieval_input_json(priors_fields::Pairs content_pairs);

}  // namespace tarnel::server
