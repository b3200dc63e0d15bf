/*
 * Replaces files whole and takes advisory locks, both on plain system calls. write fills a
 * temporary file through write_all and renames it over the target only once the content is
 * complete. Calls whose failure must stop the work end in fail, which turns an errno value into a
 * FileError.
 */
#include "common/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::atomic_file {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw FileError(what + " " + path.string() + ": " + std::strerror(error));
}

void write_all(int fd, std::string_view content, const std::filesystem::path& temp_path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("Could not write", temp_path, errno);
    }
    // One call may take fewer bytes than offered, so the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // The temporary file must share the target's folder because rename cannot cross file systems. A
  // bare name such as a.txt has no parent, hence ".".
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    fail("Could not create a temporary file for", path, errno);
  }
  const std::filesystem::path temp_path(pattern);
  bool open = true;
  try {
    if (::fchmod(fd, mode) != 0) {
      fail("Could not set permissions of", temp_path, errno);
    }
    write_all(fd, content, temp_path);
    // Flushed before the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(fd) != 0) {
      fail("Could not flush", temp_path, errno);
    }
    // Cleared before close, since Linux frees the descriptor even when close fails and the handler
    // must not close it twice.
    open = false;
    if (::close(fd) != 0) {
      fail("Could not close", temp_path, errno);
    }
  } catch (...) {
    if (open) {
      ::close(fd);
    }
    ::unlink(temp_path.c_str());
    throw;
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temp_path.c_str());
    fail("Could not replace", path, error);
  }
  // Make the rename itself durable; a failure here leaves a correct file.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    fail("Could not open lock file", path, errno);
  }
  // A signal can interrupt the wait, which then starts again. The destructor does not run when the
  // constructor throws, so the failure path closes the descriptor itself.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd_);
      fail("Could not lock", path, error);
    }
  }
}

ExclusiveLock::~ExclusiveLock() {
  // Closing the descriptor releases the lock.
  ::close(fd_);
}

}  // namespace tarnel::atomic_file
