/*
 * Turns calls about priors into backend queries and the returned rows back into typed records.
 * Operations that write or delete by folder path put it through require_canonical before they
 * touch the backend, and the two that store data for an LLM call refuse an empty node id. The
 * structured parts of a retrieval go in as JSON text, and prior_retrieval_from_row rebuilds the
 * record when it is read. No state is kept here: the backend is asked for on use, and
 * save_prior_record holds one pointer across its two queries.
 */
#include "storage/priors_mixin.hpp"

#include "common/prior_folder_paths.hpp"
#include "common/random_uuid.hpp"
#include "storage/errors.hpp"

namespace tarnel::storage {

namespace {

constexpr const char* kNonCanonicalPath =
    "Invalid prior path for database write: paths must be canonical before they reach the database layer. "
    "Normalize and validate paths at the API boundary or sanitize LLM-generated paths at the LLM boundary.";

// Every write matches paths by prefix, so a path such as "a" would also reach "ab/".
void require_canonical(std::initializer_list<std::string_view> paths) {
  // The first bad path throws. Callers run this before their backend call, so a move with one
  // valid and one invalid end changes nothing.
  for (const std::string_view path : paths) {
    if (!prior_paths::is_canonical_prior_path(path)) throw BadRequestError(kNonCanonicalPath);
  }
}

// An absent value and a JSON null both become "no text", so a reader has one empty case to handle
// instead of also meeting a dumped null.
OptText optional_dump(const std::optional<json::Value>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return json::dumps(*value);
}

}  // namespace

std::optional<PriorRetrievalRecord> PriorsMixin::get_prior_retrieval(const std::string& run_id,
                                                                     const std::string& node_uuid) {
  const auto row = backend()->get_prior_retrieval_query(run_id, node_uuid);
  if (!row) return std::nullopt;
  return prior_retrieval_from_row(*row);
}

std::vector<PriorRetrievalRecord> PriorsMixin::get_prior_retrievals_for_run(const std::string& run_id) {
  std::vector<PriorRetrievalRecord> records;
  for (const Row& row : backend()->get_prior_retrievals_for_run_query(run_id)) {
    records.push_back(prior_retrieval_from_row(row));
  }
  return records;
}

// Writes one retrieval row. The lists and the anchor are dumped to JSON text, while the latency,
// status and messages are passed through unchanged.
std::string PriorsMixin::add_prior_retrieval(const std::string& run_id, const std::string& node_uuid,
                                             const NewPriorRetrieval& retrieval) {
  if (node_uuid.empty()) throw BadRequestError("node_uuid is required when persisting prior retrieval metadata");
  // An empty id counts as not given. The id is settled before the write, so it can be returned
  // without reading the row back.
  const std::string retrieval_id =
      retrieval.retrieval_id && !retrieval.retrieval_id->empty() ? *retrieval.retrieval_id : random_uuid4();
  // Starts as an array rather than a default null value, so a call with no inherited priors stores
  // an empty list.
  json::Value inherited = json::Value::array();
  for (const auto& prior_id : retrieval.inherited_prior_ids) inherited.push_back(prior_id);
  backend()->add_prior_retrieval_query(
      retrieval_id, run_id, node_uuid, json::dumps(inherited), json::dumps(retrieval.retrieved_priors),
      json::dumps(retrieval.applied_priors), retrieval.rendered_priors_block, optional_dump(retrieval.injection_anchor),
      retrieval.model, retrieval.latency_tier, retrieval.retrieval_latency_ms, retrieval.retrieval_status,
      retrieval.warning_message, retrieval.error_message);
  return retrieval_id;
}

void PriorsMixin::add_priors_applied(const TextList& prior_ids, const std::string& run_id,
                                     const std::string& node_uuid, const OptText& project_id) {
  if (node_uuid.empty()) throw BadRequestError("node_uuid is required when recording applied priors");
  backend()->add_priors_applied_query(prior_ids, run_id, node_uuid, project_id);
}

Rows PriorsMixin::get_priors_applied_for_run(const std::string& run_id) {
  return backend()->get_priors_applied_for_run_query(run_id);
}

// Renames the columns to the camel-case keys callers expect, in the order the backend returned the
// rows. A column missing from a row comes out as null, so the three keys are present in every
// result.
Rows PriorsMixin::get_runs_for_prior(const std::string& prior_id, const OptText& project_id) {
  Rows runs;
  for (const Row& row : backend()->get_priors_applied_query(prior_id, project_id)) {
    runs.push_back(Row{{"runId", row.value("run_id", json::Value())},
                       {"nodeUuid", row.value("node_uuid", json::Value())},
                       {"name", row.value("name", json::Value())}});
  }
  return runs;
}

// Folder rows are written before the record, so a stored record does not precede the folders that
// hold it. The path check comes first, since folder_ancestors and both writes rely on a canonical
// path.
void PriorsMixin::save_prior_record(const PriorRecord& record) {
  require_canonical({record.path});
  // One pointer serves both queries, so the folders and the record go to the same backend.
  const std::shared_ptr<DatabaseBackend> store = backend();
  store->ensure_folder_paths_query(record.project_id, prior_paths::folder_ancestors(record.path));
  store->save_prior_record_query(record.to_backend_dict());
}

// Building the record validates the map, so bad fields throw before any query runs. The typed
// overload then applies the path check as well.
void PriorsMixin::save_prior_record(const json::Value& fields) { save_prior_record(PriorRecord::from_map(fields)); }

std::optional<PriorRecord> PriorsMixin::load_prior_record(const std::string& prior_id,
                                                          const std::string& project_id) {
  const auto row = backend()->load_prior_record_query(prior_id, project_id);
  if (!row) return std::nullopt;
  return PriorRecord::from_row(*row);
}

// The path goes to the backend as given, without the canonical check, which guards writes. No
// match gives an empty vector.
std::vector<PriorRecord> PriorsMixin::find_prior_records(const std::string& project_id, const std::string& path,
                                                         bool recursive) {
  std::vector<PriorRecord> records;
  for (const Row& row : backend()->find_prior_records_query(project_id, path, recursive)) {
    records.push_back(PriorRecord::from_row(row));
  }
  return records;
}

bool PriorsMixin::remove_prior_record(const std::string& prior_id, const std::string& project_id) {
  return backend()->remove_prior_record_query(prior_id, project_id);
}

std::int64_t PriorsMixin::remove_prior_records_at_path(const std::string& project_id, const std::string& path) {
  require_canonical({path});
  return backend()->remove_prior_records_at_path_query(project_id, path);
}

// Moves only the prior records. Folder rows are moved separately by relocate_folders, so moving a
// whole folder takes both calls.
std::int64_t PriorsMixin::relocate_prior_records(const std::string& project_id, const std::string& old_path,
                                                 const std::string& new_path) {
  require_canonical({old_path, new_path});
  return backend()->relocate_prior_records_query(project_id, old_path, new_path);
}

Rows PriorsMixin::get_prior_embedding_meta(const std::string& project_id) {
  return backend()->get_prior_embedding_meta_query(project_id);
}

void PriorsMixin::sync_prior_embeddings(const std::string& project_id, const std::string& embedding_cache_key,
                                        const TextList& active_prior_ids, const Rows& embeddings) {
  backend()->sync_prior_embeddings_query(project_id, embedding_cache_key, active_prior_ids, embeddings);
}

Rows PriorsMixin::query_prior_embedding_scores(const std::string& project_id, const std::string& embedding_cache_key,
                                               const Bytes& query_embedding, const std::string& base_path,
                                               std::int64_t top_k) {
  // A zero or negative limit asks for no rows, so it is answered here and the backend never sees
  // such a limit.
  if (top_k <= 0) return {};
  return backend()->query_prior_embedding_scores_query(project_id, embedding_cache_key, query_embedding, base_path,
                                                       top_k);
}

void PriorsMixin::create_folder(const std::string& project_id, const std::string& path) {
  require_canonical({path});
  backend()->create_folder_query(project_id, path);
}

// Writes just the paths listed: ancestors are not added here, unlike in save_prior_record, which
// passes the list made by folder_ancestors.
void PriorsMixin::ensure_folder_paths(const std::string& project_id, const TextList& paths) {
  if (paths.empty()) return;
  // The whole list is checked before the single write, so one bad path among several leaves none
  // of them created.
  for (const std::string& path : paths) require_canonical({path});
  backend()->ensure_folder_paths_query(project_id, paths);
}

bool PriorsMixin::folder_exists(const std::string& project_id, const std::string& path) {
  return backend()->folder_exists_query(project_id, path);
}

void PriorsMixin::delete_folder(const std::string& project_id, const std::string& path) {
  require_canonical({path});
  backend()->delete_folder_query(project_id, path);
}

// Both ends are checked because each is used as a path in the write. Prior records under the old
// path are the business of relocate_prior_records.
void PriorsMixin::relocate_folders(const std::string& project_id, const std::string& old_path,
                                   const std::string& new_path) {
  require_canonical({old_path, new_path});
  backend()->relocate_folders_query(project_id, old_path, new_path);
}

TextList PriorsMixin::list_folder_paths(const std::string& project_id, const std::string& parent_path) {
  return backend()->list_folder_paths_query(project_id, parent_path);
}

}  // namespace tarnel::storage
