#pragma once
// Runs a snippet with the repository's Python (the .venv beside the sources),
// for tests that check what the Python side reads from our files and stores.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tarnel::testing {

inline std::filesystem::path python_executable() {
  return std::filesystem::path(TARNEL_FIXTURES_DIR).parent_path().parent_path() / ".venv" / "bin" / "python";
}

struct PythonResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs `code` as a script with `arguments` (sys.argv[1:]). The arguments are
// passed single-quoted to the shell and must not contain a single quote.
inline PythonResult run_python(const std::string& code, const std::vector<std::string>& arguments = {}) {
  const std::filesystem::path script =
      std::filesystem::temp_directory_path() / ("tarnel-test-" + std::to_string(::getpid()) + ".py");
  {
    std::ofstream out(script);
    out << code;
  }
  std::string command = "'" + python_executable().string() + "' '" + script.string() + "'";
  for (const std::string& argument : arguments) {
    if (argument.find('\'') != std::string::npos) throw std::invalid_argument("quote in python argument");
    command += " '" + argument + "'";
  }
  command += " 2>&1";
  PythonResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python");
  std::array<char, 4096> buffer{};
  std::size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), count);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(script);
  return result;
}

}  // namespace tarnel::testing
