#include "server/internal_api/call_preparation.hpp"

#include "common/logging.hpp"
#include "common/random_uuid.hpp"
#include "common/unicode.hpp"
#include "server/internal_api/call_prompt_fields.hpp"
#include "server/internal_api/prepared_input_cache.hpp"
#include "server/internal_api/prompt_prefix_index.hpp"
#include "server/internal_api/runtime_priors.hpp"
#include "server/recording/node_semantics.hpp"
#include "server/recording/node_update.hpp"
#include "server/recording/wrapped_payload.hpp"
#include "server/runner_api/route_failure.hpp"
#include "server/runner_api/run_access.hpp"
#include "server/runner_api/run_caches.hpp"
#include "server/state/server_state.hpp"
#include "storage/blob_store.hpp"

namespace tarnel::server {

PreparedRecordedCall prepare_recorded_llm_call(ServerState& state, const PrepareCallArguments& arguments,
                                               std::function<void()>* read_ahead_later) {
  const std::string& run_id = arguments.run_id;
  const auto caches = run_caches(state, run_id);
  if (!caches) throw run_not_active(run_id);

  // The input is decoded once for its kind, label and prompt fields.
  std::optional<json::Value> envelope;
  std::optional<json::ParseError> unreadable;
  bool restored_as_is = false;
  try {
    std::string restored = storage::restore(arguments.input_json);
    restored_as_is = restored == arguments.input_json;
    // Only the maps and scalars of "raw" are read here (the call's name, kind and
    // provider); its lists, a whole conversation again, are not built. An
    // envelope without "to_show" shows "raw" itself, so it is read whole.
    envelope = json::parse_tolerant_pruning_lists(restored, "raw");
    if (envelope->is_object() && envelope->contains("raw") && !envelope->contains("to_show")) {
      envelope = json::parse_tolerant(restored);
    }
  } catch (const json::ParseError& failure) {
    unreadable = failure;
  }
  // What cleaning needs of the envelope's shape, before its members move out.
  const bool envelope_is_object = envelope && envelope->is_object();
  const bool has_raw = envelope_is_object && envelope->contains("raw");
  const bool has_view = envelope_is_object && envelope->contains("to_show");
  const bool readable = envelope.has_value();
  auto payload = std::make_shared<const recording::WrappedPayload>(
      recording::wrapped_payload_of(envelope ? std::move(*envelope) : json::Value::object()));
  envelope.reset();
  const json::Value& raw = payload->raw;

  PreparedRecordedCall call;
  call.run_id = run_id;
  // Empty text counts as not given.
  const auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  call.node_uuid = given(arguments.node_uuid) ? *arguments.node_uuid : random_uuid4();
  std::optional<std::string> kind_from_input;
  if (!given(arguments.node_kind)) kind_from_input = recording::node_kind_from_raw(raw, arguments.api_type);
  call.node_kind = kind_from_input ? *kind_from_input : *arguments.node_kind;
  call.stack_trace = arguments.stack_trace;
  call.input_json = arguments.input_json;
  call.prompt_suffix_json = arguments.prompt_suffix_json;
  const bool is_llm = call.node_kind == recording::node_kind::kLlm;
  bool input_replaced = false;  // by the priors service, with a different text

  // The prompt suffix: what follows the longest run of leading content pairs
  // that this call shares with an earlier LLM call of the run.
  std::optional<CleanedInput> cleaned;
  std::vector<PairDigest> content_digests;
  if (is_llm) {
    try {
      if (unreadable) throw *unreadable;
      require_recorded_envelope(envelope_is_object, has_raw);
      cleaned = clean_recorded_view(has_view ? payload->to_show : json::Value(), arguments.api_type);
      content_digests = digest_pairs(cleaned->content_pairs);
      const std::size_t matched = caches->prompt_prefixes->longest_shared_prefix(content_digests);
      call.prompt_suffix_json = prompt_suffix_json_after(*cleaned, matched);
    } catch (const std::exception& failure) {
      logging::log_failure(state.logger(), "Failed to compute LLM-call prompt suffix", failure);
    }
  }

  std::optional<json::Value> prior_metadata;
  const bool wants_priors = arguments.prepare_runtime_priors && is_llm && is_runtime_prior_api_type(arguments.api_type);
  if (wants_priors) {
    const auto scope = state.get_active_scope(run_id);
    if (!scope) throw run_not_active(run_id);
    const RunScope run_scope = read_scope(*scope);
    if (!run_scope.project_id || unicode::py_strip(*run_scope.project_id).empty()) {
      throw RouteFailure(400, "Run is missing project scope.");
    }
    if (const RuntimePriorPreparer preparer = runtime_prior_preparer()) {
      PriorPreparationResult prepared = preparer({run_id, arguments.input_json, arguments.api_type,
                                                  *run_scope.project_id, run_scope.user_id});
      if (prepared.executed_input_json != call.input_json) {
        call.input_json = std::move(prepared.executed_input_json);
        input_replaced = true;
        cleaned.reset();
      }
      call.input_raw = std::move(prepared.prepared_raw_input);
      if (prepared.metadata.contains("raw_context") && prepared.metadata["raw_context"].is_string()) {
        call.retrieval_input = prepared.metadata["raw_context"].get<std::string>();
      }
      prior_metadata = std::move(prepared.metadata);
    } else if (!cleaned) {
      // Without a priors service the call goes out as captured; an input that
      // the service could not have read is still refused, as it would be.
      clean_recorded_input(arguments.input_json, arguments.api_type);
    }
  }
  if (is_llm && !prior_metadata) {
    try {
      call.retrieval_input = cleaned ? retrieval_input_json(std::move(cleaned->content_pairs))
                                     : compute_llm_call_retrieval_input_json(call.input_json, arguments.api_type);
    } catch (const std::exception& failure) {
      logging::log_failure(state.logger(), "Failed to compute LLM-call retrieval input", failure);
    }
  }
  call.started_at = monotonic_seconds();

  PreparedCallFields fields;
  fields.node_uuid = call.node_uuid;
  fields.input_json = call.input_json;
  fields.api_type = arguments.api_type;
  fields.stack_trace = call.stack_trace;
  fields.node_kind = call.node_kind;
  fields.prompt_suffix_json = call.prompt_suffix_json;
  fields.retrieval_input = call.retrieval_input;
  const std::string label_from_input = recording::node_label_from_raw(raw, arguments.api_type);
  fields.label = input_replaced ? recording::get_node_label_from_input(call.input_json, arguments.api_type)
                                : label_from_input;
  if (!state.record_prepared_llm_call(run_id, std::move(fields))) throw run_not_active(run_id);
  index_call_prompt(*caches->prompt_prefixes, call.node_uuid, call.node_kind, call.input_json, arguments.api_type,
                    cleaned ? &content_digests : nullptr);
  // Finalize reads the input text the same way when it is the one read here:
  // it gets what it needs of it now, and the decoded envelope goes.
  if (readable && restored_as_is && !input_replaced) {
    auto read_ahead = [&state, caches = *caches, payload, node_uuid = call.node_uuid, input_json = call.input_json,
                       api_type = arguments.api_type, label = label_from_input, kind = kind_from_input] {
      try {
        auto reading = std::make_shared<PreparedInputReading>();
        reading->api_type = api_type;
        reading->provider = recording::model_provider_from_raw(api_type, payload->raw);
        reading->facts = {label, recording::node_name_from_raw(payload->raw, api_type),
                          kind ? *kind : recording::node_kind_from_raw(payload->raw, api_type),
                          caches.matcher->read_input(payload->to_show)};
        caches.prepared_inputs->remember(node_uuid, input_json, std::move(reading));
      } catch (const std::exception& failure) {
        logging::log_failure(state.logger(), "Failed to read a prepared call's input ahead", failure);
      }
    };
    if (read_ahead_later != nullptr) {
      *read_ahead_later = std::move(read_ahead);
    } else {
      read_ahead();
    }
  }
  if (prior_metadata &&
      !state.record_active_prior_metadata(run_id, call.node_uuid,
                                          build_prior_metadata_persistence_payload(*prior_metadata))) {
    throw run_not_active(run_id);
  }
  return call;
}

void index_call_prompt(PromptPrefixIndex& index, const std::string& node_uuid,
                       const std::optional<std::string>& node_kind, const std::string& input_json,
                       std::string_view api_type, const std::vector<PairDigest>* content_digests) {
  if (node_kind != recording::node_kind::kLlm) {
    index.remove(node_uuid);
    return;
  }
  if (content_digests != nullptr) {
    index.record(node_uuid, *content_digests);
    return;
  }
  try {
    index.record(node_uuid, digest_pairs(clean_recorded_input(input_json, api_type).content_pairs));
  } catch (const std::exception&) {
    index.remove(node_uuid);  // an input that cannot be read shares nothing
  }
}

}  // namespace tarnel::server
