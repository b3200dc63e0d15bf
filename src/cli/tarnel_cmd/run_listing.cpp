/*
 * Reads run lists from the server page by page and cuts and shapes them for printing. Both
 * fetchers go through the caller's PageFetcher, move the rows out of each page into one array, and
 * drop what they have gathered when a page is a failure, returning that failure instead. A range
 * is parsed to plain bounds first and fitted to the list's size only when the slice is taken,
 * since negative bounds need that size.
 */
#include "cli/tarnel_cmd/run_listing.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "cli/tarnel_cmd/tool_output.hpp"
#include "common/iso_time.hpp"
#include "common/unicode.hpp"

namespace tarnel::cli {
namespace {

constexpr long long kProjectPageSize = 100;

[[noreturn]] void refuse_range(const std::string& range_text) {
  throw RangeError("Invalid --range '" + range_text +
                   "': use 'start:end', ':end' or 'start:' with whole numbers, for example ':50'.");
}

// `range_text` is the whole --range text, so the error quotes what the user typed and not just the
// bad part.
long long whole_number(const std::string& part, const std::string& range_text) {
  long long value = 0;
  if (!unicode::parse_strict_int(part, value)) refuse_range(range_text);
  return value;
}

// The array `key` taken out of the page (the page is not read again).
json::Value array_member(json::Value& body, const char* key) {
  const auto member = body.find(key);
  // A missing member or one of another type gives an empty array, so callers can append and count
  // without checking.
  return member != body.end() && member->is_array() ? std::move(*member) : json::Value::array();
}

void append(json::Value& rows, json::Value more) {
  for (auto& row : more) rows.push_back(std::move(row));
}

// Turns a bound into an index from 0 to `size`. With 10 items, -3 becomes 7, -20 becomes 0 and 50
// becomes 10.
long long clip(long long bound, long long size) {
  if (bound < 0) return std::max(0LL, bound + size);
  return std::min(bound, size);
}

}  // namespace

// A range parsed from the single number 5 prints as "5:6", because only the two bounds are kept.
std::string RunRange::text() const {
  return std::to_string(start) + ":" + (end ? std::to_string(*end) : std::string());
}

RunRange parse_run_range(const std::string& text) {
  RunRange range;
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    range.start = whole_number(text, text);
    // Its end, one past it, must be a whole number this tool can hold too.
    if (range.start == std::numeric_limits<long long>::max()) refuse_range(text);
    range.end = range.start + 1;
    return range;
  }
  const std::string start = text.substr(0, colon);
  const std::string end = text.substr(colon + 1);
  range.start = start.empty() ? 0 : whole_number(start, text);
  if (!end.empty()) range.end = whole_number(end, text);
  return range;
}

json::Value py_slice(const json::Value& items, const RunRange& range) {
  const auto size = static_cast<long long>(items.size());
  const long long from = clip(range.start, size);
  const long long to = range.end ? clip(*range.end, size) : size;
  json::Value out = json::Value::array();
  // When the start is at or past the end the loop does not run and the result is an empty array,
  // so 4:2 selects nothing. Clipping has already kept every index inside the list.
  for (long long i = from; i < to; ++i) out.push_back(items[static_cast<std::size_t>(i)]);
  return out;
}

// Running rows are taken from the first page only; later pages add finished rows. The offset is
// the number of finished rows held so far, so with a total of 250 and full pages the requests use
// offsets 0, 100 and 200.
json::Value fetch_project_runs(const PageFetcher& fetch, const std::string& project_id) {
  const std::string path = "/ui/projects/" + path_segment(project_id) + "/runs";
  json::Value page = fetch(path, {{"limit", std::to_string(kProjectPageSize)}, {"offset", "0"}});
  if (is_failure(page)) return page;
  json::Value running = array_member(page, "running");
  json::Value finished = array_member(page, "finished");
  const auto total_member = page.find("finished_total");
  // Without an integer total, the size of the first page stands in for it, and the loop below asks
  // for nothing more.
  const long long finished_total = total_member != page.end() && total_member->is_number_integer()
                                       ? total_member->get<long long>()
                                       : static_cast<long long>(finished.size());
  while (static_cast<long long>(finished.size()) < finished_total) {
    page = fetch(path, {{"limit", std::to_string(kProjectPageSize)}, {"offset", std::to_string(finished.size())}});
    if (is_failure(page)) return page;
    json::Value more = array_member(page, "finished");
    if (more.empty()) break;
    append(finished, std::move(more));
  }
  append(running, std::move(finished));
  return running;
}

// Follows the server's has_more flag rather than a total; a page where the flag is missing or not
// a boolean is taken as the last.
json::Value fetch_all_runs(const PageFetcher& fetch) {
  json::Value page = fetch("/ui/runs", {});
  if (is_failure(page)) return page;
  json::Value runs = array_member(page, "runs");
  const auto has_more = [](const json::Value& body) {
    const auto member = body.find("has_more");
    return member != body.end() && member->is_boolean() && member->get<bool>();
  };
  // The next page starts after the stored (not running) runs seen so far.
  const auto count_stored = [](const json::Value& rows) {
    // A row without a status counts as stored. If the first page holds 2 running and 30 stored
    // runs, the next offset is 30; using 32 would skip two stored runs.
    return std::count_if(rows.begin(), rows.end(),
                         [](const json::Value& run) { return run.value("status", json::Value()) != "running"; });
  };
  auto stored = count_stored(runs);
  while (has_more(page)) {
    page = fetch("/ui/runs/more", {{"offset", std::to_string(stored)}});
    if (is_failure(page)) return page;
    json::Value more = array_member(page, "runs");
    if (more.empty()) break;
    // Counted before append, which moves the rows out and would leave nothing to count.
    stored += count_stored(more);
    append(runs, std::move(more));
  }
  return runs;
}

// Absent members are printed as null, so each row has the same keys whatever the server sent.
json::Value printed_run_row(const json::Value& run) {
  json::Value row = json::Value::object();
  row["run_id"] = run.value("run_id", json::Value());
  row["name"] = run.value("name", json::Value());
  row["status"] = run.value("status", json::Value());
  json::Value timestamp = run.value("timestamp", json::Value());
  if (timestamp.is_string()) {
    // Text that does not parse as ISO time is printed unchanged.
    if (const auto parsed = iso_time::parse_iso(timestamp.get<std::string>())) {
      timestamp = iso_time::format_row_form(*parsed);
    }
  }
  row["timestamp"] = std::move(timestamp);
  const json::Value metrics = run.value("custom_metrics", json::Value());
  // An explicit null is treated like an absent member.
  row["custom_metrics"] = metrics.is_null() ? json::Value::object() : metrics;
  row["thumb_label"] = run.value("thumb_label", json::Value());
  row["code_version"] = run.value("code_version", json::Value());
  return row;
}

}  // namespace tarnel::cli
