#pragma once
// The configuration file "config.yaml" of the home folder: storage settings
// chosen in the user interface and the interpreter that last ran the server.
//
// The file is a YAML mapping, one "key: value" line per set field, keys in
// alphabetical order. Keys that are not fields are ignored on reading and gone
// after the next write. Writes replace the file atomically with owner-only
// permissions; read-modify-write cycles go through `update_config_file`, which
// serialises them across processes with a lock file beside the config file.
#include "common/json_text.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnel::config {

// The file cannot be read or written: it is not valid YAML, not a mapping, a
// field has the wrong type, or the system refused access. what() names the file
// (except for "Config file must contain a YAML mapping.", kept word for word).
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The record stored in the file. Every field is optional; a null value in the
// file reads as absent.
struct Config {
  std::optional<std::string> python_executable{};  // interpreter that last started the server
  std::optional<std::string> server_url{};         // kept as read; nothing uses it
  std::optional<std::string> db_backend{};         // "sqlite", "mongodb", "postgresql" or "palantir"
  std::optional<std::string> mongodb_db{};
  std::optional<std::string> mongodb_uri_secret_ref{};  // credential-store account names
  std::optional<std::string> pg_dsn_secret_ref{};
  std::optional<std::string> palantir_host{};
  std::optional<std::string> palantir_ontology_api_name{};
  std::optional<std::string> palantir_branch{};
  std::optional<std::string> palantir_token_secret_ref{};
  std::optional<std::string> palantir_manifest_path{};
  std::optional<bool> palantir_live_probe{};

  bool operator==(const Config&) const = default;

  // The record in the file at `path`; the empty record when there is no file
  // or the file is empty. Throws ConfigError.
  static Config from_yaml_file(const std::filesystem::path& path);

  // Creates the folder of `path` when missing and replaces the file with this
  // record (atomically, mode 0600), then logs "Saved config at {path}" at info
  // level to `logger`, by default the console logger "Tarnel" when one is
  // registered. Takes no lock: read-modify-write through `update_config_file`.
  // Throws ConfigError.
  void to_yaml_file(const std::filesystem::path& path, const std::shared_ptr<spdlog::logger>& logger = nullptr) const;

  // The set fields as a map, in field order.
  json::Value to_dict() const;

  // The file's text: the set fields in alphabetical key order, block style;
  // "{}" for the empty record.
  std::string to_yaml_text() const;
};

// Parses the text of a config file; `path` only names the file in errors.
Config parse_config_text(const std::string& text, const std::filesystem::path& path);

// The record at `path` (the empty record when there is no file).
Config load_config(const std::filesystem::path& path);

// The record at TARNEL_CONFIG.
Config load_config();

// Under the lock file "{path}.lock": reads the record at `path`, lets `change`
// modify it and writes it back with `to_yaml_file`. A failure of `change`
// leaves the file as it was. Safe between threads and processes.
void update_config_file(const std::filesystem::path& path, const std::function<void(Config&)>& change,
                        const std::shared_ptr<spdlog::logger>& logger = nullptr);

}  // namespace tarnel::config
