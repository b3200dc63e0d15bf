#include "common/error_detail.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace tarnel::http {
namespace {

TEST(ErrorDetail, SharedTable) {
  const json::Value table = testing::load_fixture("error_detail_cases.json");
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& item : table["cases"]) {
    const auto detail = find_error_detail(item["body"].get<std::string>());
    if (item["detail"].is_null()) {
      EXPECT_FALSE(detail.has_value()) << item["name"] << ": " << detail.value_or("");
    } else {
      EXPECT_EQ(detail.value_or("<none>"), item["detail"].get<std::string>()) << item["name"];
    }
  }
}

TEST(ErrorDetail, BodyThatIsNeitherJsonNorUtf8HasNoDetail) {
  EXPECT_FALSE(find_error_detail("bad \xff\xfe gateway").has_value());
}

}  // namespace
}  // namespace tarnel::http
