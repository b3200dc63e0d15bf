// Base64 in both alphabets, as tokens and stored secrets use it.
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace tarnel::base64 {
namespace {

// Gives the decoded bytes as text for easy comparison. A refused input stays none, which differs
// from the empty string that "" decodes to.
std::optional<std::string> urlsafe_text(std::string_view text) {
  auto bytes = decode_urlsafe(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, UrlSafeRoundTripWithAndWithoutPadding) {
  // The literal is split because "\xfeab" would be read as one long hex escape.
  const std::string bytes = "\xfb\xff\xfe" "ab";
  EXPECT_EQ(encode_urlsafe_unpadded(bytes), "-__-YWI");
  EXPECT_EQ(urlsafe_text("-__-YWI"), bytes);
  EXPECT_EQ(urlsafe_text("-__-YWI="), bytes);
  EXPECT_EQ(urlsafe_text(""), "");
  EXPECT_EQ(urlsafe_text("YQ"), "a");
  EXPECT_EQ(urlsafe_text("YQ=="), "a");
}

TEST(Base64, UrlSafeRefusesOtherAlphabetsAndBadLengths) {
  // "Y" and "YWJjZ" leave a single character over, whose 6 bits cannot fill a byte.
  for (const char* text : {"+__-", "/w", "Y", "YWJjZ", "YQ=", "Y=Q=", "YQ==YQ==", "YW I", "YWI.", "YQ==="}) {
    EXPECT_EQ(decode_urlsafe(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarnel::base64
