#include "common/assets.hpp"

#include <system_error>

namespace tarnel::assets {

namespace {

std::filesystem::path executable_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::filesystem::path asset_path(std::string_view name) {
  const std::filesystem::path source = std::filesystem::path(TARNEL_SOURCE_ASSETS_DIR) / name;
  const std::filesystem::path exe_dir = executable_dir();
  if (exe_dir.empty()) return source;
  for (const auto& candidate : {exe_dir / ".." / "share" / "tarnel" / "assets" / name, exe_dir / "assets" / name}) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.lexically_normal();
  }
  return source;
}

}  // namespace tarnel::assets
