#pragma once
// `tarnel` is not a Python program, so "the interpreter that runs tarnel" (the
// Python that replaces a bare `python` in `tarnel record -- python agent.py`)
// is chosen by a fixed rule, first match wins:
//   1. the TARNEL_PYTHON environment variable, when set and not empty;
//   2. the Python the user named, as found on PATH, when it can load the
//      recorder (an activated virtual environment with the tarnel package:
//      the agent keeps its own libraries);
//   3. .venv/bin/python of the installation: beside the packaged data folder;
//   4. python3 found on PATH;
//   5. otherwise the word "python3", left to the system to find.
// (`python_executable` of the configuration file is no rule: every server start
// writes its own binary there.)
#include <string>
#include <vector>

namespace tarnel::cli {

inline constexpr const char* RECORD_INTERPRETER_RULE =
    "A bare `python` or `python3.X` as the first word is replaced by the Python that has the tarnel package: "
    "TARNEL_PYTHON when set, else that Python on PATH when it has the package, else .venv/bin/python of the "
    "Tarnel installation, else python3 on PATH.";

// The interpreter for the bare Python name `named`; `env` is the environment the
// agent will run with (the probe of rule 2 runs with it).
std::string tarnel_python_interpreter(const std::string& named, const std::vector<std::string>& env);

// Whether `interpreter` (a path, or a name looked up on PATH) can load the
// recorder's entry point, asked of the interpreter itself; false when it cannot
// be started or does not answer within 10 s.
bool can_load_recorder(const std::string& interpreter, const std::vector<std::string>& env);

}  // namespace tarnel::cli
