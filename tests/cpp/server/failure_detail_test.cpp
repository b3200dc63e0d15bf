/*
 * Runs a table of response bodies through failure_detail and compares each result with the text,
 * or the empty optional, expected for it.
 */
#include "server/app/failure_detail.hpp"

#include <gtest/gtest.h>

namespace tarnel::server {
namespace {

TEST(FailureDetail, PicksDetailThenErrorThenWholeBody) {
  // Strings come back trimmed, while other JSON is written out with sorted keys: z before a comes
  // back as a before z. A blank detail falls through to the whole body.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"detail": " Run not found "})", "Run not found"},
      {R"({"error": {"z": 1, "a": "é"}})", R"({"a": "é", "z": 1})"},
      {R"({"detail": null, "error": "bad"})", "bad"},
      {R"({"detail": "  ", "other": 1})", R"({"detail": "  ", "other": 1})"},
      {R"({"detail": [{"loc": ["body", "cwd"], "msg": "Field required", "type": "missing"}]})",
       R"([{"loc": ["body", "cwd"], "msg": "Field required", "type": "missing"}])"},
      {R"([1, 2])", "[1, 2]"},
      {"Internal Server Error", "Internal Server Error"},
      {"  \n ", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(failure_detail(body), expected) << body;
  }
}

}  // namespace
}  // namespace tarnel::server
