/*
 * Checks reading, writing and updating the YAML config file in temporary folders. Cases from
 * config_cases.json fix which texts are accepted and which error each bad one gives, and written
 * files are read back both by this code and by Python's YAML reader. Further tests cover the exact
 * file text, the owner-only mode, the log line, and read-modify-write updates from several
 * threads.
 */
#include "common/config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "support/fixtures.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace tarnel::config {
namespace {

using tarnel::testing::TempDir;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Reads in binary mode, as write_text writes, so comparisons see the exact bytes without newline
// translation.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Builds the record by naming each field. A key absent from the JSON stays none, which is
// different from an empty string. A new config field must be added here too; the write test
// compares the result with its source and fails on a field that was not copied.
Config config_from_json(const json::Value& record) {
  Config config;
  auto text = [&record](const char* key) -> std::optional<std::string> {
    return record.contains(key) ? std::optional<std::string>(record[key].get<std::string>()) : std::nullopt;
  };
  config.python_executable = text("python_executable");
  config.server_url = text("server_url");
  config.db_backend = text("db_backend");
  config.mongodb_db = text("mongodb_db");
  config.mongodb_uri_secret_ref = text("mongodb_uri_secret_ref");
  config.pg_dsn_secret_ref = text("pg_dsn_secret_ref");
  config.palantir_host = text("palantir_host");
  config.palantir_ontology_api_name = text("palantir_ontology_api_name");
  config.palantir_branch = text("palantir_branch");
  config.palantir_token_secret_ref = text("palantir_token_secret_ref");
  config.palantir_manifest_path = text("palantir_manifest_path");
  if (record.contains("palantir_live_probe")) config.palantir_live_probe = record["palantir_live_probe"].get<bool>();
  return config;
}

// The same texts the recording client reads give the same record, or fail
// where it fails.
TEST(ConfigFile, ReadsWhatTheClientReads) {
  const json::Value table = tarnel::testing::load_fixture("config_cases.json");
  TempDir dir;
  const std::filesystem::path path = dir / "config.yaml";
  for (const auto& item : table["read_cases"]) {
    SCOPED_TRACE(item["name"].get<std::string>());
    // Every case reuses the same path; opening it for writing truncates the text of the case
    // before.
    write_text(path, item["yaml"].get<std::string>());
    if (item.contains("record")) {
      Config config;
      ASSERT_NO_THROW(config = Config::from_yaml_file(path));
      // Comparing the dumped text also checks the order of the keys, which the write test leaves
      // out by sorting both sides.
      EXPECT_EQ(json::dumps(config.to_dict()), json::dumps(item["record"]));
      continue;
    }
    try {
      Config::from_yaml_file(path);
      ADD_FAILURE() << "read without error";
    } catch (const ConfigError& error) {
      const std::string message = error.what();
      // A document that is not a mapping has one fixed message without the path. Other errors must
      // start with the path, and only that start and the field name are checked, not the wording
      // in between.
      if (item["error"] == "mapping") {
        EXPECT_EQ(message, "Config file must contain a YAML mapping.");
      } else {
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        EXPECT_EQ(message.rfind("Invalid config file " + path.string() + ": ", 0), 0u) << message;
      }
      if (item.contains("field")) {
        EXPECT_NE(message.find("field '" + item["field"].get<std::string>() + "'"), std::string::npos) << message;
      }
    }
  }
}

TEST(ConfigFile, MissingFileIsTheEmptyRecordAndUnreadableFileFails) {
  TempDir dir;
  EXPECT_EQ(Config::from_yaml_file(dir / "absent.yaml"), Config{});
  EXPECT_EQ(load_config(dir / "absent.yaml"), Config{});
  // A folder exists but cannot be read as a file. This separates "not there", which gives the
  // empty record, from "there but unreadable", which must fail.
  std::filesystem::create_directory(dir / "folder.yaml");
  EXPECT_THROW(Config::from_yaml_file(dir / "folder.yaml"), ConfigError);
}

// Awkward texts written by us come back unchanged through our reader and
// through Python's YAML reader.
TEST(ConfigFile, WrittenTextsReadBackUnchangedInBothLanguages) {
  const json::Value table = tarnel::testing::load_fixture("config_cases.json");
  TempDir dir;
  std::vector<std::string> paths;
  json::Value expected = json::Value::array();
  int index = 0;
  for (const auto& record : table["write_cases"]) {
    const Config config = config_from_json(record);
    // Confirms first that config_from_json lost nothing, so a later mismatch comes from writing or
    // reading the file.
    EXPECT_EQ(json::dumps(config.to_dict(), json::form_sorted()), json::dumps(record, json::form_sorted()));
    // Each record gets its own file because all of them are read at the end by a single Python
    // process.
    const std::filesystem::path path = dir / ("config-" + std::to_string(index++) + ".yaml");
    config.to_yaml_file(path);
    EXPECT_EQ(Config::from_yaml_file(path), config) << read_text(path);
    paths.push_back(path.string());
    expected.push_back(record);
  }
  const auto result = tarnel::testing::run_python(
      "import json, sys, yaml\n"
      "out = []\n"
      "for p in sys.argv[1:]:\n"
      "    data = yaml.safe_load(open(p, encoding='utf-8'))\n"
      "    out.append(data)\n"
      "print(json.dumps(out, sort_keys=True))\n",
      paths);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The comparison covers types as well as texts: a string such as 2024 written without quotes
  // would come back from Python as a number and print differently. The added newline is the one
  // print writes.
  EXPECT_EQ(result.output, json::dumps(expected, json::form_sorted()) + "\n");
}

TEST(ConfigFile, WritesSortedBlockLinesOwnerOnlyAndAtomically) {
  TempDir dir;
  const std::filesystem::path path = dir / "home" / ".tarnel" / "config.yaml";
  Config config;
  config.server_url = "http://127.0.0.1:5959";
  config.python_executable = "/usr/bin/python3";
  config.palantir_live_probe = false;
  config.db_backend = "postgresql";
  config.mongodb_db = "2024";
  config.to_yaml_file(path);  // creates the missing folders
  // The keys come out sorted, not in the order they were set, and fields without a value are left
  // out. "2024" is quoted because plain YAML would read it as an integer, while the boolean stays
  // bare.
  EXPECT_EQ(read_text(path),
            "db_backend: postgresql\n"
            "mongodb_db: \"2024\"\n"
            "palantir_live_probe: false\n"
            "python_executable: /usr/bin/python3\n"
            "server_url: \"http://127.0.0.1:5959\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An existing world-readable file is replaced by an owner-only one, and no
  // temporary file stays behind.
  ::chmod(path.c_str(), 0644);
  Config{}.to_yaml_file(path);
  // A record without values is written as "{}", which is still a YAML mapping.
  EXPECT_EQ(read_text(path), "{}\n");
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Counts the entries of the folder; the one left is config.yaml itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(ConfigFile, SaveIsLoggedToTheGivenLogger) {
  TempDir dir;
  std::ostringstream sink_text;
  auto logger = std::make_shared<spdlog::logger>(
      "config-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(sink_text));
  // The pattern holds only the level and the message. A time stamp would make the exact comparison
  // below impossible.
  logger->set_pattern("%l %v");
  const std::filesystem::path path = dir / "config.yaml";
  Config{}.to_yaml_file(path, logger);
  EXPECT_EQ(sink_text.str(), "info Saved config at " + path.string() + "\n");
}

TEST(ConfigFile, UpdateDropsUnknownKeysKeepsFieldsAndLeavesFileOnFailure) {
  TempDir dir;
  const std::filesystem::path path = dir / "config.yaml";
  write_text(path, "theme: dark\ndb_backend: mongodb\nmongodb_db: runs\n");
  update_config_file(path, [](Config& config) { config.python_executable = "/opt/python"; });
  // "theme" is not a config field, so it disappears with the rewrite, while the two known fields
  // keep their values beside the new one.
  EXPECT_EQ(read_text(path), "db_backend: mongodb\nmongodb_db: runs\npython_executable: /opt/python\n");

  const std::string before = read_text(path);
  // The callback's exception reaches the caller with its own type, and the file must not have been
  // rewritten by then.
  EXPECT_THROW(update_config_file(path, [](Config&) { throw std::invalid_argument("refused"); }),
               std::invalid_argument);
  EXPECT_EQ(read_text(path), before);
}

// Concurrent read-modify-write cycles never lose an update.
TEST(ConfigFile, ConcurrentUpdatesAreSerialised) {
  TempDir dir;
  const std::filesystem::path path = dir / "config.yaml";
  // Four threads with 25 updates each must count to 100; a lost update would leave a smaller
  // number.
  constexpr int kThreads = 4;
  constexpr int kUpdates = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path] {
      for (int i = 0; i < kUpdates; ++i) {
        update_config_file(path, [](Config& config) {
          // mongodb_db serves only as a text field to hold the counter. The very first update
          // finds no file, so the field is none and counting starts at 0.
          const int count = config.mongodb_db ? std::stoi(*config.mongodb_db) : 0;
          config.mongodb_db = std::to_string(count + 1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Config::from_yaml_file(path).mongodb_db, std::to_string(kThreads * kUpdates));
}

}  // namespace
}  // namespace tarnel::config
