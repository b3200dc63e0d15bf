#pragma once
// `tarnel` is not a Python program, so "the interpreter that runs tarnel" (the
// Python that replaces a bare `python` in `tarnel record -- python agent.py`)
// is chosen by a fixed rule, first match wins:
//   1. the TARNEL_PYTHON environment variable, when set and not empty;
//   2. .venv/bin/python of the installation: beside the packaged data folder;
//   3. python3 found on PATH;
//   4. otherwise the word "python3", left to the system to find.
// (`python_executable` of the configuration file is no rule: every server start
// writes its own binary there.)
#include <string>

namespace tarnel::cli {

inline constexpr const char* RECORD_INTERPRETER_RULE =
    "A bare `python` or `python3.X` as the first word is replaced by the Python that has the tarnel package: "
    "TARNEL_PYTHON when set, else .venv/bin/python of the Tarnel installation, else python3 on PATH.";

std::string tarnel_python_interpreter();

}  // namespace tarnel::cli
