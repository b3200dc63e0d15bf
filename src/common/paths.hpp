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

// os.path.normpath: collapses "//", "." and "a/.." lexically (".." never climbs
// above "/"), keeps exactly two leading slashes, "" becomes ".".
std::string normalize(std::string_view path);

// os.path.abspath: `path` joined to the current folder when relative, then
// normalised. Throws std::filesystem::filesystem_error when the current folder
// is gone.
std::string absolute(std::string_view path);

// True when `path` names an existing folder (symbolic links followed).
bool is_dir(const std::string& path);

}  // namespace tarnel::paths
