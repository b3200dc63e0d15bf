/*
 * Builds the table of paths, addresses and storage settings from a home folder and an environment
 * lookup. load_constants takes the lookup as a function pointer and reads variables through it
 * alone; constants() passes in process_getenv and the result of home_directory, then keeps the
 * table. Later values build on earlier ones, paths on TARNEL_HOME and URLs on HOST and PORT, so
 * the order of those assignments matters.
 */
#include "common/constants.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "common/unicode.hpp"

namespace tarnel::constants {
namespace {

std::string join(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

// An empty HOME counts as unset and falls through to the passwd entry of the real user id.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  throw ConstantsError("Cannot find the home directory: HOME is not set and the user has no passwd entry.");
}

std::optional<std::string> text(const char* (*getenv)(const char*), const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The fallback serves only an unset variable; a value that does not parse throws instead of
// quietly giving the default.
long long integer(const char* (*getenv)(const char*), const char* name, long long fallback) {
  const char* value = getenv(name);
  if (value == nullptr) return fallback;
  long long parsed = 0;
  if (!unicode::parse_strict_int(value, parsed)) {
    throw ConstantsError(std::string("Invalid integer in environment variable ") + name + ": '" + value + "'");
  }
  return parsed;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Four words count, in either case: "Yes" and "TRUE" are true, while an unset variable, "2" or "y"
// is false.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string lowered = unicode::py_lower(*value);
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

// std::getenv returns char*, so its address does not fit the lookup type, which returns const
// char*; this wrapper does.
const char* process_getenv(const char* name) { return std::getenv(name); }

}  // namespace

std::string http_base_url(const std::string& host, long long port) {
  // An IPv6 literal needs brackets to form a URL.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Constants load_constants(const char* (*getenv)(const char*), const std::string& home) {
  Constants c;
  c.TARNEL_HOME = join(home, ".tarnel");
  c.TARNEL_CONFIG = join(c.TARNEL_HOME, "config.yaml");
  c.TARNEL_DB_PATH = join(c.TARNEL_HOME, "db");
  c.TARNEL_BLOB_DIR = join(c.TARNEL_HOME, "blobs");
  c.TARNEL_LOG_DIR = join(c.TARNEL_HOME, "logs");
  c.MAIN_SERVER_LOG = join(c.TARNEL_LOG_DIR, "main_server.log");
  c.INFERENCE_SERVER_LOG = join(c.TARNEL_LOG_DIR, "inference_server.log");
  c.PRIORS_SERVER_LOG = join(c.TARNEL_LOG_DIR, "priors_server.log");
  c.MAIN_SERVER_STARTUP_LOCK = join(c.TARNEL_HOME, "server.starting.lock");
  c.INFERENCE_SERVER_PID = join(c.TARNEL_HOME, "inference_server.pid");

  c.HOST = text(getenv, "HOST").value_or("127.0.0.1");
  c.PORT = integer(getenv, "PYTHON_PORT", 5959);
  // No range check here (a bad port fails where it is used), but no overflow either.
  if (__builtin_add_overflow(c.PORT, 2, &c.INFERENCE_PORT)) c.INFERENCE_PORT = std::numeric_limits<long long>::max();
  c.LOCAL_TARNEL_BACKEND_URL = http_base_url(c.HOST, c.PORT);
  c.PRIORS_SERVER_URL = strip_trailing_slashes(text(getenv, "PRIORS_SERVER_URL").value_or(c.LOCAL_TARNEL_BACKEND_URL));

  c.TARNEL_DB_BACKEND = text(getenv, "TARNEL_DB_BACKEND").value_or("sqlite");
  c.TARNEL_MONGODB_URI = text(getenv, "TARNEL_MONGODB_URI").value_or(DEFAULT_MONGODB_URI);
  c.TARNEL_MONGODB_DB = text(getenv, "TARNEL_MONGODB_DB").value_or("tarnel");
  c.TARNEL_PG_DSN = text(getenv, "TARNEL_PG_DSN").value_or(DEFAULT_PG_DSN);
  c.TARNEL_PALANTIR_HOST = text(getenv, "TARNEL_PALANTIR_HOST");
  c.TARNEL_PALANTIR_ONTOLOGY_API_NAME = text(getenv, "TARNEL_PALANTIR_ONTOLOGY_API_NAME");
  c.TARNEL_PALANTIR_BRANCH = text(getenv, "TARNEL_PALANTIR_BRANCH").value_or("main");
  c.TARNEL_PALANTIR_TOKEN = text(getenv, "TARNEL_PALANTIR_TOKEN");
  c.TARNEL_PALANTIR_MANIFEST_PATH = text(getenv, "TARNEL_PALANTIR_MANIFEST_PATH");
  c.TARNEL_PALANTIR_LIVE_PROBE = truthy(text(getenv, "TARNEL_PALANTIR_LIVE_PROBE"));
  // Tested first because an unset variable must leave the member at nullopt, which integer()
  // cannot express; its fallback of 0 goes unused.
  if (getenv("TARNEL_MONGODB_VECTOR_DIMENSIONS") != nullptr) {
    c.TARNEL_MONGODB_VECTOR_DIMENSIONS = integer(getenv, "TARNEL_MONGODB_VECTOR_DIMENSIONS", 0);
  }
  c.TARNEL_PG_POOL_SIZE = integer(getenv, "TARNEL_PG_POOL_SIZE", 8);
  c.TARNEL_PG_VECTOR_DIMENSIONS = integer(getenv, "TARNEL_PG_VECTOR_DIMENSIONS", 3072);
  c.TARNEL_PALANTIR_VECTOR_DIMENSIONS = integer(getenv, "TARNEL_PALANTIR_VECTOR_DIMENSIONS", 1536);
  return c;
}

const Constants& constants() {
  // C++ initialises a local static once, even when several threads call together. If loading
  // throws, it stays uninitialised and the next call tries again.
  static const Constants loaded = load_constants(process_getenv, home_directory());
  return loaded;
}

}  // namespace tarnel::constants
