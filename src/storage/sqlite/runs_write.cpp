/*
 * Holds the statements that create a run, change its columns and store its metrics. Most functions
 * are a single UPDATE keyed by run_id, and an unknown id there simply matches no row. Writes that
 * may set a name on an existing run go through one wrapper that turns a constraint failure into a
 * domain error. A session text and the summary made from it are kept in step: a new text drops the
 * old summary, and a late summary is stored only if its source text is still the current one.
 */
#include "storage/sqlite/runs.hpp"

#include "storage/errors.hpp"
#include "storage/sqlite/sqlite_error.hpp"

namespace tarnel::storage::sqlite::runs {

namespace {

// Runs `write`, which may set the run's name: the store keeps one run per name
// under a parent, and a name taken there is reported as such.
template <class Write>
void renaming(const OptionalText& name, Write&& write) {
  try {
    write();
  } catch (const SqliteError& error) {
    // The check goes by the kind of error, not by the constraint that was hit. Other SQLite errors
    // pass through unchanged.
    if (error.is_constraint_error()) {
      throw AlreadyExistsError("A run named '" + name.value_or("") + "' already exists under the same parent run.");
    }
    throw;
  }
}

}  // namespace

// OR REPLACE deletes a row that collides on a unique key before inserting, so nothing of the
// earlier run survives: runtimes, thumb label, session texts and summaries start as NULL, metrics
// as an empty object and chat history as an empty array. Columns not listed fall back to their
// defaults. The 13 values must keep the order of the placeholders, which skip the columns written
// as literals.
void add_run_query(ConnectionPool& pool, const NewRun& run) {
  pool.execute(
      "INSERT OR REPLACE INTO runs (run_id, parent_run_id, project_id, user_id, name, graph_topology, timestamp, "
      "runtime_seconds, active_runtime_seconds, cwd, command, environment, code_version_json, custom_metrics, "
      "thumb_label, notes, log, session_input, session_input_summary, session_output, session_output_summary, "
      "trace_chat_history) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, ?, '{}', NULL, ?, ?, NULL, NULL, NULL, NULL, '[]')",
      {run.run_id, run.parent_run_id, run.project_id, run.user_id, run.name, run.default_graph, run.timestamp,
       run.cwd, run.command, run.env_json, run.code_version_json, run.default_note, run.default_log});
}

void update_run_graph_topology_query(ConnectionPool& pool, const std::string& graph_json, const std::string& run_id) {
  pool.execute("UPDATE runs SET graph_topology = ? WHERE run_id = ?", {graph_json, run_id});
}

void update_run_active_runtime_seconds_query(ConnectionPool& pool, std::optional<double> active_runtime_seconds,
                                             const std::string& run_id) {
  pool.execute("UPDATE runs SET active_runtime_seconds = ? WHERE run_id = ?", {active_runtime_seconds, run_id});
}

// The first stored runtime wins: with 12.5 already in the row, a later call with 20 leaves 12.5.
// The active runtime is cleared either way, so repeating the call changes nothing further.
void finalize_run_runtime_query(ConnectionPool& pool, double runtime_seconds, const std::string& run_id) {
  pool.execute(
      "UPDATE runs SET runtime_seconds = COALESCE(runtime_seconds, ?), active_runtime_seconds = NULL WHERE run_id = ?",
      {runtime_seconds, run_id});
}

void update_run_name_query(ConnectionPool& pool, const OptionalText& name, const std::string& run_id) {
  renaming(name, [&] { pool.execute("UPDATE runs SET name = ? WHERE run_id = ?", {name, run_id}); });
}

void update_run_notes_query(ConnectionPool& pool, const OptionalText& notes, const std::string& run_id) {
  pool.execute("UPDATE runs SET notes = ? WHERE run_id = ?", {notes, run_id});
}

void set_run_log_query(ConnectionPool& pool, const OptionalText& log_text, const std::string& run_id) {
  pool.execute("UPDATE runs SET log = ? WHERE run_id = ?", {log_text, run_id});
}

void update_run_thumb_label_query(ConnectionPool& pool, std::optional<bool> thumb_label, const std::string& run_id) {
  pool.execute("UPDATE runs SET thumb_label = ? WHERE run_id = ?", {thumb_label, run_id});
}

void update_run_session_input_query(ConnectionPool& pool, const OptionalText& session_input,
                                    const std::string& run_id) {
  // Text and summary change in one statement, so no reader can see the new input beside a summary
  // of the old one.
  pool.execute("UPDATE runs SET session_input = ?, session_input_summary = NULL WHERE run_id = ?",
               {session_input, run_id});
}

void update_run_session_output_query(ConnectionPool& pool, const OptionalText& session_output,
                                     const std::string& run_id) {
  // The same pairing as for the session input: the summary of the earlier output goes in the same
  // statement.
  pool.execute("UPDATE runs SET session_output = ?, session_output_summary = NULL WHERE run_id = ?",
               {session_output, run_id});
}

// Compare-and-set for a summary that was computed while the run could still change. The WHERE
// clause tests the source text and the row is written in the same statement, so there is no gap
// between check and write. Returns false when the input has changed, is NULL or the run does not
// exist.
bool update_run_session_input_summary_if_current_query(ConnectionPool& pool, const std::string& summary,
                                                       const std::string& run_id,
                                                       const std::string& source_session_input) {
  return pool.execute("UPDATE runs SET session_input_summary = ? WHERE run_id = ? AND session_input = ?",
                      {summary, run_id, source_session_input}) > 0;
}

// Output counterpart of the input summary check; a false result means the summary was not stored
// and the row is as it was.
bool update_run_session_output_summary_if_current_query(ConnectionPool& pool, const std::string& summary,
                                                        const std::string& run_id,
                                                        const std::string& source_session_output) {
  return pool.execute("UPDATE runs SET session_output_summary = ? WHERE run_id = ? AND session_output = ?",
                      {summary, run_id, source_session_output}) > 0;
}

// Builds one UPDATE from the fields that are present, so they take effect together. In the nested
// optionals the outer level says whether the field is part of the update and the inner one whether
// it has a value.
void update_run_fields_query(ConnectionPool& pool, const RunFieldUpdate& update, const std::string& run_id) {
  std::string assignments;
  Params params;
  // Adds the assignment and its value together, which keeps the nth placeholder matched to the nth
  // parameter. Name and notes, for example, give "name = ?, notes = ?" with two values in that
  // order.
  const auto set = [&](const char* assignment, SqlValue value) {
    if (!assignments.empty()) assignments += ", ";
    assignments += assignment;
    params.push_back(std::move(value));
  };
  if (update.name) set("name = ?", *update.name);
  if (update.notes) set("notes = ?", *update.notes);
  if (update.thumb_label) set("thumb_label = ?", *update.thumb_label);
  if (update.log_text) set("log = ?", *update.log_text);
  if (update.graph_topology_json) set("graph_topology = ?", *update.graph_topology_json);
  // A runtime field takes precedence: an active runtime sent in the same update is ignored, since
  // the column is set to NULL here.
  if (update.runtime_seconds) {
    // The final runtime is kept once stored; none only clears the active runtime.
    if (*update.runtime_seconds) set("runtime_seconds = COALESCE(runtime_seconds, ?)", *update.runtime_seconds);
    // Appended by hand because this assignment has no placeholder and must not add a parameter.
    assignments += assignments.empty() ? "active_runtime_seconds = NULL" : ", active_runtime_seconds = NULL";
  } else if (update.active_runtime_seconds) {
    set("active_runtime_seconds = ?", *update.active_runtime_seconds);
  }
  // A new input clears its summary; a summary is stored only while the input it
  // was made from is the current one (the new one, when both come together).
  const auto session_text = [&](const RunField<std::string>& text, const RunField<std::string>& summary,
                                const RunField<std::string>& source, const char* text_column,
                                const char* summary_column) {
    // A summary without its source text cannot be checked for being current, so it does not count
    // as given.
    const bool summarised = *summary && *source;
    if (text) {
      set((std::string(text_column) + " = ?").c_str(), *text);
      // Compared here and not in SQL: within an UPDATE, SQLite evaluates expressions against the
      // row as it was before, so a CASE on the text column would test the old text.
      const bool current = summarised && *text && **text == **source;
      set((std::string(summary_column) + " = ?").c_str(), current ? SqlValue(**summary) : SqlValue(nullptr));
    } else if (summarised) {
      set((std::string(summary_column) + " = CASE WHEN " + text_column + " = ? THEN ? ELSE " + summary_column +
           " END").c_str(),
          **source);
      // The CASE has two placeholders. `set` supplied the source text for the comparison, and the
      // summary must follow directly as the second value.
      params.push_back(**summary);
    }
  };
  session_text(update.session_input, update.session_input_summary, update.source_session_input, "session_input",
               "session_input_summary");
  session_text(update.session_output, update.session_output_summary, update.source_session_output,
               "session_output", "session_output_summary");
  // An UPDATE with an empty SET list is a syntax error, so an empty update ends here without
  // touching the database.
  if (assignments.empty()) return;
  // Must be added after all assignments, because the placeholder in WHERE is the last one of the
  // statement.
  params.push_back(run_id);
  const auto write = [&] { pool.execute("UPDATE runs SET " + assignments + " WHERE run_id = ?", params); };
  // Only an update that sets a name can have failed over a taken name; without one, a constraint
  // error keeps its original form.
  if (update.name) {
    renaming(*update.name, write);
  } else {
    write();
  }
}

void update_run_trace_chat_history_query(ConnectionPool& pool, const std::string& trace_chat_history,
                                         const std::string& run_id) {
  pool.execute("UPDATE runs SET trace_chat_history = ? WHERE run_id = ?", {trace_chat_history, run_id});
}

void persist_run_metrics_query(ConnectionPool& pool, const std::string& run_id, const std::string& custom_metrics_json,
                               const std::vector<RunMetricValueRow>& metric_rows,
                               const std::vector<ProjectMetricKindRow>& project_metric_kind_rows) {
  // The JSON on the run, the value rows and the project's metric kinds describe the same metrics,
  // so they are written in one transaction.
  pool.transaction([&](Connection& connection) {
    connection.execute("UPDATE runs SET custom_metrics = ? WHERE run_id = ?", {custom_metrics_json, run_id});
    // Rows are only added or replaced; metrics stored earlier and missing from the list stay. A
    // replaced row is rewritten whole, so the value columns of an earlier kind do not linger.
    for (const auto& row : metric_rows) {
      connection.execute(
          "INSERT OR REPLACE INTO run_metric_values (run_id, project_id, metric_key, metric_kind, bool_value, "
          "int_value, float_value) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {row.run_id, row.project_id, row.metric_key, row.metric_kind, row.bool_value, row.int_value,
           row.float_value});
    }
    // The upsert changes the kind in place. If a key occurs twice in the list, the later entry
    // decides.
    for (const auto& row : project_metric_kind_rows) {
      connection.execute(
          "INSERT INTO project_metric_kinds (project_id, metric_key, metric_kind) VALUES (?, ?, ?) "
          "ON CONFLICT (project_id, metric_key) DO UPDATE SET metric_kind = excluded.metric_kind",
          {row.project_id, row.metric_key, row.metric_kind});
    }
  });
}

}  // namespace tarnel::storage::sqlite::runs
