#include "common/logging.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spdlog/sinks/sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnel::logging {
namespace {

namespace fs = std::filesystem;

class FileLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnel-logging-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(FileLogger, SameNameGivesTheSameLoggerWithOneSink) {
  const std::string file = (dir_ / "main_server.log").string();
  const auto first = create_file_logger(file, "tarnel.same_name_test", Level::warn);
  const auto again = create_file_logger(file, "tarnel.same_name_test", Level::debug);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->sinks().size(), 1u);
  EXPECT_EQ(again->level(), Level::warn);  // stays as first configured

  const auto by_path = create_file_logger(file);  // the default name is the path as given
  EXPECT_NE(by_path, first);
  EXPECT_EQ(by_path->name(), file);
  EXPECT_EQ(create_file_logger(file), by_path);
}

// Python's line: local time with a comma before the milliseconds, its level
// names, the message redacted; lines below the level are dropped; the file is
// appended to.
TEST_F(FileLogger, WritesPythonLinesAndAppends) {
  const fs::path file = dir_ / "format.log";
  { std::ofstream(file) << "earlier line\n"; }
  const auto logger = create_file_logger(file.string(), "tarnel.format_test", Level::info);
  logger->debug("dropped");
  logger->info("connected with api_key=abcdefgh");
  logger->warn("w");
  logger->error("e");
  logger->critical("c");

  std::istringstream lines(read(file));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "earlier line");
  const char* stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - )";
  for (const std::string expected :
       {"INFO - connected with api_key=\\*{16}", "WARNING - w", "ERROR - e", "CRITICAL - c"}) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(RE2::FullMatch(line, std::string(stamp) + expected)) << line;
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// "~" is the home folder; a link is followed to its target, whose folder is
// created even when the link dangles.
TEST_F(FileLogger, ExpandsHomeAndResolvesLinks) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  setenv("HOME", dir_.c_str(), 1);
  create_file_logger("~/logs/home.log", "tarnel.home_test")->info("at home");
  if (old_home != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_NE(read(dir_ / "logs" / "home.log").find("INFO - at home"), std::string::npos);

  fs::create_symlink(dir_ / "elsewhere" / "deep" / "target.log", dir_ / "link.log");
  create_file_logger((dir_ / "link.log").string(), "tarnel.link_test")->info("through the link");
  EXPECT_NE(read(dir_ / "elsewhere" / "deep" / "target.log").find("through the link"), std::string::npos);
}

TEST_F(FileLogger, FailsAtCreationWhenTheFolderCannotBeMade) {
  { std::ofstream(dir_ / "plain-file") << "x"; }
  EXPECT_THROW(create_file_logger((dir_ / "plain-file" / "sub" / "x.log").string(), "tarnel.fail_test"),
               fs::filesystem_error);
}

// File records never reach standard error; the console logger shows only CRITICAL.
TEST_F(FileLogger, ConsoleShowsOnlyCriticalAndFileRecordsStayInTheirFile) {
  ::testing::internal::CaptureStderr();
  create_file_logger((dir_ / "quiet.log").string(), "tarnel.quiet_test")->critical("file only");
  console_logger()->error("hidden");
  console_logger()->critical("shown token: abcdefghij");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(err, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - Tarnel - CRITICAL - shown token: \*{16}\n)"))
      << err;
}

}  // namespace
}  // namespace tarnel::logging
