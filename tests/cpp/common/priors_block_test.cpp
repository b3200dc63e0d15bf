/*
 * Checks the rendering of the priors block against a shared fixture, the refusal of malformed
 * priors, and the errors raised when the guidance file cannot be used. The last test rewrites one
 * temporary file for each fault and tells the faults apart by the error text.
 */
#include "common/priors_block.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "support/fixtures.hpp"

namespace tarnel::priors_block {
namespace {

TEST(PriorsBlock, MatchesSharedTable) {
  const json::Value table = testing::load_fixture("priors_block.json");
  EXPECT_EQ(guidance(), table["guidance"].get<std::string>());
  for (const auto& row : table["cases"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    const auto& priors = row["priors"].get_ref<const json::Value::array_t&>();
    EXPECT_EQ(render_priors_block(priors, row["manual"].get<bool>()), row["expected"].get<std::string>());
  }
}

TEST(PriorsBlock, RefusesMembersThatAreNotText) {
  // A number as id, a list as title, and a prior that is itself a string instead of an object.
  for (const char* prior : {R"({"prior_id": 7})", R"({"title": ["x"]})", R"("not a map")"}) {
    SCOPED_TRACE(prior);
    const std::vector<json::Value> priors{json::parse_tolerant(prior)};
    EXPECT_THROW(render_priors_block(priors), std::invalid_argument);
  }
}

TEST(PriorsBlock, GuidanceFileFaultsFailLoading) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tarnel_guidance_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "priors_block_guidance.json";
  struct Case {
    const char* text;  // nullptr: no file
    const char* fault;
  };
  for (const Case& c : {Case{nullptr, "not found"}, Case{"{not json", "is not JSON"},
                        Case{R"({"other": "x"})", "no text member"}, Case{R"({"guidance": 3})", "no text member"},
                        Case{R"(["guidance"])", "no text member"}}) {
    // Removing the file first gives the nullptr case a truly missing file, whatever ran before it.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // load_guidance reads it.
    if (c.text) std::ofstream(path) << c.text;
    try {
      load_guidance(path);
      ADD_FAILURE() << "loaded " << (c.text ? c.text : "(missing file)");
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnel::priors_block
