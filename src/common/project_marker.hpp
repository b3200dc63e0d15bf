#pragma once
// The project marker: `.tarnel/.project_id` in a project's root folder holds
// the id of the stored project that the folder tree belongs to (the id and one
// newline, UTF-8; surrounding white space is ignored on reading).
//
// Reads go through a process-wide cache (300 s on a monotonic clock), so a
// marker that another process rewrites is seen here only once its entry
// expires, unless this process wrote or removed it. All functions are safe to
// call from several threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel::project {

// Marker path -> (expiry, project id) under one lock. The lock is held across
// the file read of a miss, so concurrent readers wait for each other.
class ProjectIdCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{300};

  explicit ProjectIdCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The cached id of `key` while it has not expired; otherwise the result of
  // `load` (called under the lock), cached for kLifetime. Nothing is cached
  // when `load` throws.
  std::string get_or_load(const std::string& key, const std::function<std::string()>& load);
  void put(const std::string& key, const std::string& project_id);
  void drop(const std::string& key);
  void clear();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point expiry;
    std::string project_id;
  };
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The cache every marker function uses unless given another; never destroyed.
ProjectIdCache& process_project_id_cache();

// The absolute form of a path as the marker functions use it (and as Python's
// os.path.abspath gives it): "." and ".." resolved lexically, no trailing separator.
std::filesystem::path absolute_project_root(const std::filesystem::path& path);

// The nearest folder, from the absolute form of `start` up through its
// parents, that holds the marker: `.tarnel` a real folder and `.project_id` a
// regular file of at most 4 KiB, neither of them a symbolic link. A folder that
// cannot be looked into holds none. nullopt when there is none up to the
// file-system root.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// The trimmed project id of the marker under `project_root`. Throws
// std::filesystem::filesystem_error when the marker is missing, unreadable,
// not UTF-8, larger than 4 KiB, not a regular file, or when it or `.tarnel` is
// a symbolic link (never followed); nothing is cached then.
std::string read_project_id(const std::filesystem::path& project_root,
                            ProjectIdCache& cache = process_project_id_cache());

// Writes the marker (creating `.tarnel` and missing parents) and caches the id.
// The id goes to a temporary file in `.tarnel` that is renamed over the
// marker, so readers see the old or the new marker, never a partial one.
// Refuses (ELOOP) when `.tarnel` or the marker is a symbolic link: nothing is
// written through a link. Throws std::filesystem::filesystem_error; the cache
// is then left as it was.
void write_project_id(const std::filesystem::path& project_root, const std::string& project_id,
                      ProjectIdCache& cache = process_project_id_cache());

// Drops the cached id of one root, or every cached id for nullopt.
void invalidate_project_id_cache(const std::optional<std::filesystem::path>& project_root = std::nullopt,
                                 ProjectIdCache& cache = process_project_id_cache());

// Removes the marker of each location: the marker file, then its `.tarnel`
// folder only when that is left empty and is not `home_data_dir` (by default
// the home data folder, which holds the store). Symbolic links are never
// followed: a `.tarnel` that is a link is left alone. A location without a
// marker fails nothing; each location's cached id is dropped. The first
// failure throws std::filesystem::filesystem_error and the later locations
// are left untouched.
void delete_project_configs(const std::vector<std::filesystem::path>& locations);
void delete_project_configs(const std::vector<std::filesystem::path>& locations,
                            const std::filesystem::path& home_data_dir,
                            ProjectIdCache& cache = process_project_id_cache());

}  // namespace tarnel::project
