#pragma once
// File-system paths as the Python side spells them: "~" expansion
// (os.path.expanduser) and symbolic-link resolution of a path that may not
// exist yet (os.path.realpath).
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnel::paths {

// "~" and "~/rest" become HOME (or the account's home when HOME is unset) plus
// the rest; "~name/rest" uses that user's home. Any other path, or an unknown
// user, is returned unchanged.
std::string expand_user(std::string_view path);

// The absolute form of `path` with every symbolic link that exists resolved,
// "." and ".." removed; components that do not exist yet are kept as written.
// Throws std::filesystem::filesystem_error on a link loop or an unreadable link.
std::filesystem::path real_path(const std::filesystem::path& path);

}  // namespace tarnel::paths
