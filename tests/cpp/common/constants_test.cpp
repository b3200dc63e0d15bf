#include "common/constants.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/annotation_vocabulary.hpp"

namespace tarnel::constants {
namespace {

std::map<std::string, std::string>* g_env = nullptr;

const char* fake_getenv(const char* name) {
  const auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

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
  EXPECT_EQ(c.PRIORS_SERVER_URL, c.LOCAL_TARNEL_BACKEND_URL);
  EXPECT_EQ(c.TARNEL_DB_BACKEND, "sqlite");
  EXPECT_FALSE(c.TARNEL_PALANTIR_HOST.has_value());
  EXPECT_FALSE(c.TARNEL_MONGODB_VECTOR_DIMENSIONS.has_value());
  EXPECT_EQ(c.TARNEL_PG_VECTOR_DIMENSIONS, 3072);
}

TEST(Constants, EnvironmentOverrides) {
  const Constants c = load({{"PYTHON_PORT", " 7000 "},
                            {"PRIORS_SERVER_URL", "http://priors.example//"},
                            {"TARNEL_PALANTIR_HOST", ""},
                            {"TARNEL_MONGODB_VECTOR_DIMENSIONS", "768"},
                            {"HOST", "::1"}});
  EXPECT_EQ(c.PORT, 7000);
  EXPECT_EQ(c.INFERENCE_PORT, 7002);
  EXPECT_EQ(c.LOCAL_TARNEL_BACKEND_URL, "http://[::1]:7000");
  EXPECT_EQ(c.PRIORS_SERVER_URL, "http://priors.example");
  EXPECT_EQ(c.TARNEL_PALANTIR_HOST, std::optional<std::string>(""));  // empty counts as set
  EXPECT_EQ(c.TARNEL_MONGODB_VECTOR_DIMENSIONS, std::optional<long long>(768));
}

TEST(Constants, LiveProbeWords) {
  for (const auto& [value, expected] : std::map<std::string, bool>{
           {"YES", true}, {"on", true}, {"1", true}, {"True", true}, {"y", false}, {"0", false}, {"", false}}) {
    EXPECT_EQ(load({{"TARNEL_PALANTIR_LIVE_PROBE", value}}).TARNEL_PALANTIR_LIVE_PROBE, expected) << value;
  }
}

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

TEST(AnnotationVocabulary, PriorityOrder) {
  using annotation_vocabulary::priority_rank;
  EXPECT_EQ(priority_rank("repeated_failure"), 0u);
  EXPECT_EQ(priority_rank("covered_by_success"), 4u);
  EXPECT_FALSE(priority_rank("other").has_value());
}

}  // namespace
}  // namespace tarnel::constants
