/*
 * Covers the two steps that turn a `tarnel record` call into a child process.
 * separate_record_command_line puts "--" between the options of record and the words of the agent,
 * and build_record_command_line turns the agent's words into a Python command that starts
 * tarnel.runner.record_entrypoint. The tests are tables of input words and expected words or error
 * messages, so a new rule is usually one more row.
 */
#include "cli/tarnel_cmd/record_command_line.hpp"

#include <gtest/gtest.h>

#include "cli/tarnel_cmd/commands.hpp"

namespace tarnel::cli {
namespace {

using Words = std::vector<std::string>;

// One row of the rewrite table: the agent's words, the record options, and the full command line
// expected for the child.
struct Case {
  Words agent;
  RecordOptions options;
  Words child;
};

TEST(RecordCommandLine, RewritesTheAgentCommandLine) {
  const std::string own = "/opt/venv/bin/python";
  RecordOptions named;
  named.run_name = "nightly";
  named.project_root = "/work/app";
  named.project_name = "";  // empty values are not passed on
  named.project_description = "the agent";
  RecordOptions unbuffered;
  unbuffered.unbuffered = true;
  // In the third row "-X dev" and "-W ignore" each take two words, while "-Xutf8" is one. "-u"
  // moves behind them and is also passed on as "--unbuffered", the same result that the record
  // option gives in the fourth row. In the seventh row only the first "--" is consumed; the second
  // belongs to the script.
  const std::vector<Case> cases = {
      {{"--", "python", "agent.py", "a", "b"}, {},
       {own, "-m", "tarnel.runner.record_entrypoint", "--", "agent.py", "a", "b"}},
      {{"uv", "run", "python", "-m", "pkg.main", "--flag"}, {},
       {"uv", "run", "python", "-m", "tarnel.runner.record_entrypoint", "--module", "--", "pkg.main", "--flag"}},
      {{"python", "-u", "-X", "dev", "-W", "ignore", "-Xutf8", "script.py"}, {},
       {own, "-X", "dev", "-W", "ignore", "-Xutf8", "-u", "-m", "tarnel.runner.record_entrypoint", "--unbuffered", "--",
        "script.py"}},
      {{"python3.12", "s.py"}, unbuffered,
       {own, "-u", "-m", "tarnel.runner.record_entrypoint", "--unbuffered", "--", "s.py"}},
      {{"python3.12.1", "s.py"}, {}, {"python3.12.1", "-m", "tarnel.runner.record_entrypoint", "--", "s.py"}},
      {{"venv/bin/python", "s.py"}, {}, {"venv/bin/python", "-m", "tarnel.runner.record_entrypoint", "--", "s.py"}},
      {{"C:/Py/PYTHON.EXE", "--", "s.py", "--", "x"}, {},
       {"C:/Py/PYTHON.EXE", "-m", "tarnel.runner.record_entrypoint", "--", "s.py", "--", "x"}},
      {{"python", "s.py"}, named,
       {own, "-m", "tarnel.runner.record_entrypoint", "--run-name", "nightly", "--project-root", "/work/app",
        "--project-description", "the agent", "--", "s.py"}},
  };
  for (const auto& c : cases) {
    // The resolver gives the same path for every name, so a child that starts with another word
    // shows that the agent's interpreter was kept. "python" and "python3.12" are replaced, while
    // "python3.12.1", a path, and the words of "uv run python" stay.
    EXPECT_EQ(build_record_command_line(c.agent, c.options, [&](const std::string&) { return own; }), c.child) << ::testing::PrintToString(c.agent);
  }
}

TEST(RecordCommandLine, RefusesCommandLinesItCannotRecord) {
  // "pythonista" shows that beginning with "python" is not enough to count as an interpreter. In
  // the last row "-u" and "--" are both consumed, which leaves nothing to run.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"node", "agent.js"}, "Use `tarnel record -- python <script.py>` or `tarnel record -- uv run python <script.py>`."},
      {{"pythonista", "x.py"}, "Use `tarnel record -- python <script.py>` or `tarnel record -- uv run python <script.py>`."},
      {{"python", "-m"}, "`python -m` requires a module name."},
      {{"python", "-c", "print(1)"},
       "`python -c` cannot be recorded: put the code in a script and use `tarnel record -- python <script.py>`."},
      {{"python", "-u", "--"}, "Missing Python script or module after `tarnel record -- python`."},
  };
  for (const auto& [words, message] : cases) {
    try {
      build_record_command_line(words, {}, [](const std::string&) { return std::string("py"); });
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(words);
    } catch (const RecordCommandLineError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// The agent's own options after its interpreter word stay with the agent.
TEST(RecordCommandLine, SeparatesTheAgentWordsFromRecordOptions) {
  // The first interpreter word decides the split: in the second row the "-u" before "python"
  // belongs to record, and the later "--run-name z" to the agent. An existing "--" is not doubled,
  // and without agent words nothing is added.
  const std::vector<std::pair<Words, Words>> cases = {
      {{"record", "python", "-u", "s.py"}, {"record", "--", "python", "-u", "s.py"}},
      {{"record", "--run-name", "n", "-u", "python", "s.py", "--run-name", "z"},
       {"record", "--run-name", "n", "-u", "--", "python", "s.py", "--run-name", "z"}},
      {{"record", "--timeout=3", "--", "python", "s.py"}, {"record", "--timeout=3", "--", "python", "s.py"}},
      {{"record", "-u"}, {"record", "-u"}},
  };
  // The pair is copied because the function edits its argument in place and the table is const.
  for (auto [args, expected] : cases) {
    separate_record_command_line(args);
    EXPECT_EQ(args, expected);
  }
}

}  // namespace
}  // namespace tarnel::cli
