#pragma once
// Packaged data files (the repository's assets/ folder, one copy for the C++
// binaries and the Python client).
#include <filesystem>
#include <string_view>

namespace tarnel::assets {

// Where the packaged file `name` is: beside the running executable when
// installed (<exe dir>/../share/tarnel/assets, then <exe dir>/assets), else the
// source tree's assets/ folder (binaries run from the build folder). When none
// holds the file, the source-tree path, so that the caller's error names it.
std::filesystem::path asset_path(std::string_view name);

}  // namespace tarnel::assets
