/*
 * Drives the prompt helpers without a terminal: scripted lines play the user and a string stream
 * collects what is printed, so a test can compare the returned value, the prompts shown and the
 * messages written. The path tests build a small folder tree in a temporary home and point HOME at
 * it, which makes tilde paths lead to known entries. Completion and conversion are then checked
 * against that tree with tilde, absolute and relative paths.
 */
#include "common/prompt.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tarnel::prompt {
namespace {

using tarnel::testing::ScopedEnv;
using tarnel::testing::TempDir;

// Answers the prompts with the given lines, then reports the end of input.
struct ScriptedInput {
  explicit ScriptedInput(std::deque<std::string> answers) : lines(std::move(answers)) {}
  std::deque<std::string> lines;
  std::vector<std::string> prompts;
  // The returned reader keeps a pointer to this object, so the ScriptedInput must outlive it.
  // Readers made from one object share its remaining lines. The prompt is recorded before the
  // queue is checked, so a read that hits the end of input is counted too.
  LineReader reader() {
    return [this](const std::string& prompt) -> std::optional<std::string> {
      prompts.push_back(prompt);
      if (lines.empty()) return std::nullopt;
      std::string line = lines.front();
      lines.pop_front();
      return line;
    };
  }
};

// The brackets prove that conversion ran, and the exception for blank text is what makes
// ask_field_with ask again.
std::string non_blank(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) throw std::invalid_argument("blank");
  return "[" + line + "]";
}

TEST(AskField, DefaultIsReturnedUnconvertedForAnEmptyLine) {
  ScriptedInput input({""});
  std::ostringstream out;
  AskFieldOptions options;
  options.convert = non_blank;
  options.default_value = "fallback";
  // The result is "fallback" and not "[fallback]", so the default bypasses the converter, which
  // would have thrown on the empty line.
  EXPECT_EQ(ask_field_with("> ", options, input.reader(), out), "fallback");
  EXPECT_EQ(input.prompts, std::vector<std::string>{"> "});
}

TEST(AskField, FailingConverterPrintsTheMessageAndAsksAgain) {
  // With no default set, the empty line goes to the converter like the blank one. Both fail and
  // print one message each, then "name" becomes "[name]" on the third prompt.
  ScriptedInput input({"  ", "", "name"});
  std::ostringstream out;
  AskFieldOptions options;
  options.convert = non_blank;
  options.error_message = "Project name is required.";
  EXPECT_EQ(ask_field_with("> ", options, input.reader(), out), "[name]");
  EXPECT_EQ(out.str(), "Project name is required.\nProject name is required.\n");
  EXPECT_EQ(input.prompts.size(), 3u);
}

TEST(AskField, WithoutConverterTheLineIsTheValueAndEndOfInputReachesTheCaller) {
  ScriptedInput input({""});
  std::ostringstream out;
  EXPECT_EQ(ask_field_with("> ", {}, input.reader(), out), "");
  // The call above took the single scripted line, so this one finds the queue empty.
  EXPECT_THROW(ask_field_with("> ", {}, input.reader(), out), EndOfInput);
}

class PathFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / "projects" / "alpha");
    std::filesystem::create_directories(home_ / "projects" / "beta");
    std::ofstream(home_ / "projects" / "notes.txt") << "x";
    std::ofstream(home_ / "projects" / ".hidden") << "x";
  }
  TempDir home_;
  // Must stay below home_: members are built in declaration order, and this one needs the path of
  // the finished folder.
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(PathFixture, CompletesPrefixesAndFolderEntriesKeepingTheTilde) {
  EXPECT_EQ(complete_path("~/pro"), std::vector<std::string>{"~/projects/"});
  // Entries come back sorted, hidden files included, with a slash after folders and none after
  // files. The same list is expected with and without the slash after "~/projects".
  const std::vector<std::string> entries = {"~/projects/.hidden", "~/projects/alpha/", "~/projects/beta/",
                                            "~/projects/notes.txt"};
  EXPECT_EQ(complete_path("~/projects"), entries);
  EXPECT_EQ(complete_path("~/projects/"), entries);
  const std::string absolute = (home_.path() / "projects" / "a").string();
  EXPECT_EQ(complete_path(absolute), std::vector<std::string>{absolute + "lpha/"});
  EXPECT_TRUE(complete_path("~/nothing/here").empty());
}

TEST_F(PathFixture, FolderConverterExpandsTheTildeAndRefusesOtherPaths) {
  const std::string projects = (home_.path() / "projects").string();
  EXPECT_EQ(convert_to_valid_path("~/projects"), projects);
  // The path is normalised as well: "alpha/.." cancels out and the closing "/." goes, which leaves
  // the beta folder.
  EXPECT_EQ(convert_to_valid_path(projects + "/alpha/../beta/."), projects + "/beta");
  try {
    convert_to_valid_path("~/projects/notes.txt");
    FAIL() << "a file is not a folder";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid path.");
  }
  EXPECT_THROW(convert_to_valid_path("~/missing"), std::invalid_argument);

  // Relative to the current folder.
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole process, so the old one is put back at the end for the
  // tests that run later.
  std::filesystem::current_path(projects);
  EXPECT_EQ(convert_to_valid_path("alpha"), projects + "/alpha");
  EXPECT_EQ(complete_path("b"), std::vector<std::string>{"beta/"});
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace tarnel::prompt
