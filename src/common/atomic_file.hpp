#pragma once
// Whole-file writes that a reader never sees half done, and a lock file that
// serialises read-modify-write cycles across processes.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tarnel::atomic_file {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Replaces `path` with `content`: writes a temporary file in the same folder
// with permissions `mode` (owner-only by default), flushes it to disk and
// renames it over `path`. On failure the old file is untouched, the temporary
// file is removed and FileError names the path and the system error. The
// folder must exist.
void write(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// An exclusive advisory lock (flock) on `path`, created owner-only when
// missing, held until destruction. Blocks until the lock is free. The lock file
// itself is never removed, so that every process locks the same file. Not
// re-entrant: a second ExclusiveLock on the same path in the same process
// waits forever.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& path);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tarnel::atomic_file
