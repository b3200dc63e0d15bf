// Run lists: the global list and its pages, a project's run table and its
// three time series.
#include "common/metrics.hpp"
#include "common/validation_error.hpp"
#include "server/auth/auth.hpp"
#include "server/push/push_hub.hpp"
#include "server/state/server_state.hpp"
#include "server/ui_api/ui_answers.hpp"
#include "server/ui_api/ui_requests.hpp"
#include "server/ui_api/ui_routes.hpp"
#include "storage/database_manager.hpp"

namespace tarnel::server::ui {
namespace {

using http::Request;
using http::Response;

constexpr const char* kProjectScopedOnly = "Enterprise mode requires project-scoped run queries.";

// The running ids followed by the soft-deleting ones.
storage::TextList excluded_ids(ServerState& state, const RunSnapshot& snapshot) {
  // Starts from a copy, because the snapshot is const and is still needed to format the rows.
  storage::TextList exclude = snapshot.running_run_ids;
  for (const auto& run_id : state.get_soft_deleting_run_ids()) exclude.push_back(run_id);
  return exclude;
}

// Turns store rows into the form the run list pushes use. A row whose run is also in the snapshot
// is formatted together with that live state; a row without a run id, or with one the snapshot
// lacks, is formatted from the store alone. The pointer handed over refers into `snapshot`, which
// the caller keeps alive for the call.
json::Value formatted_rows(const storage::Rows& rows, const RunSnapshot& snapshot) {
  json::Value out = json::Value::array();
  for (const auto& row : rows) {
    const auto id = storage::row_text(row, "run_id");
    const auto run = id ? snapshot.runs.find(*id) : snapshot.runs.end();
    out.push_back(PushHub::format_run_row(row, run == snapshot.runs.end() ? nullptr : &run->second));
  }
  return out;
}

Response get_runs(ServerState& state, Request&) {
  // The list spans all projects and no project role is checked here, so it is answered in local
  // mode only.
  if (!auth::is_local_auth_mode()) throw ui_error(400, kProjectScopedOnly);
  return answer(state.push().build_run_list_message());
}

Response get_more_runs(ServerState& state, Request& request) {
  const long long offset = query_integer(request.query_params, "offset").value_or(0);
  if (!auth::is_local_auth_mode()) throw ui_error(400, kProjectScopedOnly);
  const RunSnapshot snapshot = state.get_run_snapshot();
  // The same exclusion list serves the page and the count. With different lists `has_more` could
  // promise a page that does not exist or hide one that does.
  const storage::TextList exclude = excluded_ids(state, snapshot);
  const auto rows = storage::DB().get_runs_excluding_ids(exclude, RUN_PAGE_SIZE, offset);
  const std::int64_t count = storage::DB().get_run_count_excluding_ids(exclude);
  // The comparison is strict: when `offset + RUN_PAGE_SIZE` equals the count, this page was the
  // last and `has_more` is false.
  return answer({{"type", "more_runs"}, {"runs", formatted_rows(rows, snapshot)}, {"has_more", offset + RUN_PAGE_SIZE < count}});
}

// The filters of the run table from the query; 400 for contradicting latency
// bounds and for metric filters that do not validate.
json::Value run_table_filters(const Request& request) {
  const auto& params = request.query_params;
  json::Value filters = json::Value::object();
  // Copies one query parameter under the name the store's filters use. An absent or empty value
  // sets no key, so `name=` filters nothing instead of looking for an empty name.
  auto text_filter = [&](const char* param, const char* key) {
    const auto value = request.query_param(param);
    if (value && !value->empty()) filters[key] = *value;
  };
  // The same for parameters that may be repeated: all their values go into one array, and no key
  // is set when there are none.
  auto list_filter = [&](const char* param, const char* key) {
    const auto values = query_values(params, param);
    if (!values.empty()) filters[key] = values;
  };
  text_filter("name", "name");
  text_filter("run_id", "run_id");
  // The query names and the filter keys differ for some entries, here `label` and `thumb_label`; a
  // rename on one side needs the pair changed.
  list_filter("label", "thumb_label");
  list_filter("tag_id", "tag_ids");
  list_filter("code_version", "code_version");
  text_filter("time_from", "timestamp_from");
  text_filter("time_to", "timestamp_to");
  const auto latency_min = query_number(params, "latency_min");
  const auto latency_max = query_number(params, "latency_max");
  if (latency_min) filters["latency_min"] = *latency_min;
  if (latency_max) filters["latency_max"] = *latency_max;
  // Checked only when both bounds are given. Equal bounds pass and ask for exactly that latency,
  // so 2 and 2 is accepted while 3 and 2 is refused.
  if (latency_min && latency_max && *latency_min > *latency_max) {
    throw ui_error(400, "latency_min cannot be greater than latency_max");
  }
  const auto metric_filters = request.query_param("metric_filters");
  if (metric_filters && !metric_filters->empty()) {
    json::Value parsed;
    // Text that is not JSON and JSON that is not a valid filter end up in the same issue list, so
    // the client reads both errors in one format.
    std::vector<validation::Issue> issues;
    try {
      parsed = json::parse_tolerant(*metric_filters);
    } catch (const std::exception&) {
      issues.push_back({json::Value::array(), "Invalid JSON", "json_invalid"});
    }
    json::Value custom = json::Value::object();
    // Skipped after a parse failure: `parsed` is then still null, and validating it could only
    // replace the real cause with a misleading one.
    if (issues.empty()) {
      try {
        for (const auto& [key, filter] : metrics::parse_metric_filters(parsed)) custom[key] = metrics::to_json(filter);
      } catch (const validation::ValidationError& invalid) {
        issues = invalid.issues();
      }
    }
    if (!issues.empty()) {
      json::Value body = json::Value::object();
      body["error"] = validation::to_json(issues);
      // The error here is a structured list of issues rather than a message, so the body is built
      // by hand and thrown whole.
      throw RefusedWithBody{400, body};
    }
    // An empty filter object, `{}`, is valid and leaves the key out, the same as sending no metric
    // filters.
    if (!custom.empty()) filters["custom_metrics"] = custom;
  }
  return filters;
}

Response get_project_runs(ServerState& state, Request& request) {
  const std::string project_id = request.path_param("project_id");
  const auto& params = request.query_params;
  const long long limit = query_integer(params, "limit").value_or(50);
  const long long offset = query_integer(params, "offset").value_or(0);
  const std::string sort = request.query_param("sort").value_or("timestamp");
  const std::string dir = request.query_param("dir").value_or("desc");
  // The project's viewer role is settled before the live state or the store is read.
  auth::require_project_access(&request, project_id, "viewer");
  // One snapshot decides which runs count as running, which are excluded from the finished rows
  // and how those rows are formatted. A run that ends during the request therefore stays excluded
  // from `finished` until the next read.
  const RunSnapshot snapshot = state.get_run_snapshot();
  const json::Value filters = run_table_filters(request);

  std::vector<std::string> running_ids;
  // The snapshot holds the running runs of every project, so they are narrowed to this one. An id
  // without an entry in `runs` is skipped.
  for (const auto& run_id : snapshot.running_run_ids) {
    const auto run = snapshot.runs.find(run_id);
    if (run != snapshot.runs.end() && run->second.project_id == project_id) running_ids.push_back(run_id);
  }
  // Running rows are picked by project alone; the filters, sort order, limit and offset go only to
  // the store query for the finished ones.
  const json::Value running = state.get_active_run_rows(running_ids);
  const auto view = storage::DB().get_run_table_view(project_id, excluded_ids(state, snapshot), filters, sort, dir,
                                                     limit, offset);
  json::Value body = json::Value::object();
  body["type"] = "run_list";
  body["running"] = running;
  body["finished"] = formatted_rows(view.rows, snapshot);
  body["distinct_code_versions"] = storage::DB().get_distinct_code_versions(project_id);
  body["custom_metric_columns"] = view.custom_metric_columns;
  // A total of -1 stands for no total, and the key is then left out of the answer instead of
  // sending -1 to the client.
  if (view.total != -1) body["finished_total"] = view.total;
  return answer(body);
}

// The three series share their checks: the bounds are required and non-empty,
// the bucket at least one second, and only then is the project's viewer role asked.
struct SeriesQuery {
  std::string project_id, time_from, time_to;
  long long bucket_seconds;
};

// Reads and checks what the three series routes have in common, throwing on the first problem, so
// a route that gets a result can query the store at once.
SeriesQuery series_query(Request& request) {
  SeriesQuery query;
  query.project_id = request.path_param("project_id");
  query.time_from = required_query_text(request.query_params, "time_from");
  query.time_to = required_query_text(request.query_params, "time_to");
  // Without a given size a bucket is 1800 seconds, half an hour, so a range of one day spans 48
  // buckets.
  query.bucket_seconds = query_integer(request.query_params, "bucket_seconds").value_or(1800);
  if (query.time_from.empty() || query.time_to.empty()) throw ui_error(400, "time_from and time_to are required");
  // Zero or a negative size cannot divide a time range into buckets, so it is stopped before the
  // store sees it.
  if (query.bucket_seconds < 1) throw ui_error(400, "bucket_seconds must be >= 1");
  auth::require_project_access(&request, query.project_id, "viewer");
  return query;
}

// Builds each point from the named columns only, so other columns of a row never reach the client.
// A column the row lacks becomes null, which gives every point of a series the same keys.
Response series_answer(const char* type, const storage::Rows& rows, std::initializer_list<const char*> fields) {
  json::Value points = json::Value::array();
  for (const auto& row : rows) {
    json::Value point = json::Value::object();
    for (const char* field : fields) point[field] = row.value(field, json::Value());
    points.push_back(std::move(point));
  }
  return answer({{"type", type}, {"points", points}});
}

}  // namespace

void add_run_list_routes(http::Router& router, ServerState& state) {
  add_ui_route(router, "GET", "/ui/runs", [&state](Request& request) { return get_runs(state, request); });
  add_ui_route(router, "GET", "/ui/runs/more", [&state](Request& request) { return get_more_runs(state, request); });
  add_ui_route(router, "GET", "/ui/projects/{project_id}/runs",
               [&state](Request& request) { return get_project_runs(state, request); });
  // The series handlers capture nothing, because their points come from the store alone; runs
  // still held live are not added here.
  add_ui_route(router, "GET", "/ui/projects/{project_id}/runs/timeseries", [](Request& request) {
    const auto q = series_query(request);
    return series_answer("runs_timeseries",
                         storage::DB().get_runs_timeseries(q.project_id, q.time_from, q.time_to, q.bucket_seconds),
                         {"bucket_start", "count"});
  });
  add_ui_route(router, "GET", "/ui/projects/{project_id}/runs/duration-timeseries", [](Request& request) {
    const auto q = series_query(request);
    // The field names serve both as column names looked up in the rows and as keys of the answer,
    // so they must match what the store query returns.
    return series_answer("duration_timeseries",
                         storage::DB().get_duration_timeseries(q.project_id, q.time_from, q.time_to, q.bucket_seconds),
                         {"bucket_start", "avg", "p95"});
  });
  add_ui_route(router, "GET", "/ui/projects/{project_id}/runs/tokens-timeseries", [](Request& request) {
    const auto q = series_query(request);
    return series_answer("tokens_timeseries",
                         storage::DB().get_tokens_timeseries(q.project_id, q.time_from, q.time_to, q.bucket_seconds),
                         {"bucket_start", "input_tokens", "output_tokens"});
  });
}

}  // namespace tarnel::server::ui
