#include "common/redaction.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace tarnel::redaction {
namespace {

std::vector<std::optional<std::string>> secrets_of(const json::Value& list) {
  std::vector<std::optional<std::string>> secrets;
  for (const auto& item : list) {
    secrets.push_back(item.is_null() ? std::nullopt : std::optional<std::string>(item.get<std::string>()));
  }
  return secrets;
}

// The scanners mask exactly what the client's regular expressions mask: the
// hand-written cases and the generated mixes of labels, separators, Unicode word
// characters and blanks.
TEST(Redaction, AgreesWithTheSharedTable) {
  const json::Value table = testing::load_fixture("redaction.json");
  ASSERT_EQ(table["mask"], std::string(REDACTED_SECRET));
  for (const char* section : {"cases", "generated"}) {
    for (const auto& row : table[section]) {
      SCOPED_TRACE(json::dumps(row));
      EXPECT_EQ(redact_secret_like_text(row["text"].get<std::string>(), secrets_of(row["secrets"])),
                row["expected"].get<std::string>());
    }
  }
}

TEST(Redaction, SanitizeAgreesWithTheSharedTable) {
  const json::Value table = testing::load_fixture("redaction.json");
  for (const auto& row : table["sanitize"]) {
    SCOPED_TRACE(row["why"].get<std::string>());
    EXPECT_EQ(sanitize_for_log(row["value"]), row["expected"]);
  }
}

// Bytes that are not UTF-8 are kept as they are and end no word.
TEST(Redaction, KeepsInvalidBytes) {
  EXPECT_EQ(redact_secret_like_text("\xff api_key=abcdefgh \xc3"),
            "\xff api_key=" + std::string(REDACTED_SECRET) + " \xc3");
  EXPECT_EQ(redact_secret_like_text("\xfftoken=abcdefgh"), "\xfftoken=" + std::string(REDACTED_SECRET));
}

}  // namespace
}  // namespace tarnel::redaction
