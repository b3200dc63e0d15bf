#include "common/project_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string read_marker(const fs::path& marker) {
  FileDescriptor fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    throw_errno("cannot open project marker", marker, error);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw_errno("cannot read project marker", marker, error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!unicode::is_valid_utf8(content)) {
    throw_errno("project marker is not valid UTF-8", marker, EILSEQ);
  }
  return std::string(unicode::py_strip(content));
}

void write_marker(const fs::path& marker, const std::string& content) {
  FileDescriptor fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    const int error = errno;
    throw_errno("cannot write project marker", marker, error);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw_errno("cannot write project marker", marker, error);
    }
    written += static_cast<std::size_t>(n);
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
    std::error_code ignored;
    if (fs::is_regular_file(folder / constants::PROJECT_CONFIG_DIR / constants::PROJECT_ID_FILE, ignored)) {
      return folder;
    }
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

std::string read_project_id(const fs::path& project_root, ProjectIdCache& cache) {
  const fs::path marker = marker_path(project_root);
  return cache.get_or_load(marker.string(), [&] { return read_marker(marker); });
}

void write_project_id(const fs::path& project_root, const std::string& project_id, ProjectIdCache& cache) {
  const fs::path marker = marker_path(project_root);
  fs::create_directories(marker.parent_path());
  write_marker(marker, project_id + "\n");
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
