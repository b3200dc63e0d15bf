/*
 * Stores LLM call rows in the llm_calls table and reads them back, with each statement going
 * through the ConnectionPool that the caller passes in. On the write path a JSON-like row is
 * turned into positional parameters by the helpers in the anonymous namespace, and one upsert
 * statement then inserts it or overwrites the row with the same run_id and node_uuid. Smaller
 * updates change only the overwrite, embedding or focus columns of stored calls, and a later
 * upsert of the same call replaces those columns too. The reads list a run's calls oldest first,
 * fetch one call, or sum tokens over time. Sizes may be stored as NULL, because the reads work
 * them out again from the stored text.
 */
#include "storage/sqlite/llm_calls.hpp"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "common/unicode.hpp"
#include "storage/token_counts.hpp"

namespace tarnel::storage::sqlite {

namespace {

// Every column written by the flush, in table order; `timestamp` is kept on conflict.
constexpr const char* kUpsertSql = R"sql(
INSERT INTO llm_calls (
  run_id, node_uuid, input_json, input_size, output_json, output_size, label, api_type, node_kind,
  prompt_suffix_json, retrieval_input, retrieval_input_embedding, output_embedding, embedding_model_id,
  embedding_source_version, stack_trace, status, annotation_focus, latency_seconds, error, input_tokens,
  output_tokens, timestamp, llm_verdict, overwritten_input, overwritten_output, model_provider
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now')), ?, ?, ?, ?)
ON CONFLICT (run_id, node_uuid) DO UPDATE SET
  input_json = excluded.input_json, input_size = excluded.input_size, output_json = excluded.output_json,
  output_size = excluded.output_size, label = excluded.label, api_type = excluded.api_type,
  node_kind = excluded.node_kind, prompt_suffix_json = excluded.prompt_suffix_json,
  retrieval_input = excluded.retrieval_input, retrieval_input_embedding = excluded.retrieval_input_embedding,
  output_embedding = excluded.output_embedding, embedding_model_id = excluded.embedding_model_id,
  embedding_source_version = excluded.embedding_source_version, stack_trace = excluded.stack_trace,
  status = excluded.status, annotation_focus = excluded.annotation_focus,
  latency_seconds = excluded.latency_seconds, error = excluded.error, input_tokens = excluded.input_tokens,
  output_tokens = excluded.output_tokens, llm_verdict = excluded.llm_verdict,
  overwritten_input = excluded.overwritten_input, overwritten_output = excluded.overwritten_output,
  model_provider = excluded.model_provider
)sql";

// Maps the JSON type of a row member to the matching SQL value, with null becoming NULL and binary
// becoming a blob. Arrays and objects are refused with an exception naming the column, so a
// structured payload has to be serialized to text before it gets here.
SqlValue column_value(const Row& row, const char* column) {
  const json::Value& value = row_member(row, column);
  switch (value.type()) {
    case json::Value::value_t::null:
      return nullptr;
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      // std::int64_t can be a different type from long long, so the cast names the exact type
      // handed to SqlValue.
      return static_cast<long long>(value.get<std::int64_t>());
    case json::Value::value_t::number_float:
      return value.get<double>();
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::binary:
      return Blob(value.get_binary().begin(), value.get_binary().end());
    default:
      throw std::invalid_argument(std::string("LLM call column ") + column + " cannot hold a JSON " +
                                  value.type_name());
  }
}

// Used for the two columns that form the conflict key, where a NULL or a number must not slip in.
// Empty text passes.
std::string required_text(const Row& row, const char* column) {
  const json::Value& value = row_member(row, column);
  if (!value.is_string()) throw std::invalid_argument(std::string("LLM call row needs text ") + column + ".");
  return value.get<std::string>();
}

// The row's size when it converts to a whole number, else the payload's length.
SqlValue size_value(const Row& row, const char* size_column, const char* payload_column) {
  const json::Value& size = row_member(row, size_column);
  // This test is true for signed and unsigned JSON integers alike.
  if (size.is_number_integer()) return static_cast<long long>(size.get<std::int64_t>());
  // NaN and infinity have no whole value to cast to, so they fall through to the payload length. A
  // finite 12.9 is cut towards zero and gives 12.
  if (size.is_number_float() && std::isfinite(size.get<double>())) {
    return static_cast<long long>(std::trunc(size.get<double>()));
  }
  // Text that does not parse as an integer is no error; it falls through to the payload as well.
  if (size.is_string()) {
    long long whole = 0;
    if (unicode::parse_strict_int(size.get_ref<const std::string&>(), whole)) return whole;
  }
  // With no usable size and no text payload the column gets NULL, and the read queries then fall
  // back to the stored text's length or 0.
  const json::Value& payload = row_member(row, payload_column);
  if (payload.is_string()) return static_cast<long long>(unicode::length(payload.get_ref<const std::string&>()));
  return nullptr;
}

// The row's text, or `fallback` when it is missing, null or empty.
SqlValue text_or(const Row& row, const char* column, const char* fallback) {
  const json::Value& value = row_member(row, column);
  // Only null and empty text take the fallback. A number such as 0 or a false is kept, and an
  // array or object still throws in column_value.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return fallback;
  return column_value(row, column);
}

// Builds the full parameter list for kUpsertSql. Token counts are derived from output_json here,
// so counts carried by the row itself are ignored. The row must be a complete snapshot: on
// conflict a null member overwrites the stored value instead of leaving it alone.
Params upsert_params(const Row& row) {
  const json::Value& output = row_member(row, "output_json");
  const TokenCounts tokens =
      derive_token_counts(output.is_string() ? std::optional<std::string>(output.get<std::string>()) : std::nullopt);
  // The placeholders are positional, so this order must match the column list in kUpsertSql entry
  // by entry; a new column needs a change in both places and in the conflict clause. A null
  // timestamp becomes the current time on insert.
  return {
      required_text(row, "run_id"),
      required_text(row, "node_uuid"),
      column_value(row, "input_json"),
      size_value(row, "input_size", "input_json"),
      column_value(row, "output_json"),
      size_value(row, "output_size", "output_json"),
      column_value(row, "label"),
      column_value(row, "api_type"),
      column_value(row, "node_kind"),
      text_or(row, "prompt_suffix_json", "[]"),
      column_value(row, "retrieval_input"),
      column_value(row, "retrieval_input_embedding"),
      column_value(row, "output_embedding"),
      column_value(row, "embedding_model_id"),
      column_value(row, "embedding_source_version"),
      column_value(row, "stack_trace"),
      text_or(row, "status", "success"),
      json::truthy(row_member(row, "annotation_focus")) ? 1 : 0,
      column_value(row, "latency_seconds"),
      column_value(row, "error"),
      tokens.input_tokens,
      tokens.output_tokens,
      column_value(row, "timestamp"),
      column_value(row, "llm_verdict"),
      column_value(row, "overwritten_input"),
      column_value(row, "overwritten_output"),
      text_or(row, "model_provider", ""),
  };
}

}  // namespace

// Retrievals are deleted before calls, so this function never leaves the calls gone while their
// retrievals remain.
void delete_all_llm_calls_query(ConnectionPool& pool) {
  pool.execute("DELETE FROM prior_retrievals");
  pool.execute("DELETE FROM llm_calls");
}

void upsert_llm_call_snapshots_query(ConnectionPool& pool, const Rows& rows) {
  if (rows.empty()) return;
  std::vector<Params> all_params;
  all_params.reserve(rows.size());
  // All rows are converted before the transaction starts, so a row that throws stops the batch
  // before anything is written.
  for (const Row& row : rows) all_params.push_back(upsert_params(row));
  pool.transaction([&](Connection& connection) {
    // When a batch holds the same key twice, the later row wins, except that the timestamp of the
    // first one stays.
    for (const Params& params : all_params) connection.execute(kUpsertSql, params);
  });
}

// Only the stored id is lowercased and stripped of dashes, so the prefix must already be in that
// form. A stored AB12-cd34 is compared as ab12cd34: the prefix ab12c matches its first 5
// characters, while AB12 or ab12-c matches nothing. An empty prefix matches every call of the run.
Rows find_node_uuids_by_prefix_query(ConnectionPool& pool, const std::string& run_id,
                                     const std::string& node_uuid_prefix) {
  return pool.query_all(
      "SELECT node_uuid FROM llm_calls WHERE run_id = ?1 "
      "AND substr(replace(lower(node_uuid), '-', ''), 1, length(?2)) = ?2 "
      "ORDER BY timestamp ASC, node_uuid ASC",
      {run_id, node_uuid_prefix});
}

// Sizes read as the stored size, else the stored text's length, else 0.
Rows get_llm_calls_for_run_query(ConnectionPool& pool, const std::string& run_id) {
  // Calls stored without a timestamp get datetime('now'), which has whole seconds, so several can
  // tie; node_uuid keeps their order stable. A stored size of 0 is returned as it is, since
  // COALESCE skips only NULL.
  return pool.query_all(R"sql(
SELECT node_uuid, input_json, COALESCE(input_size, length(input_json), 0) AS input_size,
       output_json, COALESCE(output_size, length(output_json), 0) AS output_size,
       api_type, node_kind, prompt_suffix_json, retrieval_input, label, timestamp, status, latency_seconds, error,
       annotation_focus
FROM llm_calls WHERE run_id = ? ORDER BY timestamp ASC, node_uuid ASC)sql",
                        {run_id});
}

// Leaves out the payload texts but still reports their sizes, in the same order as the full
// listing.
Rows get_llm_call_metadata_for_run_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_all(R"sql(
SELECT node_uuid, COALESCE(input_size, length(input_json), 0) AS input_size,
       COALESCE(output_size, length(output_json), 0) AS output_size,
       api_type, node_kind, label, timestamp, status, latency_seconds, error, annotation_focus
FROM llm_calls WHERE run_id = ? ORDER BY timestamp ASC, node_uuid ASC)sql",
                        {run_id});
}

// The upsert's conflict target requires run_id and node_uuid to be unique together, so at most one
// row matches. The embedding blobs are not selected.
std::optional<Row> get_llm_call_full_query(ConnectionPool& pool, const std::string& run_id,
                                           const std::string& node_uuid) {
  return pool.query_one(R"sql(
SELECT node_uuid, input_json, COALESCE(input_size, length(input_json), 0) AS input_size,
       output_json, COALESCE(output_size, length(output_json), 0) AS output_size,
       api_type, node_kind, prompt_suffix_json, retrieval_input, embedding_model_id, embedding_source_version,
       label, timestamp, stack_trace, status, latency_seconds, error, annotation_focus,
       overwritten_input, overwritten_output, model_provider
FROM llm_calls WHERE run_id = ? AND node_uuid = ?)sql",
                        {run_id, node_uuid});
}

// Both columns are written each time, so to change one, pass the current value of the other along
// with it. The recorded input_json and output_json stay untouched, and an unknown call changes
// nothing without an error.
void set_overwritten_llm_call_query(ConnectionPool& pool, const std::string& run_id, const std::string& node_uuid,
                                    const OptText& overwritten_input, const OptText& overwritten_output) {
  pool.execute(
      "UPDATE llm_calls SET overwritten_input = ?, overwritten_output = ? WHERE run_id = ? AND node_uuid = ?",
      {overwritten_input, overwritten_output, run_id, node_uuid});
}

void clear_overwritten_llm_call_query(ConnectionPool& pool, const std::string& run_id,
                                      const std::string& node_uuid) {
  pool.execute(
      "UPDATE llm_calls SET overwritten_input = NULL, overwritten_output = NULL WHERE run_id = ? AND node_uuid = ?",
      {run_id, node_uuid});
}

// The vectors and the model id and source version passed with them are written in one statement,
// so they cannot get out of step with each other.
void update_llm_call_embeddings_query(ConnectionPool& pool, const std::string& run_id, const std::string& node_uuid,
                                      const std::optional<Bytes>& retrieval_input_embedding,
                                      const std::optional<Bytes>& output_embedding, const OptText& embedding_model_id,
                                      const OptText& embedding_source_version) {
  pool.execute(
      "UPDATE llm_calls SET retrieval_input_embedding = ?, output_embedding = ?, embedding_model_id = ?, "
      "embedding_source_version = ? WHERE run_id = ? AND node_uuid = ?",
      {retrieval_input_embedding, output_embedding, embedding_model_id, embedding_source_version, run_id, node_uuid});
}

// Replaces the run's whole focus set: calls not listed lose their flag, and an empty list clears
// them all. Ids that are not in the run match no row.
void set_annotation_focus_for_run_query(ConnectionPool& pool, const std::string& run_id,
                                        const TextList& focused_node_uuids) {
  TextList unique;
  std::unordered_set<std::string> seen;
  for (const auto& node_uuid : focused_node_uuids) {
    // insert reports whether the id was new, so a, b, a becomes a, b and no row is updated twice.
    if (seen.insert(node_uuid).second) unique.push_back(node_uuid);
  }
  pool.transaction([&](Connection& connection) {
    // Clearing has to come first, or it would wipe the flags set below. Sharing one transaction
    // keeps other connections from seeing the run with its focus half replaced.
    connection.execute("UPDATE llm_calls SET annotation_focus = 0 WHERE run_id = ?", {run_id});
    for (const auto& node_uuid : unique) {
      connection.execute("UPDATE llm_calls SET annotation_focus = 1 WHERE run_id = ? AND node_uuid = ?",
                         {run_id, node_uuid});
    }
  });
}

// Calls are placed by their run's timestamp, not their own, and only runs that are their own
// parent count. Both time bounds are inclusive, and a null or empty user_id turns the user filter
// off. Calls lacking either token count, and runs whose timestamp SQLite cannot parse, are left
// out. A bucket without calls yields no row.
Rows get_tokens_timeseries_query(ConnectionPool& pool, const std::string& project_id, const std::string& time_from,
                                 const std::string& time_to, std::int64_t bucket_seconds, const OptText& user_id) {
  // SQLite division by zero gives NULL rather than an error, so a zero width would silently merge
  // all calls into one bucket. With 3600, second 7300 falls in bucket 2, which starts at 7200.
  // Second -1 gives -((1 + 3599) / 3600) = -1, starting at -3600, where plain division would cut
  // towards zero and give bucket 0.
  if (bucket_seconds <= 0) throw std::invalid_argument("bucket_seconds must be a positive number of seconds.");
  // Buckets count whole seconds since 1970, rounded down (also before 1970).
  return pool.query_all(R"sql(
WITH calls AS (
  SELECT CAST(strftime('%s', r.timestamp) AS INTEGER) AS run_time, c.input_tokens, c.output_tokens
  FROM llm_calls AS c JOIN runs AS r ON r.run_id = c.run_id
  WHERE r.project_id = ?1 AND r.parent_run_id = r.run_id
    AND r.timestamp >= ?2 AND r.timestamp <= ?3
    AND (?5 IS NULL OR ?5 = '' OR r.user_id = ?5)
    AND c.node_kind = 'llm' AND c.input_tokens IS NOT NULL AND c.output_tokens IS NOT NULL
), bucketed AS (
  SELECT CASE WHEN run_time >= 0 THEN run_time / ?4 ELSE -((-run_time + ?4 - 1) / ?4) END AS bucket,
         input_tokens, output_tokens
  FROM calls WHERE run_time IS NOT NULL
)
SELECT datetime(bucket * ?4, 'unixepoch') AS bucket_start, SUM(input_tokens) AS input_tokens,
       SUM(output_tokens) AS output_tokens
FROM bucketed GROUP BY bucket ORDER BY bucket ASC
)sql",
                        {project_id, time_from, time_to, static_cast<long long>(bucket_seconds), user_id});
}

}  // namespace tarnel::storage::sqlite
