/*
 * Makes a folder owner-only, at creation or afterwards, and reports no failure to the caller.
 */
#include "common/private_home.hpp"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::private_home {

void keep_private(const std::string& folder) {
  std::error_code ignored;
  const std::filesystem::path path(folder);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // Passing the mode here leaves no moment with wider access; an existing folder fails with EEXIST
  // and goes on to the checks.
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  // Owner bits stay as they are: 0755 becomes 0700, 0550 becomes 0500.
  if ((info.st_mode & 077) != 0) ::chmod(folder.c_str(), info.st_mode & 0700);
}

}  // namespace tarnel::private_home
