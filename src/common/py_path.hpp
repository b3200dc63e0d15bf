#pragma once
// Path text handled as Python's os.path does on POSIX, so that the same input
// gives the same path in the tools and in the recording client.
#include <string>
#include <string_view>

namespace tarnel::py_path {

// os.path.expanduser: a leading "~" becomes $HOME (the password database's
// home when HOME is unset), "~name" that user's home; text without a leading
// "~", or naming an unknown user, is returned unchanged.
std::string expand_user(std::string_view path);

// os.path.normpath: collapses "//", "." and "a/.." lexically (".." never climbs
// above "/"), keeps exactly two leading slashes, "" becomes ".".
std::string normalize(std::string_view path);

// os.path.abspath: `path` joined to the current folder when relative, then
// normalised. Throws std::filesystem::filesystem_error when the current folder
// is gone.
std::string absolute(std::string_view path);

// True when `path` names an existing folder (symbolic links followed).
bool is_dir(const std::string& path);

}  // namespace tarnel::py_path
