#include <gtest/gtest.h>

#include <chrono>

#include "common/hash_input.hpp"
#include "common/utc_time.hpp"
#include "support/fixtures.hpp"

namespace tarnel {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(HashInput, SharedTable) {
  const json::Value table = testing::load_fixture("hash_and_time.json");
  ASSERT_FALSE(table["texts"].empty());
  for (const auto& row : table["texts"]) {
    EXPECT_EQ(hashing::hash_input(row["text"].get<std::string>()), row["digest"].get<std::string>());
  }
  for (const auto& row : table["bytes"]) {
    EXPECT_EQ(hashing::hash_input(from_hex(row["hex"].get<std::string>())), row["digest"].get<std::string>())
        << row["hex"];
  }
}

TEST(UtcTime, SharedTableLeavesOutAZeroFraction) {
  const json::Value table = testing::load_fixture("hash_and_time.json");
  ASSERT_FALSE(table["times"].empty());
  for (const auto& row : table["times"]) {
    const std::chrono::sys_time<std::chrono::microseconds> moment{
        std::chrono::microseconds(row["microseconds"].get<long long>())};
    EXPECT_EQ(utc_time::format_iso_utc(moment), row["iso"].get<std::string>()) << row["microseconds"];
  }
}

TEST(UtcTime, NowHasTheOffsetAndAtMostSixFractionDigits) {
  const std::string now = utc_time::utc_now_iso();
  ASSERT_TRUE(now.size() == 25 || now.size() == 32) << now;
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace tarnel
