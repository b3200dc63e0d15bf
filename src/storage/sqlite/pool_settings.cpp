/*
 * Turns environment variables and process constants into the options of the one shared pool. The
 * first call of the accessor builds the options, which parses the pool size, logs its warning and
 * resolves the extension path, and then creates the pool; later calls return that same pool.
 * Changes to the environment after that have no effect on it.
 */
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/constants.hpp"
#include "common/logging.hpp"
#include "common/py_repr.hpp"
#include "common/unicode.hpp"
#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite {

// The warning is returned, not logged, so parsing depends on its argument alone. Null gives 8
// without a warning, "abc" gives 8 with one, "0" gives 1 with one and "12" gives 12.
PoolSizeSetting parse_pool_size(const char* raw_value) {
  PoolSizeSetting setting;
  if (raw_value == nullptr) return setting;
  long long parsed = 0;
  if (!unicode::parse_strict_int(raw_value, parsed)) {
    setting.warning = "Invalid TARNEL_SQLITE_POOL_SIZE=" + text::py_repr(raw_value) + "; falling back to 8";
    return setting;
  }
  if (parsed < 1) {
    setting.size = 1;
    setting.warning = "Non-positive TARNEL_SQLITE_POOL_SIZE=" + text::py_repr(raw_value) + "; using 1 instead";
    return setting;
  }
  // The value is at least 1 here, so the conversion to an unsigned type cannot wrap. There is no
  // upper limit.
  setting.size = static_cast<std::size_t>(parsed);
  return setting;
}

std::string resolve_sqlite_vec_path() {
  // A variable that is set but empty counts as unset and falls through to the source tree's
  // library.
  if (const char* configured = std::getenv("TARNEL_SQLITE_VEC_PATH"); configured != nullptr && *configured != '\0') {
    if (!std::filesystem::path(configured).is_absolute()) {
      throw std::runtime_error(std::string("TARNEL_SQLITE_VEC_PATH must be an absolute path, not '") + configured +
                               "'");
    }
    return configured;
  }
  // bootstrap installs the pinned library beside the source tree's assets.
  const std::filesystem::path assets(TARNEL_SOURCE_ASSETS_DIR);
  // The library folder is a sibling of the assets folder: assets at /src/assets give
  // /src/.deps/lib/vec0.so.
  return (assets.parent_path() / ".deps" / "lib" / "vec0.so").string();
}

PoolOptions default_pool_options() {
  PoolOptions options;
  options.database_file = (std::filesystem::path(constants::constants().TARNEL_DB_PATH) / DATABASE_FILE_NAME).string();
  const PoolSizeSetting size = parse_pool_size(std::getenv("TARNEL_SQLITE_POOL_SIZE"));
  if (size.warning) logging::console_logger()->warn(*size.warning);
  options.pool_size = size.size;
  options.sqlite_vec_path = resolve_sqlite_vec_path();
  options.demo_seed = default_demo_seed_source();
  return options;
}

// C++ runs the initialization of a local static once, even when several threads arrive together.
// If building the options throws, nothing is stored and the next call tries again.
ConnectionPool& default_pool() {
  // Lives for the whole process: borrowers on other threads may still hold
  // handles while static destructors run.
  static ConnectionPool* pool = new ConnectionPool(default_pool_options());
  return *pool;
}

}  // namespace tarnel::storage::sqlite
