#pragma once
// Packaged data files (the repository's assets/ folder): one copy, installed
// next to the binaries and read from the source tree when running from a build
// folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnel::assets {

// Path of the packaged data file `file_name`. Looks, in order, in "assets" beside
// the running executable, in "../share/tarnel/assets" beside it, and in the
// source tree's assets folder. When none holds the file, returns the source-tree
// path so that the caller's error names a concrete place.
std::filesystem::path asset_path(std::string_view file_name);

// Whole contents of the packaged data file `file_name`. Throws std::runtime_error
// naming the path when the file cannot be read.
std::string read_asset_text(std::string_view file_name);

}  // namespace tarnel::assets
