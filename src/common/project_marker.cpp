#include "common/project_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "common/constants.hpp"
#include "common/unicode.hpp"

namespace tarnel::project {
namespace fs = std::filesystem;

namespace {

fs::path marker_path(const fs::path& project_root) {
  return absolute_project_root(project_root) / constants::PROJECT_CONFIG_DIR / constants::PROJECT_ID_FILE;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A marker is never read or written through a symbolic link: a link in place
// of `.tarnel` or `.project_id` could otherwise show any file of the user (or
// /proc/self/environ) as a project id, or have that file overwritten.
constexpr std::size_t kMaxMarkerBytes = 4096;

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// `.tarnel` opened as a real folder; a link in its place is refused.
FileDescriptor open_marker_folder(const fs::path& config_dir, const fs::path& marker) {
  FileDescriptor fd(::open(config_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (is_link(config_dir)) throw_errno("project marker folder is a symbolic link", config_dir, ELOOP);
    throw_errno("cannot open project marker", marker, error);
  }
  return fd;
}

std::string read_marker(const fs::path& marker) {
  const FileDescriptor dir_fd = open_marker_folder(marker.parent_path(), marker);
  // O_NONBLOCK so that a FIFO in the marker's place cannot stall the reader.
  FileDescriptor fd(
      ::openat(dir_fd.get(), constants::PROJECT_ID_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) throw_errno("project marker is a symbolic link", marker, error);
    throw_errno("cannot open project marker", marker, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    throw_errno("cannot read project marker", marker, error);
  }
  if (!S_ISREG(info.st_mode)) {
    throw_errno("project marker is not a regular file", marker, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  std::string content;
  char buffer[kMaxMarkerBytes + 1];
  while (content.size() <= kMaxMarkerBytes) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - content.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw_errno("cannot read project marker", marker, error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (content.size() > kMaxMarkerBytes) {
    throw_errno("project marker is larger than 4096 bytes", marker, EFBIG);
  }
  if (!unicode::is_valid_utf8(content)) {
    throw_errno("project marker is not valid UTF-8", marker, EILSEQ);
  }
  return std::string(unicode::py_strip(content));
}

// `.tarnel` under the root, created when missing, opened as a real folder.
FileDescriptor open_or_create_marker_folder(const fs::path& config_dir, const fs::path& marker) {
  fs::create_directories(config_dir.parent_path());
  if (::mkdir(config_dir.c_str(), 0777) != 0 && errno != EEXIST) {
    const int error = errno;
    throw_errno("cannot create project marker folder", config_dir, error);
  }
  return open_marker_folder(config_dir, marker);
}

std::string temporary_marker_name() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(constants::PROJECT_ID_FILE) + "." + std::to_string(::getpid()) + "." + suffix + ".tmp";
}

void write_all(int fd, const std::string& content, const fs::path& marker) {
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw_errno("cannot write project marker", marker, error);
    }
    written += static_cast<std::size_t>(n);
  }
}

// Writes a temporary file next to the marker and renames it over the marker,
// so readers never see a half-written marker and a link is replaced, never
// followed. A marker that is a link is refused all the same.
void write_marker(int dir_fd, const fs::path& marker, const std::string& content) {
  struct stat info {};
  if (::fstatat(dir_fd, constants::PROJECT_ID_FILE, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    throw_errno("project marker is a symbolic link; not writing through it", marker, ELOOP);
  }
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temporary = temporary_marker_name();
    fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = errno;
    throw_errno("cannot write project marker", marker, error);
  }
  try {
    {
      const FileDescriptor owned(fd);
      write_all(owned.get(), content, marker);
    }
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, constants::PROJECT_ID_FILE) != 0) {
      const int error = errno;
      throw_errno("cannot write project marker", marker, error);
    }
  } catch (...) {
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    throw;
  }
}

bool same_folder(int folder_fd, const fs::path& other) {
  struct stat folder_stat {}, other_stat {};
  if (::stat(other.c_str(), &other_stat) != 0) return false;
  if (::fstat(folder_fd, &folder_stat) != 0) return false;
  return folder_stat.st_dev == other_stat.st_dev && folder_stat.st_ino == other_stat.st_ino;
}

// Removes `<location>/.tarnel/.project_id`, then `.tarnel` when it is left
// empty and is not the home data folder. Works on descriptors opened without
// following a linked `.tarnel`, so a link swapped in cannot redirect removal.
void remove_marker(const fs::path& location, const fs::path& home_data_dir) {
  FileDescriptor location_fd(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (location_fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return;
    throw_errno("cannot open project location", location, error);
  }
  const fs::path config_dir = location / constants::PROJECT_CONFIG_DIR;
  {
    FileDescriptor config_fd(::openat(location_fd.get(), constants::PROJECT_CONFIG_DIR,
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (config_fd.get() < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
      throw_errno("cannot open project marker folder", config_dir, error);
    }
    if (::unlinkat(config_fd.get(), constants::PROJECT_ID_FILE, 0) != 0) {
      const int error = errno;
      // A missing marker, or a folder in its place (not ours to remove), is no failure.
      if (error != ENOENT && error != EISDIR) {
        throw_errno("cannot remove project marker", config_dir / constants::PROJECT_ID_FILE, error);
      }
    }
    if (same_folder(config_fd.get(), home_data_dir)) return;
  }
  if (::unlinkat(location_fd.get(), constants::PROJECT_CONFIG_DIR, AT_REMOVEDIR) != 0) {
    const int error = errno;
    if (error != ENOTEMPTY && error != EEXIST && error != ENOENT && error != ENOTDIR) {
      throw_errno("cannot remove project marker folder", config_dir, error);
    }
  }
}

// Whether `folder` holds a marker that a read can accept: `.tarnel` a real
// folder, `.project_id` a regular file (neither a link) of at most 4 KiB. A
// folder that cannot be looked into (no permission) holds none, and the walk
// goes on upwards.
bool holds_marker(const fs::path& folder) {
  const fs::path config_dir = folder / constants::PROJECT_CONFIG_DIR;
  struct stat info {};
  if (::lstat(config_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (::lstat((config_dir / constants::PROJECT_ID_FILE).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  return info.st_size <= static_cast<off_t>(kMaxMarkerBytes);
}

}  // namespace

fs::path absolute_project_root(const fs::path& path) {
  fs::path result = fs::absolute(path).lexically_normal();
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

ProjectIdCache::ProjectIdCache(Clock clock) : clock_(std::move(clock)) {}

std::string ProjectIdCache::get_or_load(const std::string& key, const std::function<std::string()>& load) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second.expiry > now) {
    return it->second.project_id;
  }
  // Expired entries of other markers go too, so the map stays as small as the
  // set of markers read in the last few minutes.
  std::erase_if(entries_, [&](const auto& item) { return item.second.expiry <= now; });
  std::string project_id = load();
  entries_[key] = Entry{clock_() + kLifetime, project_id};
  return project_id;
}

void ProjectIdCache::put(const std::string& key, const std::string& project_id) {
  const auto expiry = clock_() + kLifetime;
  std::lock_guard lock(mutex_);
  entries_[key] = Entry{expiry, project_id};
}

void ProjectIdCache::drop(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

void ProjectIdCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ProjectIdCache& process_project_id_cache() {
  static auto* cache = new ProjectIdCache();
  return *cache;
}

std::optional<fs::path> find_project_root(const fs::path& start) {
  for (fs::path folder = absolute_project_root(start);; folder = folder.parent_path()) {
    if (holds_marker(folder)) return folder;
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

std::string read_project_id(const fs::path& project_root, ProjectIdCache& cache) {
  const fs::path marker = marker_path(project_root);
  return cache.get_or_load(marker.string(), [&] { return read_marker(marker); });
}

void write_project_id(const fs::path& project_root, const std::string& project_id, ProjectIdCache& cache) {
  const fs::path marker = marker_path(project_root);
  const FileDescriptor dir_fd = open_or_create_marker_folder(marker.parent_path(), marker);
  write_marker(dir_fd.get(), marker, project_id + "\n");
  cache.put(marker.string(), project_id);
}

void invalidate_project_id_cache(const std::optional<fs::path>& project_root, ProjectIdCache& cache) {
  if (project_root) {
    cache.drop(marker_path(*project_root).string());
  } else {
    cache.clear();
  }
}

void delete_project_configs(const std::vector<fs::path>& locations) {
  delete_project_configs(locations, constants::constants().TARNEL_HOME);
}

void delete_project_configs(const std::vector<fs::path>& locations, const fs::path& home_data_dir,
                            ProjectIdCache& cache) {
  for (const fs::path& location : locations) {
    try {
      remove_marker(absolute_project_root(location), home_data_dir);
    } catch (...) {
      invalidate_project_id_cache(location, cache);
      throw;
    }
    invalidate_project_id_cache(location, cache);
  }
}

}  // namespace tarnel::project
