#include "storage/sqlite/demo_seed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/assets.hpp"
#include "common/constants.hpp"
#include "common/json_text.hpp"
#include "storage/sqlite/connection.hpp"

namespace tarnel::storage::sqlite {
namespace {

namespace fs = std::filesystem;

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// The root as it appears inside a JSON string: escaped, without the quotes.
std::string json_escaped(const std::string& text) {
  const std::string quoted = json::dumps(json::Value(text));
  return quoted.substr(1, quoted.size() - 2);
}

void rewrite_copy(const std::string& file, const std::string& demo_root) {
  Connection connection = Connection::open(file, std::chrono::milliseconds(30000));
  connection.query_all("PRAGMA journal_mode=DELETE");
  connection.execute("UPDATE users SET user_id = ?, full_name = ?, email = ''",
                     {LOCAL_DEPLOYMENT_USER_ID, LOCAL_DEPLOYMENT_NAME});
  connection.execute("UPDATE user_project_locations SET user_id = ?", {LOCAL_DEPLOYMENT_USER_ID});
  connection.execute("UPDATE runs SET user_id = ? WHERE user_id IS NOT NULL", {LOCAL_DEPLOYMENT_USER_ID});
  const std::string escaped_root = json_escaped(demo_root);
  for (const auto& location : TEXT_LOCATION_COLUMNS) {
    const std::string column(location.column);
    // instr() and replace() match exactly, letter case included.
    connection.execute("UPDATE " + std::string(location.table) + " SET " + column + " = replace(" + column +
                           ", ?1, ?2) WHERE instr(" + column + ", ?1) > 0",
                       {DEFAULT_SEED_PROJECT_LOCATION, location.holds_json ? escaped_root : demo_root});
  }
  connection.execute("UPDATE user_project_locations SET project_location = ? WHERE user_id = ? AND project_id = ?",
                     {demo_root, LOCAL_DEPLOYMENT_USER_ID, DEFAULT_SEED_PROJECT_ID});
  connection.commit();
}

// Moves `from` to `to` unless `to` exists; false when it does.
bool publish_without_replacing(const fs::path& from, const fs::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw std::system_error(errno, std::generic_category(), "Cannot move the demo database into place at " + to.string());
  }
  // The file system cannot rename without replacing: a hard link never replaces.
  if (link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(), "Cannot move the demo database into place at " + to.string());
}

class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;  // a missing file is the normal case
    fs::remove(path_, ignored);
    fs::remove(path_.string() + "-journal", ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// Holds an exclusive lock on the database's folder while it lives, so that no
// other process publishes a copy between this one's check and its own publishing.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + folder.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "Cannot lock " + folder.string());
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string default_demo_project_root() {
  const fs::path home = fs::path(constants::constants().TARNEL_HOME).parent_path();
  return (home / DEFAULT_SEED_PROJECT_DIR_NAME).string();
}

DemoSeedSource default_demo_seed_source() {
  return DemoSeedSource{assets::asset_path(DEFAULT_SEED_DB_RESOURCE).string(),
                        default_demo_project_root()};
}

bool ensure_default_sqlite_seed(const std::string& database_file, const DemoSeedSource& source) {
  if (env_is_one("TARNEL_DISABLE_DEFAULT_DB_SEED") || env_is_one("_TARNEL_TESTING")) return false;
  const fs::path target(database_file);
  if (fs::exists(target)) return false;
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  if (!fs::is_regular_file(source.packaged_database)) {
    throw std::runtime_error("Packaged SQLite seed DB not found: " + source.packaged_database);
  }
  const fs::path temporary = database_file + ".seed-" + std::to_string(getpid()) + ".tmp";
  RemoveOnExit cleanup(temporary);
  fs::copy_file(source.packaged_database, temporary, fs::copy_options::overwrite_existing);
  fs::last_write_time(temporary, fs::last_write_time(source.packaged_database));
  fs::permissions(temporary, fs::status(source.packaged_database).permissions() | fs::perms::owner_write);
  rewrite_copy(temporary.string(), source.demo_project_root);
  const FolderLock lock(fs::absolute(target).parent_path());
  if (fs::exists(target)) return false;
  // A journal left by the deleted database would be replayed into the copy:
  // its changes would come back, or, from another database, wipe the demo.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(database_file + suffix);
  return publish_without_replacing(temporary, target);
}

}  // namespace tarnel::storage::sqlite
