/*
 * Builds the SQL for annotation records and hands it to the pool with bound parameters. A run's
 * row fills up through separate upserts keyed by run_id; a conflict updates the columns named in
 * that upsert and leaves the rest, so decision, status, label and features can arrive at different
 * times. The annotated flag splits these rows into queue entries (0) and annotated runs (1), and
 * the deletes, lists and counts below rely on it. Listing and counting share list_filter, which
 * keeps a page and its total in agreement. The readers of LLM calls share two condition fragments
 * written for the table alias c.
 */
#include "storage/sqlite/annotations.hpp"

#include "common/annotation_vocabulary.hpp"
#include "common/unicode.hpp"
#include "storage/sqlite/sql_text.hpp"

namespace tarnel::storage::sqlite::annotations {

namespace {

// The names carry no table alias, so this list fits a query on annotations alone; joined to runs,
// run_id would be ambiguous.
constexpr const char* kAnnotationColumns =
    "run_id, groundtruth, annotated, algorithm_version, features_json, annotation_agent_decision_json, "
    "annotation_agent_history_json, annotation_agent_status, trace_summary, danger_score, novelty_score, "
    "interest_score, numeric_candidate_count, created_at, updated_at";

// The decision's basis, none when the decision is not valid JSON.
constexpr const char* kDecisionBasis =
    "(CASE WHEN json_valid(a.annotation_agent_decision_json) THEN "
    "json_extract(a.annotation_agent_decision_json, '$.decision_basis') END)";

// "'v1', 'v2', ..." of fixed vocabulary words (never outside input).
template <class Words>
std::string quoted_list(const Words& words) {
  // Words are not escaped, so a word with an apostrophe would end its literal early. An empty list
  // gives empty text, and SQLite accepts IN () as matching nothing.
  std::string out;
  for (const auto word : words) out += (out.empty() ? "'" : ", '") + std::string(word) + "'";
  return out;
}

// Turns the decision's basis into its position in the priority list, so sorting follows that list
// and not the alphabet. With the words x and y the text becomes CASE basis WHEN 'x' THEN 0 WHEN
// 'y' THEN 1 END. A basis outside the list, or no valid decision, matches no branch and ranks as
// NULL, which the caller's NULLS clause then places.
std::string basis_rank() {
  std::string out = "(CASE " + std::string(kDecisionBasis);
  std::size_t rank = 0;
  for (const auto word : annotation_vocabulary::ANNOTATION_PRIORITY_VALUES) {
    out += " WHEN '" + std::string(word) + "' THEN " + std::to_string(rank++);
  }
  return out + " END)";
}

// The list's FROM and WHERE with its two parameters (project, annotated flag).
std::string list_filter(const std::string& status) {
  // The status picks the SQL text here and is never pasted into it. Callers derive the annotated
  // flag with status == "annotated", which is enough because a third value has already thrown at
  // this point.
  if (status != "queue" && status != "annotated") {
    throw std::invalid_argument("Unsupported annotation status: '" + status + "'");
  }
  // The inner join drops annotation rows without a runs row, in lists and counts alike. The two
  // placeholders come first in the finished statement, so callers bind project and flag before
  // anything they append.
  std::string sql = " FROM annotations AS a JOIN runs AS r ON r.run_id = a.run_id WHERE r.project_id = ? AND "
                    "a.annotated = ?";
  // An unannotated row is visible in the queue when its decision has a priority basis or its agent
  // status is an active one. With no valid decision the first test is NULL, so the row depends on
  // its status alone; if that fails too, the condition is not true and the row stays hidden. The
  // outer parentheses keep the OR from bypassing the project and flag tests.
  if (status == "queue") {
    sql += " AND (" + std::string(kDecisionBasis) + " IN (" +
           quoted_list(annotation_vocabulary::ANNOTATION_PRIORITY_VALUES) + ") OR a.annotation_agent_status IN (" +
           quoted_list(annotation_vocabulary::ANNOTATION_AGENT_ACTIVE_STATUS_VALUES) + "))";
  }
  return sql;
}

// Maps the caller's key to fixed SQL, since a column name cannot be bound as a parameter; the key
// itself never reaches the statement. Unscored rows count as 0 and so sort level with rows scored
// 0, whatever the NULLS clause says.
std::string sort_expression(const std::string& sort_key) {
  if (sort_key == "timestamp") return "r.timestamp";
  if (sort_key == "decision_basis") return basis_rank();
  if (sort_key == "danger_score") return "COALESCE(a.danger_score, 0)";
  if (sort_key == "novelty_score") return "COALESCE(a.novelty_score, 0)";
  if (sort_key == "updated_at") return "a.updated_at";
  if (sort_key == "name") return "r.name";
  return "COALESCE(a.interest_score, 0)";
}

// Expects a query with one column and exactly one row. A COUNT without GROUP BY returns a row even
// when nothing matches, so the optional is read without a check; a grouped query must not be
// passed here.
std::int64_t single_count(ConnectionPool& pool, const std::string& sql, const Params& params) {
  return (*pool.query_one(sql, params)).begin()->get<std::int64_t>();
}

// Both fragments are appended after AND in queries that name llm_calls as c; another alias would
// make the SQL fail.
constexpr const char* kSuccessfulLlmCall = "c.node_kind = 'llm' AND c.status = 'success'";
// One embedding is enough, so readers of these rows must expect either of the two columns to be
// NULL. The parentheses are needed because the text is joined to other conditions with AND.
constexpr const char* kHasEmbedding = "(c.retrieval_input_embedding IS NOT NULL OR c.output_embedding IS NOT NULL)";

}  // namespace

void upsert_annotation_query(ConnectionPool& pool, const std::string& run_id, const OptText& groundtruth,
                             bool annotated, const OptText& trace_summary, const std::string& created_at,
                             const std::string& updated_at) {
  // created_at is absent from the update part, so the first insert's time survives later calls. A
  // null groundtruth does overwrite the stored one, while a null trace summary falls back to the
  // stored text through COALESCE. Agent decision and scores are left alone when a queue entry
  // becomes annotated.
  pool.execute(
      "INSERT INTO annotations (run_id, groundtruth, annotated, trace_summary, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (run_id) DO UPDATE SET groundtruth = excluded.groundtruth, "
      "annotated = excluded.annotated, trace_summary = COALESCE(excluded.trace_summary, annotations.trace_summary), "
      "updated_at = excluded.updated_at",
      {run_id, groundtruth, annotated, trace_summary, created_at, updated_at});
}

std::optional<Row> get_annotation_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_one(std::string("SELECT ") + kAnnotationColumns + " FROM annotations WHERE run_id = ?", {run_id});
}

void update_annotation_trace_summary_query(ConnectionPool& pool, const std::string& run_id,
                                           const std::string& trace_summary, const std::string& updated_at) {
  // A queue entry or an unknown run matches no row, and the call then changes nothing without
  // reporting it.
  pool.execute("UPDATE annotations SET trace_summary = ?, updated_at = ? WHERE run_id = ? AND annotated = 1",
               {trace_summary, updated_at, run_id});
}

void delete_annotation_query(ConnectionPool& pool, const std::string& run_id) {
  pool.execute("DELETE FROM annotations WHERE run_id = ?", {run_id});
  pool.execute("DELETE FROM annotation_run_chunks WHERE run_id = ?", {run_id});
  // The test on annotation_focus limits the write to calls that have a focus to clear.
  pool.execute("UPDATE llm_calls SET annotation_focus = 0 WHERE run_id = ? AND annotation_focus <> 0", {run_id});
}

void delete_queued_annotation_query(ConnectionPool& pool, const std::string& run_id) {
  // The focus must be cleared before the row goes: EXISTS looks for the unannotated row, and after
  // the delete it would find none and leave the focus set. For an annotated run both statements
  // match nothing, so its row and focus stay.
  pool.execute(
      "UPDATE llm_calls SET annotation_focus = 0 WHERE run_id = ? AND annotation_focus <> 0 AND EXISTS "
      "(SELECT 1 FROM annotations WHERE run_id = ? AND annotated = 0)",
      {run_id, run_id});
  pool.execute("DELETE FROM annotations WHERE run_id = ? AND annotated = 0", {run_id});
}

void delete_annotation_queue_items_query(ConnectionPool& pool, const TextList& run_ids) {
  // Each distinct id gets its own pair of statements, so the list as a whole is not one
  // transaction. Repeated ids run once and empty ids are skipped.
  for (const std::string& run_id : unique_in_order(run_ids)) {
    if (!run_id.empty()) delete_queued_annotation_query(pool, run_id);
  }
}

void upsert_annotation_agent_decision_query(ConnectionPool& pool, const std::string& run_id,
                                            const std::string& decision_json, const OptText& history_json,
                                            const std::string& created_at, const std::string& updated_at) {
  // A stored decision ends any agent status, so from here on the run is in the queue only if the
  // decision's basis is a priority one. Unlike the trace summary, a null history replaces the
  // stored history. On a fresh insert the status is simply not given.
  pool.execute(
      "INSERT INTO annotations (run_id, annotation_agent_decision_json, annotation_agent_history_json, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (run_id) DO UPDATE SET annotation_agent_decision_json = "
      "excluded.annotation_agent_decision_json, annotation_agent_history_json = "
      "excluded.annotation_agent_history_json, annotation_agent_status = NULL, updated_at = excluded.updated_at",
      {run_id, decision_json, history_json, created_at, updated_at});
}

void upsert_annotation_agent_status_query(ConnectionPool& pool, const std::string& run_id, const std::string& status,
                                          const std::string& created_at, const std::string& updated_at) {
  // Decision and history stay as they are, so a run can hold an earlier decision and a new status
  // together. An active status makes an unannotated run visible in the queue even before it has a
  // decision.
  pool.execute(
      "INSERT INTO annotations (run_id, annotation_agent_status, created_at, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (run_id) DO UPDATE SET annotation_agent_status = excluded.annotation_agent_status, "
      "updated_at = excluded.updated_at",
      {run_id, status, created_at, updated_at});
}

void clear_annotation_agent_status_query(ConnectionPool& pool, const std::string& run_id,
                                         const std::string& updated_at) {
  // Creates no row for an unknown run. An unannotated row without a priority basis drops out of
  // the queue list after this, though the row itself remains and can still be deleted or updated.
  pool.execute("UPDATE annotations SET annotation_agent_status = NULL, updated_at = ? WHERE run_id = ?",
               {updated_at, run_id});
}

Rows get_project_annotation_rows_query(ConnectionPool& pool, const std::string& project_id, const std::string& status,
                                       std::int64_t limit, std::int64_t offset, const std::string& sort_key,
                                       const std::string& sort_dir) {
  // Built first, so an unsupported status throws before the database is touched.
  const std::string filter = list_filter(status);
  const bool ascending = unicode::py_lower(sort_dir) == "asc";
  // NULL keys count as the smallest in both directions: first when ascending, last when
  // descending. For decision_basis this puts rows without a ranked basis ahead of rank 0 in
  // ascending order and at the very end in descending order.
  const std::string direction = ascending ? " ASC NULLS FIRST" : " DESC NULLS LAST";
  // Equal sort keys fall back to the run's time stamp and then to run_id. Since run_id is the
  // conflict key of annotations, it settles the last ties, and successive LIMIT and OFFSET pages
  // neither repeat nor skip rows while the data stays unchanged. The parameters follow placeholder
  // order: the filter's two, then limit and offset.
  return pool.query_all(
      "SELECT r.run_id, r.name, r.timestamp, r.runtime_seconds, r.active_runtime_seconds, r.code_version_json, "
      "r.thumb_label, r.session_input_summary, r.session_output_summary, a.groundtruth, a.annotated, "
      "a.algorithm_version, a.annotation_agent_decision_json, a.annotation_agent_history_json, "
      "a.annotation_agent_status, a.trace_summary, a.danger_score, a.novelty_score, a.interest_score, "
      "a.numeric_candidate_count, a.updated_at" +
          filter + " ORDER BY " + sort_expression(sort_key) + direction +
          ", r.timestamp DESC, r.run_id ASC LIMIT ? OFFSET ?",
      {project_id, status == "annotated", limit, offset});
}

std::int64_t count_project_annotation_rows_query(ConnectionPool& pool, const std::string& project_id,
                                                 const std::string& status) {
  // Uses the same filter as the page query, so the count is the number of rows that paging through
  // it would give.
  return single_count(pool, "SELECT COUNT(*)" + list_filter(status), {project_id, status == "annotated"});
}

Rows get_annotated_run_ids_query(ConnectionPool& pool, const OptText& project_id) {
  // Without a project there is no join, so annotated rows are returned even if they have no runs
  // row; with a project they need one.
  if (!project_id) {
    return pool.query_all("SELECT run_id FROM annotations WHERE annotated = 1 ORDER BY updated_at DESC, run_id");
  }
  return pool.query_all(
      "SELECT a.run_id FROM annotations AS a JOIN runs AS r ON r.run_id = a.run_id WHERE a.annotated = 1 AND "
      "r.project_id = ? ORDER BY a.updated_at DESC, a.run_id",
      {*project_id});
}

std::int64_t count_annotated_runs_query(ConnectionPool& pool, const OptText& exclude_run_id) {
  // The optional id fills two placeholders. When it is null the first test is true and every
  // annotated row counts; otherwise the second test leaves out that one run.
  return single_count(pool, "SELECT COUNT(*) FROM annotations WHERE annotated = 1 AND (? IS NULL OR run_id <> ?)",
                      {exclude_run_id, exclude_run_id});
}

Rows get_annotation_chunk_run_counts_query(ConnectionPool& pool, const TextList& chunk_hashes,
                                           const std::string& field, const std::string& source_version,
                                           const OptText& exclude_run_id) {
  // The SQL breaks off before the hash list and resumes with the grouping, and the fixed
  // parameters stand in placeholder order ahead of the hashes. If a hash occurs in runs A and B,
  // excluding A gives 1. If it occurs in A alone it yields no row at all, so callers must read a
  // missing hash as zero.
  return query_in_chunks(pool,
                         "SELECT chunk_hash, COUNT(DISTINCT run_id) AS run_count FROM annotation_run_chunks WHERE "
                         "field = ? AND source_version = ? AND (? IS NULL OR run_id <> ?) AND chunk_hash IN ",
                         " GROUP BY chunk_hash ORDER BY chunk_hash",
                         {field, source_version, exclude_run_id, exclude_run_id}, chunk_hashes);
}

Rows get_llm_call_chunk_source_rows_query(ConnectionPool& pool, const std::string& run_id) {
  // The rowid settles calls with equal time stamps, so repeated reads give the same order.
  return pool.query_all(std::string("SELECT c.retrieval_input, c.output_json AS output FROM llm_calls AS c WHERE "
                                    "c.run_id = ? AND ") +
                            kSuccessfulLlmCall + " ORDER BY c.timestamp, c.rowid",
                        {run_id});
}

Rows get_embedded_llm_nodes_for_run_query(ConnectionPool& pool, const std::string& run_id) {
  // Embeddings come back with the model id and source version stored beside them, so the caller
  // can tell which ones are comparable.
  return pool.query_all(
      std::string("SELECT c.node_uuid, c.label, c.retrieval_input, c.output_json, c.retrieval_input_embedding, "
                  "c.output_embedding, c.embedding_model_id, c.embedding_source_version, c.timestamp "
                  "FROM llm_calls AS c WHERE c.run_id = ? AND ") +
          kSuccessfulLlmCall + " AND " + kHasEmbedding + " ORDER BY c.timestamp, c.rowid",
      {run_id});
}

std::int64_t count_annotated_runs_for_project_query(ConnectionPool& pool, const std::string& project_id) {
  // Requires a runs row, unlike count_annotated_runs_query, so per-project counts need not add up
  // to that total.
  return single_count(pool,
                      "SELECT COUNT(DISTINCT a.run_id) FROM annotations AS a JOIN runs AS r ON r.run_id = a.run_id "
                      "WHERE a.annotated = 1 AND r.project_id = ?",
                      {project_id});
}

Rows get_annotated_llm_call_embedding_source_rows_query(ConnectionPool& pool, const std::string& project_id) {
  // Does not ask for an embedding, so calls that have none yet are included. Rows of two runs with
  // the same run time stamp can interleave; group them by run_id and not by position.
  return pool.query_all(
      std::string("SELECT c.run_id, c.node_uuid, c.retrieval_input, c.output_json AS output FROM annotations AS a "
                  "JOIN runs AS r ON r.run_id = a.run_id JOIN llm_calls AS c ON c.run_id = a.run_id WHERE "
                  "a.annotated = 1 AND r.project_id = ? AND ") +
          kSuccessfulLlmCall + " ORDER BY r.timestamp, c.timestamp, c.rowid",
      {project_id});
}

Rows get_annotated_embedding_node_rows_query(ConnectionPool& pool, const std::string& project_id,
                                             const std::optional<TextList>& run_ids) {
  const std::string select =
      // The source texts come along: the run features read them beside the embeddings.
      std::string("SELECT c.run_id, c.node_uuid, c.label AS node_label, c.retrieval_input, c.output_json, "
                  "c.retrieval_input_embedding, "
                  "c.output_embedding, c.embedding_model_id, c.embedding_source_version, r.name AS run_name, "
                  "r.thumb_label FROM annotations AS a JOIN runs AS r ON r.run_id = a.run_id JOIN llm_calls AS c ON "
                  "c.run_id = a.run_id WHERE a.annotated = 1 AND r.project_id = ? AND ") +
      kSuccessfulLlmCall + " AND " + kHasEmbedding;
  // Shared by both branches, so a restricted read keeps the same relative order as the full one.
  constexpr const char* kOrder = " ORDER BY r.timestamp, c.timestamp, c.rowid";
  // No list means the whole project, while an empty list means no runs, and the two must stay
  // distinct.
  if (!run_ids) return pool.query_all(select + kOrder, {project_id});
  if (run_ids->empty()) return {};
  // The ids travel as one JSON parameter, so any number keeps one global order.
  json::Value ids = json::Value::array();
  for (const std::string& run_id : unique_in_order(*run_ids)) ids.push_back(run_id);
  // json_each unfolds the array into rows, so the statement text is the same for one id or
  // thousands and a cached statement can be reused.
  return pool.query_all(select + " AND a.run_id IN (SELECT value FROM json_each(?))" + kOrder,
                        {project_id, json::dumps(ids)});
}

void replace_annotation_run_chunks_query(ConnectionPool& pool, const std::string& run_id,
                                         const std::string& source_version, const Rows& rows) {
  // The statements go through the callback's connection and not the pool, because pool statements
  // commit on their own and would fall outside the transaction.
  pool.transaction([&](Connection& connection) {
    connection.execute("DELETE FROM annotation_run_chunks WHERE run_id = ? AND source_version = ?",
                       {run_id, source_version});
    for (const Row& row : rows) {
      // Reads one required text field and throws std::invalid_argument naming the key when
      // row_text finds none. This happens after the delete has run, so the old rows depend on the
      // enclosing transaction being abandoned.
      auto text = [&](const char* key) {
        const auto value = row_text(row, key);
        if (!value) throw std::invalid_argument(std::string("Annotation chunk row needs text ") + key + ".");
        return *value;
      };
      // The delete goes by the arguments but the insert takes run_id and source_version from each
      // row, so the rows must carry the same values to stand in for what was removed. A row that
      // collides with a stored unique key replaces it and does not fail.
      connection.execute(
          "INSERT OR REPLACE INTO annotation_run_chunks (run_id, field, source_version, chunk_hash, created_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {text("run_id"), text("field"), text("source_version"), text("chunk_hash"), text("created_at")});
    }
  });
}

Rows get_labeled_annotated_run_rows_query(ConnectionPool& pool, const std::string& project_id) {
  // The IN test also drops runs whose label is NULL, so each returned row has a label of 0 or 1.
  return pool.query_all(
      "SELECT a.run_id, r.thumb_label FROM annotations AS a JOIN runs AS r ON r.run_id = a.run_id WHERE "
      "a.annotated = 1 AND r.project_id = ? AND r.thumb_label IN (0, 1) ORDER BY r.timestamp, a.updated_at, a.run_id",
      {project_id});
}

void upsert_annotation_features_query(ConnectionPool& pool, const std::string& run_id,
                                      const std::string& algorithm_version, const std::string& features_json,
                                      double danger_score, double novelty_score, double interest_score,
                                      std::int64_t numeric_candidate_count, const std::string& created_at,
                                      const std::string& updated_at) {
  // The scores, features and version are written together, so they always stem from the same call.
  // The annotated flag is not set here: on an existing row it keeps its value.
  pool.execute(
      "INSERT INTO annotations (run_id, algorithm_version, features_json, danger_score, novelty_score, "
      "interest_score, numeric_candidate_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (run_id) DO UPDATE SET algorithm_version = excluded.algorithm_version, features_json = "
      "excluded.features_json, danger_score = excluded.danger_score, novelty_score = excluded.novelty_score, "
      "interest_score = excluded.interest_score, numeric_candidate_count = excluded.numeric_candidate_count, "
      "updated_at = excluded.updated_at",
      {run_id, algorithm_version, features_json, danger_score, novelty_score, interest_score,
       static_cast<long long>(numeric_candidate_count), created_at, updated_at});
}

void clear_annotation_features_for_project_query(ConnectionPool& pool, const std::string& project_id) {
  // Queue entries keep their scores. SQLite holds 'now' fixed within the statement, so all cleared
  // rows share one updated_at and get_annotated_run_ids_query then orders them by run_id. In the
  // score sorts the cleared rows count as 0.
  pool.execute(
      "UPDATE annotations SET algorithm_version = NULL, features_json = NULL, danger_score = NULL, novelty_score = "
      "NULL, interest_score = NULL, numeric_candidate_count = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
      "'now') WHERE annotated = 1 AND run_id IN (SELECT run_id FROM runs WHERE project_id = ?)",
      {project_id});
}

void upsert_annotation_project_thresholds_query(ConnectionPool& pool, const std::string& project_id,
                                                const std::string& thresholds_json, std::int64_t annotated_run_count,
                                                std::int64_t failed_run_count, const std::string& updated_at) {
  // Replaces thresholds and both counts together; compare the classifier variant below, which
  // leaves existing thresholds alone.
  pool.execute(
      "INSERT INTO annotation_project_state (project_id, thresholds_json, annotated_run_count, failed_run_count, "
      "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (project_id) DO UPDATE SET thresholds_json = "
      "excluded.thresholds_json, annotated_run_count = excluded.annotated_run_count, failed_run_count = "
      "excluded.failed_run_count, updated_at = excluded.updated_at",
      {project_id, thresholds_json, static_cast<long long>(annotated_run_count),
       static_cast<long long>(failed_run_count), updated_at});
}

void upsert_annotation_project_classifier_state_query(ConnectionPool& pool, const std::string& project_id,
                                                      std::int64_t annotated_run_count,
                                                      std::int64_t failed_run_count, const std::string& updated_at) {
  // The '{}' is used only when the project has no state row yet. On a conflict thresholds_json is
  // left out of the update, so recording new counts does not wipe stored thresholds.
  pool.execute(
      "INSERT INTO annotation_project_state (project_id, thresholds_json, annotated_run_count, failed_run_count, "
      "updated_at) VALUES (?, '{}', ?, ?, ?) ON CONFLICT (project_id) DO UPDATE SET annotated_run_count = "
      "excluded.annotated_run_count, failed_run_count = excluded.failed_run_count, updated_at = excluded.updated_at",
      {project_id, static_cast<long long>(annotated_run_count), static_cast<long long>(failed_run_count),
       updated_at});
}

std::optional<Row> get_annotation_project_state_query(ConnectionPool& pool, const std::string& project_id) {
  // Gives none until one of the two upserts above has created the project's row.
  return pool.query_one(
      "SELECT project_id, thresholds_json, annotated_run_count, failed_run_count, updated_at FROM "
      "annotation_project_state WHERE project_id = ?",
      {project_id});
}

}  // namespace tarnel::storage::sqlite::annotations
