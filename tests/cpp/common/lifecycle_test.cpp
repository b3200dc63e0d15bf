/*
 * Tests the one-line lifecycle events written for another process to read. Formatting and parsing
 * are checked row by row against the lifecycle.json fixture, and emission by capturing what
 * reaches a temporary file under different values of the environment switch.
 */
#include "common/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fixtures.hpp"

namespace tarnel::lifecycle {
namespace {

// Takes the payload as a list of [key, value] pairs, so the fixture fixes the order of the
// entries.
PayloadEntries entries_of(const json::Value& list) {
  PayloadEntries entries;
  for (const auto& pair : list) entries.emplace_back(pair[0].get<std::string>(), pair[1]);
  return entries;
}

// Returns what one emit call writes with the switch set to the given value, or unset for nullptr.
// The environment belongs to the whole process, so the switch is removed again before returning.
std::string written_by_emit(const char* switch_value) {
  if (switch_value == nullptr) {
    unsetenv("TARNEL_LIFECYCLE_STDIO");
  } else {
    setenv("TARNEL_LIFECYCLE_STDIO", switch_value, 1);
  }
  std::FILE* out = std::tmpfile();
  // The call must return true even with the switch off, so true does not mean that a line was
  // written.
  EXPECT_TRUE(emit_lifecycle_event("backend", "starting", {{"port", 5959}, {"pid", nullptr}}, out));
  std::rewind(out);
  std::string text;
  // The int keeps EOF apart from a 0xFF byte.
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
  std::fclose(out);
  unsetenv("TARNEL_LIFECYCLE_STDIO");
  return text;
}

TEST(Lifecycle, LinesAgreeWithTheSharedTable) {
  const json::Value table = testing::load_fixture("lifecycle.json");
  for (const auto& row : table["emit"]) {
    SCOPED_TRACE(row["line"].get<std::string>());
    EXPECT_EQ(format_lifecycle_line(row["component"].get<std::string>(), row["state"].get<std::string>(),
                                    entries_of(row["payload"])),
              row["line"].get<std::string>());
  }
  for (const auto& row : table["parse"]) {
    SCOPED_TRACE(row["line"].get<std::string>());
    const std::optional<json::Value> event = parse_lifecycle_line(row["line"].get<std::string>());
    if (row["event"].is_null()) {
      EXPECT_FALSE(event.has_value());
    } else {
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(*event, row["event"]);
    }
  }
}

TEST(Lifecycle, EmitsOnlyWhenSwitchedOnWithExactlyOne) {
  EXPECT_EQ(written_by_emit(nullptr), "");
  EXPECT_EQ(written_by_emit("true"), "");
  EXPECT_EQ(written_by_emit(" 1"), "");
  // The null pid is left out of the line.
  EXPECT_EQ(written_by_emit("1"), "TARNEL_EVENT {\"type\":\"lifecycle\",\"component\":\"backend\",\"state\":\"starting\",\"port\":5959}\n");
}

}  // namespace
}  // namespace tarnel::lifecycle
