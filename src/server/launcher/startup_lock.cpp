/*
 * Lets one launch at a time go ahead, using a file the kernel creates for a single caller. The
 * taker writes its pid and the time into the file as JSON. A launch that finds the file there
 * judges it by that pid, then by its modification time, and removes it when stale before trying
 * again. No state is kept in memory, so any launch can judge or remove the lock from the file
 * alone.
 */
#include "server/launcher/startup_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json_text.hpp"

namespace tarnel::server {
namespace {

// Wall-clock time, because the result is subtracted from a file's modification time; a steady
// clock has another origin.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// write() may take fewer bytes than asked, so the rest is sent in further rounds. On failure errno
// still holds the cause for the caller.
bool write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// A missing, malformed or non-object file gives nullopt, so a lock seen before its content is
// written is judged by age alone.
std::optional<json::Value> read_lock_object(const std::string& lock_path) {
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  try {
    json::Value value = json::parse_tolerant(buffer.str());
    if (value.is_object()) return value;
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

}  // namespace

bool process_is_running(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;  // kill(0) and kill(-1) would address groups
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool startup_lock_is_fresh(const std::string& lock_path) {
  struct stat info {};
  if (::stat(lock_path.c_str(), &info) != 0) return false;
  if (const auto lock = read_lock_object(lock_path)) {
    const auto pid = lock->find("pid");
    if (pid != lock->end() && pid->is_number_integer() && !process_is_running(pid->get<long long>())) {
      ::unlink(lock_path.c_str());
      return false;
    }
  }
  // An age of exactly 30 s is still fresh, 30.5 s is stale. A modification time in the future
  // gives a negative age and counts as fresh.
  const double age = now_seconds() - (static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9);
  if (age <= kStartupLockFreshSeconds) return true;
  ::unlink(lock_path.c_str());
  return false;
}

bool take_startup_lock(const std::string& lock_path, const std::string& executable_path) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(lock_path).parent_path(), ignored);
  while (true) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      json::Value lock = json::Value::object();
      lock["pid"] = static_cast<long long>(::getpid());
      lock["created_at"] = now_seconds();
      lock["python_executable"] = executable_path;
      const bool ok = write_all(fd, json::dumps(lock));
      // Saved before close and unlink, which may overwrite errno.
      const int write_error = errno;
      ::close(fd);
      // A partly written lock is removed, as it would otherwise hold off other launches until it
      // aged out.
      if (!ok) {
        ::unlink(lock_path.c_str());
        throw std::system_error(write_error, std::generic_category(), "Could not write startup lock " + lock_path);
      }
      return true;
    }
    // Only an existing lock means another launch; anything else (no right to
    // write the home folder, a file where the folder should be) is this launch's failure.
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "Could not create startup lock " + lock_path);
    }
    if (startup_lock_is_fresh(lock_path)) return false;
    // The stale lock was removed; a lock that could not be removed still stands
    // and counts as held rather than being retried without end.
    if (::access(lock_path.c_str(), F_OK) == 0) return false;
  }
}

std::string remove_startup_lock(const std::string& lock_path) {
  if (::unlink(lock_path.c_str()) == 0 || errno == ENOENT) return {};
  return std::strerror(errno);
}

}  // namespace tarnel::server
