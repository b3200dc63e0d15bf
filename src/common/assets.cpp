/*
 * Resolves a data file's name to a path and loads the file whole. read_asset_text takes its path
 * from asset_path, which starts from the folder that executable_dir reports.
 */
#include "common/assets.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tarnel::assets {
namespace {

// /proc/self/exe is Linux's link to the running binary. When it cannot be read, the empty result
// makes asset_path skip both installed locations.
std::filesystem::path executable_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::filesystem::path asset_path(std::string_view file_name) {
  const std::filesystem::path name{std::string(file_name)};
  const auto exe_dir = executable_dir();
  if (!exe_dir.empty()) {
    for (const auto& candidate : {exe_dir / "assets" / name, exe_dir / ".." / "share" / "tarnel" / "assets" / name}) {
      std::error_code error;
      // With the error_code overload a failed check counts as not found, so the search goes on.
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::filesystem::path(TARNEL_SOURCE_ASSETS_DIR) / name;
}

std::string read_asset_text(std::string_view file_name) {
  const auto path = asset_path(file_name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read packaged data file " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read packaged data file " + path.string());
  return buffer.str();
}

}  // namespace tarnel::assets
