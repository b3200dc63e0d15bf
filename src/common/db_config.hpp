#pragma once
// Effective storage settings, resolved field by field: the config file first,
// then the environment (as read at process start), then built-in defaults.
#include "common/config.hpp"
#include "common/json_text.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnel::config {

// The ten storage settings: one layer of them (the environment as read at
// process start), or the effective result.
struct StorageSettings {
  std::string backend{};
  std::string mongodb_uri{};
  std::string mongodb_db{};
  std::string pg_dsn{};
  std::optional<std::string> palantir_host{};
  std::optional<std::string> palantir_ontology_api_name{};
  std::string palantir_branch{};
  std::optional<std::string> palantir_token{};
  std::optional<std::string> palantir_manifest_path{};
  bool palantir_live_probe = false;

  bool operator==(const StorageSettings&) const = default;
};

// The environment layer: the storage constants of this process. The texts with
// a built-in default always hold a value here.
StorageSettings process_storage_environment();

// The eleven effective settings. `source` is "config_file" when any field came
// from the file, else "env_var" when one of the ten storage variables is set to
// a non-empty value in the environment at the time of the call, else "default".
struct DbConfig : StorageSettings {
  std::string source{};

  bool operator==(const DbConfig&) const = default;

  // The map of the eleven keys, a missing value as null.
  json::Value to_dict() const;
};

// Reads the secret under an account: nullopt when missing or empty; throws
// when the store fails.
using SecretLoader = std::function<std::optional<std::string>(const std::string& account)>;

// Resolves the settings from a record, an environment layer and a secret
// reader. A reference whose entry is missing or empty falls through to the
// environment; a failure of `load_secret` propagates.
DbConfig resolve_db_config(const Config& file, const StorageSettings& environment, const SecretLoader& load_secret);

// The settings from the config file at `config_file` and the credential store.
// Reads both afresh on every call. Throws ConfigError or DbSecretError.
DbConfig get_db_config(const std::filesystem::path& config_file, const StorageSettings& environment);

// get_db_config with TARNEL_CONFIG and this process's storage constants.
DbConfig get_db_config();

// The named options of `save_db_config`. An absent option leaves its field as
// it is; an empty text is a value. A clear flag wins over a value given in the
// same call.
struct DbConfigChanges {
  std::optional<std::string> mongodb_uri{};
  std::optional<std::string> mongodb_db{};
  std::optional<std::string> pg_dsn{};
  bool clear_mongodb_uri = false;
  bool clear_pg_dsn = false;
  std::optional<std::string> palantir_host{};
  std::optional<std::string> palantir_ontology_api_name{};
  std::optional<std::string> palantir_branch{};
  std::optional<std::string> palantir_token{};
  bool clear_palantir_token = false;
  std::optional<std::string> palantir_manifest_path{};
  std::optional<bool> palantir_live_probe{};
};

// Persists the storage settings: secrets go to the credential store (in the
// order MongoDB URI, PostgreSQL string, Foundry token) and only their account
// names to the file; then the record is written. A failure of the store leaves
// the file untouched (secrets stored earlier in the same call stay stored).
// The file is read first, so an unreadable file fails before any secret is
// stored. Throws ConfigError or DbSecretError.
void save_db_config(const std::filesystem::path& config_file, const std::string& backend,
                    const DbConfigChanges& changes = {});

// save_db_config on TARNEL_CONFIG.
void save_db_config(const std::string& backend, const DbConfigChanges& changes = {});

}  // namespace tarnel::config
