#include "common/node_display_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"

namespace tarnel::node_names {
namespace {

const json::Value& table() {
  static const json::Value value = testing::load_fixture("node_display_names.json");
  return value;
}

TEST(NodeDisplayNames, LabelsMatchTheExampleTable) {
  for (const auto& row : table()["labels"]) {
    const std::string name = row[0].get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_node_name_for_display(name), row[1].get<std::string>());
  }
}

TEST(NodeDisplayNames, KnownToolApisByUrl) {
  for (const auto& row : table()["tool_urls"]) {
    const std::string url = row[0].get<std::string>();
    SCOPED_TRACE(url);
    const auto name = get_tool_name_for_url(url);
    if (row[1].is_null()) {
      EXPECT_FALSE(name.has_value()) << *name;
    } else {
      EXPECT_EQ(name.value_or("(none)"), row[1].get<std::string>());
    }
  }
}

TEST(NodeDisplayNames, CleanModelNameDropsTheProviderPrefix) {
  for (const auto& row : table()["clean_model_name"]) {
    EXPECT_EQ(clean_model_name(row[0].get<std::string>()), row[1].get<std::string>());
  }
}

TEST(NodeDisplayNames, OddInputStaysUsable) {
  // Invalid UTF-8 becomes U+FFFD, so the label is always writable as JSON.
  EXPECT_EQ(sanitize_node_name_for_display("bad\xff"), "Bad\xEF\xBF\xBD");
  // Stacked region prefixes are peeled in a loop, not by recursion.
  std::string stacked;
  for (int i = 0; i < 200000; ++i) stacked += "us.";
  EXPECT_EQ(sanitize_node_name_for_display(stacked + "claude-3-haiku-20240307"), "Claude 3 Haiku");
}

// Many threads labelling more distinct names than the memo keeps: every answer
// stays right while the memo fills and starts afresh under them.
TEST(NodeDisplayNames, ConcurrentCallersGetTheSameLabels) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 3000; ++i) {
        const std::string suffix = std::to_string(t) + " " + std::to_string(i);
        if (sanitize_node_name_for_display("tool_" + std::to_string(t) + "_" + std::to_string(i)) != "Tool " + suffix) {
          ++wrong[t];
        }
        if (sanitize_node_name_for_display("gpt-4o-mini") != "GPT-4o Mini") ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tarnel::node_names
