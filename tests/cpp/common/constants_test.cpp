/*
 * Runs load_constants on small hand-written environments and on a JSON table of cases, then checks
 * the annotation priority ranks. The loading tests go through load, which publishes its map in a
 * file-level pointer that fake_getenv reads, so they need not alter the process's own variables.
 * For the table, as_json turns the loaded struct into an object keyed by constant name, so
 * expected values can be compared by name.
 */
#include "common/constants.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "common/annotation_vocabulary.hpp"
#include "support/fixtures.hpp"

namespace tarnel::constants {
namespace {

// Carries the map to fake_getenv, whose only parameter is the variable name. It is null before the
// first load and refers to an ended parameter afterwards, so read it only while load is running.
std::map<std::string, std::string>* g_env = nullptr;

// Follows getenv: null for an absent name, a pointer to "" for a variable set to empty text. The
// tests depend on that difference. The text belongs to the map entry.
const char* fake_getenv(const char* name) {
  const auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

// Taking the map by value keeps it alive for the whole load_constants call, and with it each
// pointer that fake_getenv returned.
Constants load(std::map<std::string, std::string> env) {
  g_env = &env;
  return load_constants(fake_getenv, "/home/u");
}

TEST(Constants, DefaultsWithoutEnvironment) {
  const Constants c = load({});
  EXPECT_EQ(c.TARNEL_HOME, "/home/u/.tarnel");
  EXPECT_EQ(c.MAIN_SERVER_LOG, "/home/u/.tarnel/logs/main_server.log");
  EXPECT_EQ(c.TARNEL_CONFIG, "/home/u/.tarnel/config.yaml");
  EXPECT_EQ(c.PORT, 5959);
  EXPECT_EQ(c.INFERENCE_PORT, 5961);
  EXPECT_EQ(c.LOCAL_TARNEL_BACKEND_URL, "http://127.0.0.1:5959");
  // Compared with the other field instead of a literal: with no override, the priors server is the
  // local backend, whatever its port.
  EXPECT_EQ(c.PRIORS_SERVER_URL, c.LOCAL_TARNEL_BACKEND_URL);
  EXPECT_EQ(c.TARNEL_DB_BACKEND, "sqlite");
  EXPECT_FALSE(c.TARNEL_PALANTIR_HOST.has_value());
  EXPECT_FALSE(c.TARNEL_MONGODB_VECTOR_DIMENSIONS.has_value());
  EXPECT_EQ(c.TARNEL_PG_VECTOR_DIMENSIONS, 3072);
}

TEST(Constants, EnvironmentOverrides) {
  // Surrounding spaces in the port are dropped, and the inference port follows the main one: 7000
  // + 2 = 7002, just as 5959 gives 5961 by default.
  const Constants c = load({{"PYTHON_PORT", " 7000 "},
                            {"PRIORS_SERVER_URL", "http://priors.example//"},
                            {"TARNEL_PALANTIR_HOST", ""},
                            {"TARNEL_MONGODB_VECTOR_DIMENSIONS", "768"},
                            {"HOST", "::1"}});
  EXPECT_EQ(c.PORT, 7000);
  EXPECT_EQ(c.INFERENCE_PORT, 7002);
  // An IPv6 host contains colons itself, so the URL needs brackets to keep the port apart.
  EXPECT_EQ(c.LOCAL_TARNEL_BACKEND_URL, "http://[::1]:7000");
  EXPECT_EQ(c.PRIORS_SERVER_URL, "http://priors.example");
  EXPECT_EQ(c.TARNEL_PALANTIR_HOST, std::optional<std::string>(""));  // empty counts as set
  EXPECT_EQ(c.TARNEL_MONGODB_VECTOR_DIMENSIONS, std::optional<long long>(768));
  // The largest port the reader takes: the inference port stops at the top instead of overflowing.
  EXPECT_EQ(load({{"PYTHON_PORT", "9223372036854775807"}}).INFERENCE_PORT, std::numeric_limits<long long>::max());
}

// Letter case does not matter for the accepted words, but "y" is not one of them, and empty text
// reads as false.
TEST(Constants, LiveProbeWords) {
  for (const auto& [value, expected] : std::map<std::string, bool>{
           {"YES", true}, {"on", true}, {"1", true}, {"True", true}, {"y", false}, {"0", false}, {"", false}}) {
    EXPECT_EQ(load({{"TARNEL_PALANTIR_LIVE_PROBE", value}}).TARNEL_PALANTIR_LIVE_PROBE, expected) << value;
  }
}

// A variable set to empty text is malformed, not unset, so it does not fall back to the default
// port. Digit separators and decimals are refused too.
TEST(Constants, MalformedIntegerStopsLoadingNamingTheVariable) {
  for (const char* bad : {"59x9", "5_959", "", "12.0"}) {
    try {
      load({{"PYTHON_PORT", bad}});
      FAIL() << bad;
    } catch (const ConstantsError& e) {
      EXPECT_NE(std::string(e.what()).find("PYTHON_PORT"), std::string::npos);
    }
  }
  EXPECT_THROW(load({{"TARNEL_PG_POOL_SIZE", "eight"}}), ConstantsError);
}

// Turns none into JSON null, which keeps an unset constant distinct from one set to "".
template <typename T>
json::Value optional_value(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Each key must be spelled as in the table's "expected" objects. When the table starts to cover
// another constant, add it here as well.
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

// The C++ processes read the environment exactly as the recording client does:
// the table is the one the client's suite reads (its home folder is /home/u too).
TEST(Constants, AgreeWithTheClientsTable) {
  const json::Value table = testing::load_fixture("environment_constants.json");
  // load always passes this home folder, so a table recorded for another one would fail on its
  // paths. Stop here with a single clear message instead.
  ASSERT_EQ(table["home"], "/home/u");
  for (const auto& row : table["cases"]) {
    SCOPED_TRACE(row["why"].get<std::string>());
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : row["env"].items()) env[name] = value.get<std::string>();
    // Such a row describes a load that must fail, so its expected values are never looked at.
    if (row.contains("error_variable")) {
      try {
        load(env);
        // Unlike FAIL, this does not leave the test, so the remaining rows still run.
        ADD_FAILURE() << "loaded without an error";
      } catch (const ConstantsError& e) {
        const std::string expected =
            "Invalid integer in environment variable " + row["error_variable"].get<std::string>();
        // rfind with position 0 can match only at the start, making this a prefix check; the rest
        // of the message is free.
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      }
      continue;
    }
    const json::Value loaded = as_json(load(env));
    // Only the names a row lists are compared, so a row can stay limited to the constants it is
    // about.
    for (const auto& [name, expected] : row["expected"].items()) EXPECT_EQ(loaded[name], expected) << name;
  }
}

// Ranks count from 0, and an unknown label has no rank at all instead of sorting last.
TEST(AnnotationVocabulary, PriorityOrder) {
  using annotation_vocabulary::priority_rank;
  EXPECT_EQ(priority_rank("repeated_failure"), 0u);
  EXPECT_EQ(priority_rank("covered_by_success"), 4u);
  EXPECT_FALSE(priority_rank("other").has_value());
}

}  // namespace
}  // namespace tarnel::constants
