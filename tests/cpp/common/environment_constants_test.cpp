#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/constants.hpp"
#include "support/fixtures.hpp"

namespace tarnel::constants {
namespace {

std::map<std::string, std::string>* g_env = nullptr;

const char* table_getenv(const char* name) {
  const auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

template <typename T>
json::Value optional_value(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value as_json(const Constants& c) {
  return {{"TARNEL_HOME", c.TARNEL_HOME},
          {"TARNEL_CONFIG", c.TARNEL_CONFIG},
          {"TARNEL_DB_PATH", c.TARNEL_DB_PATH},
          {"TARNEL_BLOB_DIR", c.TARNEL_BLOB_DIR},
          {"TARNEL_LOG_DIR", c.TARNEL_LOG_DIR},
          {"MAIN_SERVER_LOG", c.MAIN_SERVER_LOG},
          {"INFERENCE_SERVER_LOG", c.INFERENCE_SERVER_LOG},
          {"PRIORS_SERVER_LOG", c.PRIORS_SERVER_LOG},
          {"MAIN_SERVER_STARTUP_LOCK", c.MAIN_SERVER_STARTUP_LOCK},
          {"INFERENCE_SERVER_PID", c.INFERENCE_SERVER_PID},
          {"HOST", c.HOST},
          {"PORT", c.PORT},
          {"INFERENCE_PORT", c.INFERENCE_PORT},
          {"LOCAL_TARNEL_BACKEND_URL", c.LOCAL_TARNEL_BACKEND_URL},
          {"PRIORS_SERVER_URL", c.PRIORS_SERVER_URL},
          {"TARNEL_DB_BACKEND", c.TARNEL_DB_BACKEND},
          {"TARNEL_MONGODB_URI", c.TARNEL_MONGODB_URI},
          {"TARNEL_MONGODB_DB", c.TARNEL_MONGODB_DB},
          {"TARNEL_PG_DSN", c.TARNEL_PG_DSN},
          {"TARNEL_PALANTIR_HOST", optional_value(c.TARNEL_PALANTIR_HOST)},
          {"TARNEL_PALANTIR_ONTOLOGY_API_NAME", optional_value(c.TARNEL_PALANTIR_ONTOLOGY_API_NAME)},
          {"TARNEL_PALANTIR_BRANCH", c.TARNEL_PALANTIR_BRANCH},
          {"TARNEL_PALANTIR_TOKEN", optional_value(c.TARNEL_PALANTIR_TOKEN)},
          {"TARNEL_PALANTIR_MANIFEST_PATH", optional_value(c.TARNEL_PALANTIR_MANIFEST_PATH)},
          {"TARNEL_PALANTIR_LIVE_PROBE", c.TARNEL_PALANTIR_LIVE_PROBE},
          {"TARNEL_MONGODB_VECTOR_DIMENSIONS", optional_value(c.TARNEL_MONGODB_VECTOR_DIMENSIONS)},
          {"TARNEL_PG_POOL_SIZE", c.TARNEL_PG_POOL_SIZE},
          {"TARNEL_PG_VECTOR_DIMENSIONS", c.TARNEL_PG_VECTOR_DIMENSIONS},
          {"TARNEL_PALANTIR_VECTOR_DIMENSIONS", c.TARNEL_PALANTIR_VECTOR_DIMENSIONS}};
}

// The C++ processes read the environment exactly as the recording client does.
TEST(EnvironmentConstants, AgreeWithTheSharedTable) {
  const json::Value table = testing::load_fixture("environment_constants.json");
  for (const auto& row : table["cases"]) {
    SCOPED_TRACE(row["why"].get<std::string>());
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : row["env"].items()) env[name] = value.get<std::string>();
    g_env = &env;
    if (row.contains("error_variable")) {
      try {
        load_constants(table_getenv, table["home"].get<std::string>());
        ADD_FAILURE() << "loaded without an error";
      } catch (const ConstantsError& e) {
        const std::string expected =
            "Invalid integer in environment variable " + row["error_variable"].get<std::string>();
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      }
      continue;
    }
    const json::Value loaded = as_json(load_constants(table_getenv, table["home"].get<std::string>()));
    for (const auto& [name, expected] : row["expected"].items()) EXPECT_EQ(loaded[name], expected) << name;
  }
}

}  // namespace
}  // namespace tarnel::constants
