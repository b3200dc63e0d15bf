#pragma once
// The start-up lock: a file created exclusively by a launcher, so that of two
// launchers started at the same moment only one starts a server. The lock is
// stale when its process is gone or the file is older than 30 s.
#include <string>

namespace tarnel::server {

inline constexpr double kStartupLockFreshSeconds = 30.0;

// Takes the lock at `lock_path` (creating the home folder when missing): true
// when this process now holds it, false when a fresh lock of another launch
// stands. A stale lock is removed and taking is tried again; a stale lock that
// cannot be removed counts as held. The file is written owner-only. Throws
// std::system_error when the lock can be neither created nor found.
bool take_startup_lock(const std::string& lock_path, const std::string& executable_path);

// True when the lock file exists and is fresh; removes a stale one.
bool startup_lock_is_fresh(const std::string& lock_path);

// Removes the lock. A missing file is fine; returns the error text of any other
// failure (empty on success).
std::string remove_startup_lock(const std::string& lock_path);

// Whether a process with this id runs, asked without affecting it. An id of 0
// or below is never running; a refusal for lack of permission means running.
bool process_is_running(long long pid);

}  // namespace tarnel::server
