#include "cli/tarnel_cmd/python_interpreter.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include <unistd.h>

#include "common/assets.hpp"

namespace tarnel::cli {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> installation_venv_interpreter() {
  // The packaged data folder sits at the installation's (or checkout's) top level.
  const fs::path assets_dir = assets::asset_path("edit_io_exclude_patterns.json").parent_path();
  const fs::path candidate = assets_dir.parent_path() / ".venv" / "bin" / "python";
  if (is_executable_file(candidate)) return candidate.string();
  return std::nullopt;
}

std::optional<std::string> python3_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "python3";
    if (is_executable_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace

std::string tarnel_python_interpreter() {
  if (const char* chosen = std::getenv("TARNEL_PYTHON"); chosen != nullptr && *chosen != '\0') return chosen;
  if (auto venv = installation_venv_interpreter()) return *venv;
  if (auto found = python3_on_path()) return *found;
  return "python3";
}

}  // namespace tarnel::cli
