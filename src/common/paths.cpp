/*
 * Turns path text into expanded, normalised or link-free forms. normalize works on the text alone,
 * while real_path asks the file system about each component. They therefore differ on "..":
 * normalize cancels the name before it, whereas real_path steps up from wherever a link has led.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

namespace tarnel::paths {
namespace {

// Home folder of `user`, or of the current account when `user` is empty.
bool account_home(const std::string& user, std::string& home) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                              : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return false;
  // pw_dir points into the local buffer, so the text is copied out before the buffer is freed.
  home = found->pw_dir;
  return true;
}

// Limits the links followed in one whole walk, so a long chain without a loop also fails at the
// 41st link.
constexpr int kMaxLinks = 40;

}  // namespace

std::string expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = path.find('/', 1);
  const std::size_t name_end = slash == std::string_view::npos ? path.size() : slash;
  const std::string user(path.substr(1, name_end - 1));
  std::string home;
  if (const char* env_home = std::getenv("HOME"); user.empty() && env_home != nullptr) {
    home = env_home;
  } else if (!account_home(user, home)) {
    return std::string(path);
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string expanded = home + std::string(path.substr(name_end));
  // With HOME set to "/", trimming leaves an empty home: "~/x" gives "/x", and "~" alone comes out
  // empty and must become "/".
  return expanded.empty() ? "/" : expanded;
}

std::filesystem::path real_path(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path absolute = fs::absolute(path);
  std::deque<fs::path> pending(std::next(absolute.begin()), absolute.end());
  fs::path result = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    const fs::path next = result / part;
    std::error_code ec;
    // A component that does not exist is not a link either, and passing ec keeps the failed lookup
    // from throwing.
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      result = next;
      continue;
    }
    if (++links > kMaxLinks) {
      throw fs::filesystem_error("cannot resolve symbolic links", next,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    // Here result still names the folder that holds the link, so a relative target continues from
    // there. Its parts go ahead of the remaining ones: for "/a/l/x" with l pointing to "../b",
    // pending becomes "..", "b", "x" and the result is "/b/x".
    const fs::path target = fs::read_symlink(next);
    if (target.is_absolute()) result = target.root_path();
    const fs::path relative = target.relative_path();
    pending.insert(pending.begin(), relative.begin(), relative.end());
  }
  return result;
}

std::string normalize(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  std::size_t initial_slashes = path.front() == '/' ? 1 : 0;
  if (initial_slashes == 1 && path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
    initial_slashes = 2;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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
    // A ".." stays only in a relative path with nothing left to cancel: "a/../../b" gives "../b",
    // while "/../b" gives "/b".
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

}  // namespace tarnel::paths
