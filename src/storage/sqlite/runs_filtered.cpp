/*
 * Builds the run list's page query and, unless skipped, a matching count, then runs both on one
 * connection. The conditions are collected once and used by both statements, so the total
 * describes the same set of runs the pages are cut from. The ordering contributes fixed SQL text
 * and, for a metric sort, a join with its own parameter. Since parameters are positional, their
 * order must follow the placeholders in the finished text.
 */
#include <stdexcept>

#include "common/unicode.hpp"
#include "storage/sqlite/run_sql.hpp"
#include "storage/sqlite/runs.hpp"
#include "storage/sqlite/runs_filters.hpp"
#include "storage/sqlite/sql_text.hpp"

namespace tarnel::storage::sqlite::runs {
namespace {

using run_sql::Conditions;

// ORDER BY of the list: every fragment comes from this fixed table; a metric
// key is a bound parameter of the join.
struct Ordering {
  std::string join;  // "" or a LEFT JOIN on the metric values
  Params join_params;
  std::string order_by;
};

Ordering ordering(const std::string& sort_col, const std::string& sort_dir) {
  // Anything but "asc" in some letter case means descending, so the caller's text itself never
  // reaches the SQL.
  const std::string direction = unicode::py_upper(sort_dir) == "ASC" ? "ASC" : "DESC";
  Ordering out;
  constexpr std::string_view kMetricPrefix = "metric:";
  // A prefix test: "metric:accuracy" sorts by the metric key "accuracy".
  if (sort_col.rfind(kMetricPrefix, 0) == 0) {
    // A LEFT JOIN keeps runs that lack the metric; their value is NULL and NULLS LAST puts them at
    // the end in both directions.
    out.join = " LEFT JOIN run_metric_values AS m ON m.run_id = r.run_id AND m.metric_key = ?";
    out.join_params.emplace_back(sort_col.substr(kMetricPrefix.size()));
    out.order_by = "COALESCE(m.float_value, m.int_value, m.bool_value) " + direction +
                   " NULLS LAST, r.timestamp DESC NULLS LAST";
    return out;
  }
  std::string key = sort_col;
  if (key == "runId") key = "run_id";
  if (key == "codeVersion") key = "code_version_json";
  const std::string none_last = " " + direction + " NULLS LAST";
  if (key == "run_id") {
    out.order_by = "r.run_id" + none_last;
  } else if (key == "name") {
    out.order_by = "r.name" + none_last;
  } else if (key == "code_version_json") {
    out.order_by = std::string(run_sql::SHORT_COMMIT) + none_last;
  } else if (key == "label") {
    // The rank is never NULL, so NULLS LAST is not needed: ascending gives unlabelled, thumb down,
    // thumb up.
    out.order_by = std::string(run_sql::LABEL_RANK) + " " + direction;
  } else if (key == "sessionInput") {
    // Equal or missing summaries are ordered by run_id, which keeps rows from moving between
    // pages.
    out.order_by = "lower(" + std::string(run_sql::INPUT_SUMMARY_KEY) + ")" + none_last + ", r.run_id ASC";
  } else if (key == "sessionOutput") {
    out.order_by = "lower(" + std::string(run_sql::OUTPUT_SUMMARY_KEY) + ")" + none_last + ", r.run_id ASC";
  } else if (key == "latency") {
    out.order_by = std::string(run_sql::LATENCY) + none_last;
  } else if (key == "tags") {
    // A run without tags has the text '', not NULL, so it comes first when ascending.
    out.order_by = std::string(run_sql::TAG_TEXT) + " " + direction;
  } else {
    // An unknown sort column falls back to the timestamp instead of failing.
    out.order_by = "r.timestamp" + none_last;
  }
  return out;
}

}  // namespace

FilteredRuns query_runs_filtered(ConnectionPool& pool, const OptionalText& project_id, const Ids& exclude_ids,
                                 const json::Value& filters, const std::string& sort_col, const std::string& sort_dir,
                                 std::optional<long long> limit, long long offset, const OptionalText& user_id,
                                 bool skip_count) {
  Conditions where;
  where.project(project_id);
  where.user(user_id);
  if (!exclude_ids.empty()) {
    where.add("r.run_id NOT IN (" + placeholders(exclude_ids.size()) + ")");
    append_texts(where.params, exclude_ids);
  }
  add_filter_conditions(where, filters);

  const Ordering order = ordering(sort_col, sort_dir);
  std::string page_sql = std::string("SELECT ") + run_sql::LIST_COLUMNS + " FROM runs AS r" + order.join +
                         " WHERE 1" + where.sql + " ORDER BY " + order.order_by;
  // The join stands before WHERE in the text, so its key is bound first. A sort by "metric:loss"
  // in project p with limit 20 and offset 40 binds loss, p, 20, 40.
  Params page_params = order.join_params;
  page_params.insert(page_params.end(), where.params.begin(), where.params.end());
  // Without a limit the offset is ignored and all matching rows are returned.
  if (limit) {
    page_sql += " LIMIT ? OFFSET ?";
    page_params.emplace_back(*limit);
    page_params.emplace_back(offset);
  }

  FilteredRuns result;
  PooledConnection handle = pool.get_conn();
  if (!skip_count) {
    // The count leaves the join out, as it only serves the sort, and therefore binds where.params
    // alone.
    const auto count = handle->query_one("SELECT COUNT(*) AS total FROM runs AS r WHERE 1" + where.sql, where.params);
    result.total = (*count)["total"].get<long long>();
  }
  result.rows = handle->query_all(page_sql, page_params);
  return result;
}

}  // namespace tarnel::storage::sqlite::runs
