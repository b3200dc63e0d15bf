/*
 * Stores and reads two kinds of rows: retrieval records for a run and node, and links saying that
 * a prior was applied there. A record travels from a JSON row through retrieval_params, which
 * checks types and fills defaults, into a positional parameter list for the statement built by
 * insert_sql. Single and batch inserts share that path and differ in how they treat conflicts and
 * whose timestamp is used. The two link readers share one select that adds the run's name.
 */
#include "storage/sqlite/priors.hpp"
#include "storage/sqlite/sql_text.hpp"

namespace tarnel::storage::sqlite::priors {

namespace {

// The order is a contract: retrieval_params lists its values in this same order and insert_sql has
// one placeholder per name, 15 in all. created_at must stay last, because
// add_prior_retrieval_query overwrites the final parameter.
constexpr const char* kRetrievalColumns =
    "retrieval_id, run_id, node_uuid, inherited_prior_ids_json, retrieved_priors_json, applied_priors_json, "
    "rendered_priors_block, injection_anchor_json, model, latency_tier, retrieval_latency_ms, retrieval_status, "
    "warning_message, error_message, created_at";

SqlValue text_or_null(const Row& row, const char* key) {
  const json::Value& value = row_member(row, key);
  if (value.is_null()) return nullptr;
  if (!value.is_string()) throw std::invalid_argument(std::string("Prior retrieval ") + key + " must be text.");
  return value.get<std::string>();
}

SqlValue text_or(const Row& row, const char* key, const char* fallback) {
  // Only null takes the fallback. An empty string is kept, so a retrieval_status of "" is stored
  // as "" and not as "pending".
  SqlValue value = text_or_null(row, key);
  return value.is_null() ? SqlValue(fallback) : value;
}

Params retrieval_params(const Row& row) {
  const json::Value& latency = row_member(row, "retrieval_latency_ms");
  // A fractional number such as 12.5 is refused rather than truncated, while null passes and is
  // stored as NULL.
  if (!latency.is_null() && !latency.is_number_integer()) {
    throw std::invalid_argument("Prior retrieval retrieval_latency_ms must be a whole number.");
  }
  return {text_or_null(row, "retrieval_id"),
          text_or_null(row, "run_id"),
          text_or_null(row, "node_uuid"),
          text_or(row, "inherited_prior_ids_json", "[]"),
          text_or(row, "retrieved_priors_json", "[]"),
          text_or(row, "applied_priors_json", "[]"),
          text_or(row, "rendered_priors_block", ""),
          text_or_null(row, "injection_anchor_json"),
          text_or_null(row, "model"),
          text_or(row, "latency_tier", "MEDIUM"),
          latency.is_null() ? SqlValue(nullptr) : SqlValue(latency.get<long long>()),
          text_or(row, "retrieval_status", "pending"),
          text_or_null(row, "warning_message"),
          text_or_null(row, "error_message"),
          text_or_null(row, "created_at")};
}

std::string insert_sql(const char* conflict_clause) {
  return std::string("INSERT INTO prior_retrievals (") + kRetrievalColumns +
         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, datetime('now')))" + conflict_clause;
}

// The LEFT JOIN keeps links whose run row is gone, and NULLIF turns an empty name into NULL so
// that both cases end as 'Unknown Run'. The trailing space matters: callers append their WHERE
// directly.
constexpr const char* kAppliedSelect =
    "SELECT pa.prior_id, pa.run_id, pa.node_uuid, COALESCE(NULLIF(r.name, ''), 'Unknown Run') AS name "
    "FROM priors_applied AS pa LEFT JOIN runs AS r ON r.run_id = pa.run_id ";

}  // namespace

std::optional<Row> get_prior_retrieval_query(ConnectionPool& pool, const std::string& run_id,
                                             const std::string& node_uuid) {
  return pool.query_one(
      std::string("SELECT ") + kRetrievalColumns + " FROM prior_retrievals WHERE run_id = ? AND node_uuid = ?",
      {run_id, node_uuid});
}

Rows get_prior_retrievals_for_run_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_all(std::string("SELECT ") + kRetrievalColumns +
                            " FROM prior_retrievals WHERE run_id = ? ORDER BY created_at, node_uuid",
                        {run_id});
}

void add_prior_retrieval_query(ConnectionPool& pool, const Row& row) {
  Params params = retrieval_params(row);
  params.back() = nullptr;  // the store's own time
  pool.execute(insert_sql(""), params);
}

void add_prior_retrievals_query(ConnectionPool& pool, const Rows& rows) {
  std::vector<Params> all;
  // Every row is converted before the transaction opens, so a malformed one throws before anything
  // is written.
  for (const Row& row : rows) all.push_back(retrieval_params(row));
  pool.transaction([&](Connection& connection) {
    // DO NOTHING skips uniqueness conflicts only; another failure, such as a NOT NULL violation,
    // still throws and undoes the whole batch.
    for (const Params& params : all) connection.execute(insert_sql(" ON CONFLICT DO NOTHING"), params);
  });
}

Rows get_priors_applied_for_run_query(ConnectionPool& pool, const std::string& run_id) {
  return pool.query_all(std::string(kAppliedSelect) + "WHERE pa.run_id = ? ORDER BY pa.applied_at DESC, pa.rowid DESC",
                        {run_id});
}

Rows get_priors_applied_query(ConnectionPool& pool, const std::string& prior_id, const OptText& project_id) {
  // A null project id makes the first test true and lets every link of the prior through. With an
  // id given, links without a run row drop out, because their r.project_id is NULL and never
  // equals it.
  return pool.query_all(std::string(kAppliedSelect) +
                            "WHERE pa.prior_id = ? AND (? IS NULL OR r.project_id = ?) "
                            "ORDER BY pa.applied_at DESC, pa.rowid DESC",
                        {prior_id, project_id, project_id});
}

void add_priors_applied_query(ConnectionPool& pool, const TextList& prior_ids, const std::string& run_id,
                              const std::string& node_uuid) {
  pool.transaction([&](Connection& connection) {
    for (const std::string& prior_id : unique_in_order(prior_ids)) {
      if (prior_id.empty()) continue;
      connection.execute(
          "INSERT INTO priors_applied (prior_id, run_id, node_uuid) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
          {prior_id, run_id, node_uuid});
    }
  });
}

}  // namespace tarnel::storage::sqlite::priors
