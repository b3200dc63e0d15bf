#include "storage/environment_mask.hpp"

#include <gtest/gtest.h>

namespace tarnel::storage {
namespace {

TEST(EnvironmentMask, SecretNamesInAnyCaseAndJoinerAreMasked) {
  for (const char* name : {"OPENAI_API_KEY", "apikey", "Api-Key", "my api key", "AWS_SECRET_ACCESS_KEY",
                           "AWS_ACCESS_KEY_ID", "GITHUB_TOKEN", "authorization", "VERTEX_CREDENTIALS",
                           "PGPASSWORD", "DB_PASSWD", "GOOGLE_APPLICATION_CREDENTIALS", "SSH_PRIVATE_KEY", "KEY",
                           "STRIPE_KEY", "signing-key"}) {
    EXPECT_TRUE(is_secret_variable_name(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "MONKEY_MODE", "KEYBOARD_LAYOUT", "LANG"}) {
    EXPECT_FALSE(is_secret_variable_name(name)) << name;
  }
}

TEST(EnvironmentMask, OtherTextValuesGoThroughTheRedactionAndOrderIsKept) {
  const json::Value environment = json::parse_tolerant(
      R"({"PATH": "/usr/bin", "OPENAI_API_KEY": "sk-abc", "DATABASE_URL": "postgres://u:p@h/db", "SHLVL": 1,
          "MY_TOKEN": null})");
  const auto redact = [](const std::string& value) { return value == "postgres://u:p@h/db" ? "REDACTED" : value; };
  EXPECT_EQ(json::dumps(mask_environment(environment, redact)),
            R"({"PATH": "/usr/bin", "OPENAI_API_KEY": "****************", "DATABASE_URL": "REDACTED", )"
            R"("SHLVL": 1, "MY_TOKEN": "****************"})");
}

}  // namespace
}  // namespace tarnel::storage
