#pragma once
// The pieces of `tarnel runs`: the --range text, Python slice rules, fetching
// every page of the run list, and the printed run row.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/tarnel_cmd/server_access.hpp"
#include "common/json_text.hpp"

namespace tarnel::cli {

// A --range: "start:end" split at the first colon (empty start is 0, empty end
// is none), or a single number n meaning n:n+1.
struct RunRange {
  long long start = 0;
  std::optional<long long> end;
  // The range as printed: start ":" end, the end left empty when there is none.
  std::string text() const;
};

struct RangeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Throws RangeError naming the text when a part is not a whole number.
RunRange parse_run_range(const std::string& text);

// The elements of `items` (an array) that Python's items[start:end] gives:
// negative bounds count from the end, bounds beyond the list are clipped.
json::Value py_slice(const json::Value& items, const RunRange& range);

// One request to the server: a parsed body or a failure object.
using PageFetcher = std::function<json::Value(const std::string& path, const QueryParams& params)>;

// Every run of a project (running rows, then finished rows, paging by 100),
// or of the whole store (GET /ui/runs, then /ui/runs/more). A failure object
// of any page is returned as it is. Paging also stops at an empty page, so a
// list that shrinks while it is read cannot keep the command looping.
json::Value fetch_project_runs(const PageFetcher& fetch, const std::string& project_id);
json::Value fetch_all_runs(const PageFetcher& fetch);

// {"run_id", "name", "status", "timestamp" (row form when it is ISO text),
// "custom_metrics" ({} when absent), "thumb_label", "code_version"}.
json::Value printed_run_row(const json::Value& run);

}  // namespace tarnel::cli
