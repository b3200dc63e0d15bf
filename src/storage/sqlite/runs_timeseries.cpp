/*
 * Groups a project's top-level runs into fixed-width time buckets and reports for each bucket
 * either the run count or the mean and 95th percentile of the runtime. Both queries take their
 * bind values from one helper and their SELECT text from another, so the placeholders and the
 * values have to stay in the same order. Counting is left to SQL, while the percentile is worked
 * out here from rows sorted by bucket. A bucket without matching runs is absent from the result,
 * not returned as zero.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/py_round.hpp"
#include "storage/row_time.hpp"
#include "storage/sqlite/run_sql.hpp"
#include "storage/sqlite/runs.hpp"

namespace tarnel::storage::sqlite::runs {
namespace {

// The project's top-level runs in the window (bounds compared as text), with
// their bucket number; `extra` narrows further. The bucket rounds down also
// before 1970, where SQLite's integer division would round towards zero;
// ?1 is the bucket size, and the later plain `?` continue from 2.
std::string bucketed_runs(const char* columns, const char* extra) {
  // With a bucket size of 60 and a time of -30, the inner remainder is -30, adding 60 and taking
  // the remainder again gives 30, and (-30 - 30) / 60 is bucket -1; plain division would give 0.
  return std::string("SELECT (CAST(strftime('%s', r.timestamp) AS INTEGER) - "
                     "((CAST(strftime('%s', r.timestamp) AS INTEGER) % ?1) + ?1) % ?1) / ?1 AS bucket, ") +
         columns +
         " FROM runs AS r WHERE r.project_id = ? AND r.parent_run_id = r.run_id AND r.timestamp >= ? "
         "AND r.timestamp <= ? AND strftime('%s', r.timestamp) IS NOT NULL" +
         extra;
}

// The values follow the placeholders of bucketed_runs: bucket size as ?1, then project, lower and
// upper bound. The user filter comes last because its SQL is appended behind the fixed conditions.
run_sql::Conditions window(long long bucket_seconds, const std::string& project_id, const std::string& time_from,
                           const std::string& time_to, const OptionalText& user_id) {
  // SQLite yields NULL for a remainder by zero, so a size of 0 would put every run in one NULL
  // bucket instead of failing.
  if (bucket_seconds < 1) {
    throw std::invalid_argument("bucket_seconds must be at least 1, not " + std::to_string(bucket_seconds));
  }
  run_sql::Conditions where;
  where.params = {bucket_seconds, project_id, time_from, time_to};
  where.user(user_id);
  return where;
}

// Unix seconds in row form.
std::string utc_text(long long seconds) {
  return format_row_time(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
}

}  // namespace

double percentile_95(std::vector<double> values) {
  if (values.empty()) return 0.0;
  if (values.size() == 1) return values.front();
  std::sort(values.begin(), values.end());
  const double position = 0.95 * static_cast<double>(values.size() - 1);
  const double whole = std::floor(position);
  const auto i = static_cast<std::size_t>(whole);
  if (i + 1 >= values.size()) return values.back();
  return values[i] + (position - whole) * (values[i + 1] - values[i]);
}

std::vector<Row> get_runs_timeseries_query(ConnectionPool& pool, const std::string& project_id,
                                           const std::string& time_from, const std::string& time_to,
                                           long long bucket_seconds, const OptionalText& user_id) {
  const run_sql::Conditions where = window(bucket_seconds, project_id, time_from, time_to, user_id);
  std::vector<Row> out;
  for (const auto& row : pool.query_all(
           bucketed_runs("COUNT(*) AS count", where.sql.c_str()) + " GROUP BY bucket ORDER BY bucket", where.params)) {
    Row bucket = Row::object();
    // Bucket 2 at a size of 3600 starts at second 7200, which is 02:00 on the first day of Unix
    // time.
    bucket["bucket_start"] = utc_text(row["bucket"].get<long long>() * bucket_seconds);
    bucket["count"] = row["count"];
    out.push_back(std::move(bucket));
  }
  return out;
}

std::vector<Row> get_duration_timeseries_query(ConnectionPool& pool, const std::string& project_id,
                                               const std::string& time_from, const std::string& time_to,
                                               long long bucket_seconds, const OptionalText& user_id) {
  const run_sql::Conditions where = window(bucket_seconds, project_id, time_from, time_to, user_id);
  // The loop below relies on the order by bucket. The added NULL check has no placeholder, so the
  // parameter order is unaffected.
  const auto rows = pool.query_all(
      bucketed_runs("r.runtime_seconds AS runtime", (" AND r.runtime_seconds IS NOT NULL" + where.sql).c_str()) +
          " ORDER BY bucket, r.timestamp, r.run_id",
      where.params);

  std::vector<Row> out;
  std::size_t i = 0;
  while (i < rows.size()) {
    const long long bucket = rows[i]["bucket"].get<long long>();
    std::vector<double> runtimes;
    double sum = 0.0;
    // Takes at least the row that set `bucket`, so the outer loop always advances and the mean
    // never divides by zero.
    for (; i < rows.size() && rows[i]["bucket"].get<long long>() == bucket; ++i) {
      const double runtime = rows[i]["runtime"].get<double>();
      runtimes.push_back(runtime);
      sum += runtime;
    }
    const double mean = sum / static_cast<double>(runtimes.size());
    Row row = Row::object();
    row["bucket_start"] = utc_text(bucket * bucket_seconds);
    row["avg"] = numbers::py_round(mean, 3);
    row["p95"] = numbers::py_round(percentile_95(std::move(runtimes)), 3);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarnel::storage::sqlite::runs
