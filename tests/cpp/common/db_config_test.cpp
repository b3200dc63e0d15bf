/*
 * Checks how database settings are put together from the config file, the environment layer and
 * the credential store, and how saving splits them again between file and store. Most tests pass
 * resolve_db_config a parsed config, a settings struct and a fake secret loader, so they need no
 * real store. The reported source also depends on the process's own variables, which is why those
 * tests clear them first. One test, run only in a keyring session, saves and reads back through
 * the real store.
 */
#include "common/db_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "common/credential_store.hpp"
#include "common/db_secrets.hpp"
#include "support/temp_dir.hpp"

namespace tarnel::config {
namespace {

using tarnel::testing::ScopedEnv;
using tarnel::testing::TempDir;

// Keep this list complete: a storage variable missing here could leak in from the shell running
// the tests and turn an expected source of "default" into "env_var".
constexpr const char* kStorageVariables[] = {
    "TARNEL_DB_BACKEND",    "TARNEL_MONGODB_URI",   "TARNEL_MONGODB_DB",
    "TARNEL_PG_DSN",        "TARNEL_PALANTIR_HOST", "TARNEL_PALANTIR_ONTOLOGY_API_NAME",
    "TARNEL_PALANTIR_BRANCH", "TARNEL_PALANTIR_TOKEN", "TARNEL_PALANTIR_MANIFEST_PATH",
    "TARNEL_PALANTIR_LIVE_PROBE",
};

// No storage variable set in this process for the life of the object.
struct CleanStorageSettings {
  // Held by pointer, so a growing vector moves only the pointers and each ScopedEnv stays where it
  // was built.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  // Create this before any other ScopedEnv in a test. Created later, it would clear the variable
  // the test has just set; created first, it is also undone last.
  CleanStorageSettings() {
    for (const char* name : kStorageVariables) cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
};

// The environment layer as the constants hold it when no variable is set.
StorageSettings default_environment() {
  return StorageSettings{
      .backend = "sqlite",
      .mongodb_uri = "mongodb://localhost:27017",
      .mongodb_db = "tarnel",
      .pg_dsn = "postgresql://localhost:5432/tarnel",
      .palantir_branch = "main",
  };
}

// The loader keeps its own copy of the entries, so it outlives the argument. An empty entry gives
// none, as load_db_secret does for the real store.
SecretLoader secrets_from(std::map<std::string, std::string> entries) {
  return [entries](const std::string& account) -> std::optional<std::string> {
    const auto it = entries.find(account);
    if (it == entries.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

Config parse(const std::string& text) { return parse_config_text(text, "config.yaml"); }

TEST(DbConfig, DefaultsWhenNothingIsConfigured) {
  CleanStorageSettings clean;
  const DbConfig settings = resolve_db_config(Config{}, default_environment(), secrets_from({}));
  // Comparing the whole text pins the member names, their order and the nulls for unset fields,
  // not just the values.
  EXPECT_EQ(json::dumps(settings.to_dict()),
            R"({"backend": "sqlite", "mongodb_uri": "mongodb://localhost:27017", "mongodb_db": "tarnel", )"
            R"("pg_dsn": "postgresql://localhost:5432/tarnel", "palantir_host": null, )"
            R"("palantir_ontology_api_name": null, "palantir_branch": "main", "palantir_token": null, )"
            R"("palantir_manifest_path": null, "palantir_live_probe": false, "source": "default"})");
  // The interpreter path is not a storage setting.
  EXPECT_EQ(resolve_db_config(parse("python_executable: /usr/bin/python3\n"), default_environment(), secrets_from({}))
                .source,
            "default");
}

TEST(DbConfig, FileWinsOverEnvironmentFieldByField) {
  CleanStorageSettings clean;
  // The variable and the struct field are both needed: the value is taken from the struct, while
  // the source is judged by the process's variables.
  ScopedEnv backend("TARNEL_DB_BACKEND", "postgresql");
  StorageSettings environment = default_environment();
  environment.backend = "postgresql";
  environment.palantir_host = "env.example.com";

  DbConfig settings = resolve_db_config(Config{}, environment, secrets_from({}));
  EXPECT_EQ(settings.backend, "postgresql");
  EXPECT_EQ(settings.source, "env_var");

  // The file names only the backend and the probe, so the host still comes from the environment
  // layer. The source is "config_file" even though the result is a mixture.
  settings = resolve_db_config(parse("db_backend: mongodb\npalantir_live_probe: true\n"), environment, secrets_from({}));
  EXPECT_EQ(settings.backend, "mongodb");
  EXPECT_EQ(settings.palantir_host, "env.example.com");
  EXPECT_TRUE(settings.palantir_live_probe);
  EXPECT_EQ(settings.source, "config_file");

  // An empty text in the file is a value.
  settings = resolve_db_config(parse("db_backend: \"\"\n"), environment, secrets_from({}));
  // The empty text replaces "postgresql" from the environment; only a field absent from the file
  // falls through.
  EXPECT_EQ(settings.backend, "");
  EXPECT_EQ(settings.source, "config_file");
}

TEST(DbConfig, EnvironmentSourceIsDecidedAtCallTime) {
  CleanStorageSettings clean;
  {
    // A variable set to empty text does not count as configuration when the source is decided. The
    // block ends its life before the next case.
    ScopedEnv empty("TARNEL_PALANTIR_TOKEN", "");
    EXPECT_EQ(resolve_db_config(Config{}, default_environment(), secrets_from({})).source, "default");
  }
  // "no" turns nothing on, but it is not empty, so it changes the source to "env_var" although the
  // settings passed in are the same defaults.
  ScopedEnv probe("TARNEL_PALANTIR_LIVE_PROBE", "no");
  EXPECT_EQ(resolve_db_config(Config{}, default_environment(), secrets_from({})).source, "env_var");
}

TEST(DbConfig, SecretReferencesFollowTheCredentialStore) {
  CleanStorageSettings clean;
  // Three outcomes in one file: the first reference finds a secret, the second has no entry, and
  // the third has an empty one.
  const Config file = parse(
      "pg_dsn_secret_ref: tarnel.pg_dsn\nmongodb_uri_secret_ref: missing\npalantir_token_secret_ref: empty\n");
  DbConfig settings = resolve_db_config(file, default_environment(),
                                        secrets_from({{"tarnel.pg_dsn", "postgresql://u:p@db/x"}, {"empty", ""}}));
  EXPECT_EQ(settings.pg_dsn, "postgresql://u:p@db/x");
  // An unresolved reference falls back to the environment layer. The token has no default there,
  // so it stays none.
  EXPECT_EQ(settings.mongodb_uri, "mongodb://localhost:27017");
  EXPECT_FALSE(settings.palantir_token.has_value());
  // One resolved reference is enough to make the file the source.
  EXPECT_EQ(settings.source, "config_file");

  // A reference whose entry is missing does not make the source the file.
  settings = resolve_db_config(parse("pg_dsn_secret_ref: tarnel.pg_dsn\n"), default_environment(), secrets_from({}));
  EXPECT_EQ(settings.pg_dsn, "postgresql://localhost:5432/tarnel");
  EXPECT_EQ(settings.source, "default");

  // A failing store is not a missing entry: no settings at all.
  const SecretLoader failing = [](const std::string&) -> std::optional<std::string> {
    throw DbSecretError("Could not read database secret from OS credential storage: locked");
  };
  // Falling back here would quietly select the default database although the configured one is
  // merely out of reach at the moment.
  EXPECT_THROW(resolve_db_config(parse("pg_dsn_secret_ref: tarnel.pg_dsn\n"), default_environment(), failing),
               DbSecretError);
}

TEST(DbConfig, ReadingAMalformedFileFails) {
  TempDir dir;
  // The unclosed bracket makes this invalid YAML. The temporary stream is closed at the end of the
  // statement, so the text is on disk before it is read.
  std::ofstream(dir / "config.yaml") << "db_backend: [sqlite\n";
  EXPECT_THROW(get_db_config(dir / "config.yaml", default_environment()), ConfigError);
}

TEST(DbConfig, EmptySecretIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::filesystem::path path = dir / "config.yaml";
  try {
    // Only spaces and a tab, which leave nothing after trimming. There is no keyring guard on this
    // test, so the refusal has to come before the store is needed.
    save_db_config(path, "postgresql", {.pg_dsn = "  \t "});
    FAIL() << "saved an empty secret";
  } catch (const DbSecretError& error) {
    EXPECT_STREQ(error.what(), "Cannot store an empty database secret.");
  }
  // No file may appear either, or it could refer to a secret that was never stored.
  EXPECT_FALSE(std::filesystem::exists(path));
}

bool in_keyring_session() {
  const char* flag = std::getenv("TARNEL_IN_KEYRING_SESSION");
  return flag != nullptr && std::string(flag) == "1";
}

// The fixed accounts of the storage secrets are shared by every test process of
// the session, so every save through the real store happens in this one test.
TEST(DbConfigKeyring, SaveStoresSecretsKeepsOtherBackendsAndClears) {
  if (!in_keyring_session()) GTEST_SKIP() << "needs the credential store of scripts/with-keyring";
  CleanStorageSettings clean;
  TempDir dir;
  const std::filesystem::path path = dir / "config.yaml";

  // A malformed file fails before any secret is stored.
  delete_db_secret(kMongodbUriAccount);
  std::ofstream(path) << "db_backend: {\n";
  EXPECT_THROW(save_db_config(path, "mongodb", {.mongodb_uri = "mongodb://u:p@m/db"}), ConfigError);
  // Meaningful only because the entry was deleted beforehand: a value left by an earlier run would
  // otherwise look like one stored by the failed save.
  EXPECT_EQ(load_db_secret(kMongodbUriAccount), std::nullopt);
  // Saving reads the existing file first, so the broken one would make the next save fail too.
  std::filesystem::remove(path);

  // Values for other backends are saved along with the chosen one. The three secrets go to the
  // credential store, and the file receives only their account names.
  save_db_config(path, "postgresql",
                 {.mongodb_uri = "mongodb://u:p@m/db",
                  .mongodb_db = "runs",
                  .pg_dsn = "  postgresql://u:p@db:5433/x \n",
                  .palantir_host = "foundry.example.com",
                  .palantir_token = "tok",
                  .palantir_live_probe = true});
  Config file = Config::from_yaml_file(path);
  EXPECT_EQ(file.db_backend, "postgresql");
  EXPECT_EQ(file.pg_dsn_secret_ref, kPgDsnAccount);
  EXPECT_EQ(file.mongodb_uri_secret_ref, kMongodbUriAccount);
  EXPECT_EQ(file.palantir_token_secret_ref, kPalantirTokenAccount);
  EXPECT_EQ(load_db_secret(kPgDsnAccount), "postgresql://u:p@db:5433/x");

  // No loader is passed, so the references in the file are resolved through the real store,
  // completing the round trip.
  DbConfig settings = get_db_config(path, default_environment());
  EXPECT_EQ(settings.pg_dsn, "postgresql://u:p@db:5433/x");
  EXPECT_EQ(settings.palantir_token, "tok");
  EXPECT_EQ(settings.source, "config_file");

  // Switching backends keeps the other backends' settings.
  save_db_config(path, "sqlite");
  const Config after_switch = Config::from_yaml_file(path);
  // Copying the earlier config and changing one field makes the comparison cover every other
  // setting, so any that the switch dropped would be noticed.
  Config expected = file;
  expected.db_backend = "sqlite";
  EXPECT_EQ(after_switch, expected);

  // A clear flag wins over a value given with it.
  save_db_config(path, "sqlite", {.pg_dsn = "postgresql://other/db", .clear_pg_dsn = true});
  file = Config::from_yaml_file(path);
  // Both halves must go: the reference in the file and the entry in the store. With neither left,
  // the connection text is the environment default again.
  EXPECT_FALSE(file.pg_dsn_secret_ref.has_value());
  EXPECT_EQ(load_db_secret(kPgDsnAccount), std::nullopt);
  EXPECT_EQ(get_db_config(path, default_environment()).pg_dsn, "postgresql://localhost:5432/tarnel");

  // Removes the two remaining secrets, so the shared accounts are empty again for whatever uses
  // the session next.
  save_db_config(path, "sqlite", {.clear_mongodb_uri = true, .clear_palantir_token = true});
  file = Config::from_yaml_file(path);
  EXPECT_FALSE(file.mongodb_uri_secret_ref.has_value());
  EXPECT_FALSE(file.palantir_token_secret_ref.has_value());
  EXPECT_EQ(load_db_secret(kMongodbUriAccount), std::nullopt);
  EXPECT_EQ(load_db_secret(kPalantirTokenAccount), std::nullopt);
  // Clearing what is not there is fine.
  EXPECT_NO_THROW(save_db_config(path, "sqlite", {.clear_pg_dsn = true}));
}

}  // namespace
}  // namespace tarnel::config
