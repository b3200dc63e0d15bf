/*
 * Rewrites path text by string rules, with lookups for the home directory and the current folder.
 * absolute prefixes relative text with the current folder and passes the result through normalize,
 * which never touches the disk. A leading "~" is handled by expand_user alone, so callers that
 * accept it must expand before making a path absolute.
 */
#include "common/py_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::py_path {
namespace {

std::string home_of(const struct passwd* entry) { return entry != nullptr && entry->pw_dir ? entry->pw_dir : ""; }

// The password-database entry of a user, or nullopt when there is none.
std::optional<std::string> user_home(const char* name) {
  // The strings in the entry point into this buffer, so the home directory is copied out before
  // the function returns.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  const int error = name == nullptr ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result)
                                    : getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result);
  // An unknown user gives error 0 with a null result, so both are tested.
  if (error != 0 || result == nullptr) {
    return std::nullopt;
  }
  return home_of(result);
}

}  // namespace

std::string expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') {
    return std::string(path);
  }
  std::size_t end = path.find('/', 1);
  if (end == std::string_view::npos) {
    end = path.size();
  }
  std::optional<std::string> home;
  if (end == 1) {
    // A HOME that is set but empty still counts as set: "~/x" then becomes "/x".
    if (const char* variable = std::getenv("HOME")) {
      home = variable;
    } else {
      home = user_home(nullptr);
    }
  } else {
    home = user_home(std::string(path.substr(1, end - 1)).c_str());
  }
  if (!home) {
    return std::string(path);
  }
  // Without this, a HOME of "/" would turn "~/x" into "//x". It can leave the home empty, which is
  // why a bare "~" ends as "/" below.
  while (!home->empty() && home->back() == '/') {
    home->pop_back();
  }
  std::string expanded = *home + std::string(path.substr(end));
  return expanded.empty() ? "/" : expanded;
}

std::string normalize(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  std::size_t initial_slashes = path.front() == '/' ? 1 : 0;
  // Exactly two slashes are kept, while three or more count as one: "//a" stays, "///a" becomes
  // "/a".
  if (initial_slashes == 1 && path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
    initial_slashes = 2;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // When no slash is left, start moves to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    // A ".." is kept where nothing can be removed from a relative path, so "../../a" stays.
    // Otherwise it drops the part before it, as in "a/../b" giving "b", and at the root it
    // vanishes, so "/../a" gives "/a".
    if (part != ".." || (initial_slashes == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial_slashes, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return normalize(path);
  }
  return normalize(std::filesystem::current_path().string() + "/" + std::string(path));
}

bool is_dir(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tarnel::py_path
