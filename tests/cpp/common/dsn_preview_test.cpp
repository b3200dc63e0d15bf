#include "common/dsn_preview.hpp"

#include <gtest/gtest.h>

#include "common/py_url.hpp"
#include "support/fixtures.hpp"

namespace tarnel::config {
namespace {

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Every part urllib.parse.urlparse gives, for hand-picked and generated URLs.
TEST(PyUrl, SplitsAsPythonDoes) {
  const json::Value table = tarnel::testing::load_fixture("url_cases.json");
  for (const auto& item : table["cases"]) {
    const std::string input = item["input"].get<std::string>();
    SCOPED_TRACE(json::dumps(item["input"]));
    if (item.contains("split_error")) {
      EXPECT_THROW(py_url::urlparse(input), py_url::UrlError);
      continue;
    }
    const py_url::ParsedUrl url = py_url::urlparse(input);
    EXPECT_EQ(url.scheme, item["scheme"]);
    EXPECT_EQ(url.netloc, item["netloc"]);
    EXPECT_EQ(url.path, item["path"]);
    EXPECT_EQ(url.params, item["params"]);
    EXPECT_EQ(url.query, item["query"]);
    EXPECT_EQ(url.fragment, item["fragment"]);
    EXPECT_EQ(text_or_null(url.username()), item["username"]);
    EXPECT_EQ(text_or_null(url.password()), item["password"]);
    EXPECT_EQ(text_or_null(url.hostname()), item["hostname"]);
    if (item.contains("port_error")) {
      EXPECT_THROW(url.port(), py_url::UrlError);
    } else {
      const std::optional<int> port = url.port();
      EXPECT_EQ(port ? json::Value(*port) : json::Value(nullptr), item["port"]);
    }
  }
}

TEST(DbSecretPreview, MatchesThePreviewBuiltOnPythonsSplit) {
  const json::Value table = tarnel::testing::load_fixture("url_cases.json");
  for (const auto& item : table["cases"]) {
    EXPECT_EQ(redact_db_secret(item["input"].get<std::string>()), item["preview"]) << json::dumps(item["input"]);
  }
}

TEST(DbSecretPreview, NeverShowsUserOrPassword) {
  EXPECT_EQ(redact_db_secret("postgresql://admin:hunter2@db.example.com:5432/tarnel?sslmode=require"),
            "postgresql://***@db.example.com:5432/tarnel");
  // A "/" inside the password cuts the user-info short; nothing of it shows.
  EXPECT_EQ(redact_db_secret("postgresql://admin:12/34@db/tarnel"), "\u2022\u2022\u2022");
  EXPECT_EQ(redact_db_secret("no scheme here"), "\u2022\u2022\u2022");
  EXPECT_EQ(redact_db_secret(" \t"), "");
}

}  // namespace
}  // namespace tarnel::config
