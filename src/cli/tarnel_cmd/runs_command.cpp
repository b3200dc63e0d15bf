// tarnel runs: the run list of the store or of one project, cut by range,
// status and name pattern.
#include <memory>

#include <re2/re2.h>

#include "cli/tarnel_cmd/commands.hpp"
#include "cli/tarnel_cmd/project_prefix.hpp"
#include "cli/tarnel_cmd/run_listing.hpp"
#include "cli/tarnel_cmd/tool_output.hpp"

namespace tarnel::cli {
namespace {

// Patterns come from the user: linear-time engine under a memory limit.
constexpr int64_t kPatternMemoryLimit = 8 << 20;

// Without any options the listing covers the first 50 runs of every status, name and project.
struct RunsOptions {
  std::string range = ":50";
  std::optional<std::string> regex;
  std::string status = "all";
  std::optional<std::string> project_id;
};

// The cuts run in a fixed order: status, then range, then name pattern. The range counts runs of
// the wanted status, and the pattern sees only what the range kept. With ":50" and a pattern that
// fits the 3rd and the 70th run, only the 3rd is printed.
int list_runs(const RunsOptions& options) {
  std::optional<std::string> project_id;
  if (options.project_id) project_id = resolve_project_id_prefix(*options.project_id);
  RunRange range;
  try {
    range = parse_run_range(options.range);
  } catch (const RangeError& e) {
    // A malformed range is answered here, before the run list is fetched.
    return print_json(failure(e.what()));
  }
  const PageFetcher fetch = [](const std::string& path, const QueryParams& params) {
    return server_request("GET", path, params);
  };
  const json::Value runs = project_id ? fetch_project_runs(fetch, *project_id) : fetch_all_runs(fetch);
  if (is_failure(runs)) return print_json(runs);
  // Taken before any cut, so "total" counts the fetched runs and can exceed the number of printed
  // rows.
  const auto total = static_cast<long long>(runs.size());

  json::Value kept = json::Value::array();
  for (const auto& run : runs) {
    // A run without a "status" compares as null, so it is kept under "all" and dropped under a
    // named status.
    if (options.status == "all" || run.value("status", json::Value()) == options.status) kept.push_back(run);
  }
  kept = py_slice(kept, range);

  // An RE2 object can be neither copied nor assigned, so the optional is filled in place. Error
  // logging is off because the message already goes into the JSON answer.
  std::optional<RE2> pattern;
  if (options.regex) {
    RE2::Options compile;
    compile.set_log_errors(false);
    compile.set_max_mem(kPatternMemoryLimit);
    pattern.emplace(*options.regex, compile);
    if (!pattern->ok()) return print_json(failure("Invalid regex: " + pattern->error()));
  }
  json::Value rows = json::Value::array();
  for (const auto& run : kept) {
    if (pattern) {
      const json::Value name = run.value("name", json::Value());
      // A missing or non-text name is matched as empty text, so a pattern such as "^$" keeps that
      // run. PartialMatch accepts a hit anywhere in the name.
      const std::string text = name.is_string() ? name.get<std::string>() : std::string();
      if (!RE2::PartialMatch(text, *pattern)) continue;
    }
    rows.push_back(printed_run_row(run));
  }
  json::Value out = json::Value::object();
  out["runs"] = std::move(rows);
  out["total"] = total;
  out["range"] = range.text();
  return print_json(out);
}

}  // namespace

CommandRunner add_runs_command(CLI::App& tool) {
  auto* command = tool.add_subcommand("runs", "List runs from server");
  describe(*command, 
      "List runs with optional range. Range format: ':50' (first 50), '50:100' (50-99), '10:' (from 10 onwards).");
  auto options = std::make_shared<RunsOptions>();
  command->add_option("--range", options->range,
                      "Range of runs to return (default: ':50'). Format: 'start:end', ':end', 'start:'");
  command->add_option("--regex", options->regex, "Filter runs by name using regex pattern");
  command->add_option("--status", options->status, "Filter runs by runtime status")
      ->check(CLI::IsMember({"all", "running", "finished"}));
  add_project_id_option(*command, options->project_id, "Filter runs to a project ID or unambiguous prefix.");
  // The parser writes into these fields after this function has returned; the shared pointer held
  // by the runner keeps them alive until then.
  return [options] { return list_runs(*options); };
}

}  // namespace tarnel::cli
