/*
 * Works out the storage settings in force and writes changes to them back. Reading goes field by
 * field: a value in the config record wins over the environment layer, and a secret is fetched
 * through the account name the record holds. Writing sends secrets to the credential store first,
 * then updates the record that names them. Both directions share the account names, so a reference
 * written by a save is what a later resolve hands to load_db_secret.
 */
#include "common/db_config.hpp"

#include "common/constants.hpp"
#include "common/db_secrets.hpp"

#include <cstdlib>
#include <type_traits>

namespace tarnel::config {
namespace {

// The storage variables that make the source "env_var", read at call time.
constexpr const char* kStorageVariables[] = {
    "TARNEL_DB_BACKEND",       "TARNEL_MONGODB_URI",
    "TARNEL_MONGODB_DB",       "TARNEL_PG_DSN",
    "TARNEL_PALANTIR_HOST",    "TARNEL_PALANTIR_ONTOLOGY_API_NAME",
    "TARNEL_PALANTIR_BRANCH",  "TARNEL_PALANTIR_TOKEN",
    "TARNEL_PALANTIR_MANIFEST_PATH", "TARNEL_PALANTIR_LIVE_PROBE",
};

// Reads the live environment, while the setting values come from the layer passed to
// resolve_db_config; the answer affects only the source label. A variable set to an empty text
// counts as unset.
bool storage_variable_set_now() {
  for (const char* name : kStorageVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
}

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

StorageSettings process_storage_environment() {
  const constants::Constants& c = constants::constants();
  return StorageSettings{
      .backend = c.TARNEL_DB_BACKEND,
      .mongodb_uri = c.TARNEL_MONGODB_URI,
      .mongodb_db = c.TARNEL_MONGODB_DB,
      .pg_dsn = c.TARNEL_PG_DSN,
      .palantir_host = c.TARNEL_PALANTIR_HOST,
      .palantir_ontology_api_name = c.TARNEL_PALANTIR_ONTOLOGY_API_NAME,
      .palantir_branch = c.TARNEL_PALANTIR_BRANCH,
      .palantir_token = c.TARNEL_PALANTIR_TOKEN,
      .palantir_manifest_path = c.TARNEL_PALANTIR_MANIFEST_PATH,
      .palantir_live_probe = c.TARNEL_PALANTIR_LIVE_PROBE,
  };
}

// The connection texts and the token go in as they are, unmasked, which matters to whoever logs or
// shows the map.
json::Value DbConfig::to_dict() const {
  json::Value dict = json::Value::object();
  dict["backend"] = backend;
  dict["mongodb_uri"] = mongodb_uri;
  dict["mongodb_db"] = mongodb_db;
  dict["pg_dsn"] = pg_dsn;
  dict["palantir_host"] = text_or_null(palantir_host);
  dict["palantir_ontology_api_name"] = text_or_null(palantir_ontology_api_name);
  dict["palantir_branch"] = palantir_branch;
  dict["palantir_token"] = text_or_null(palantir_token);
  dict["palantir_manifest_path"] = text_or_null(palantir_manifest_path);
  dict["palantir_live_probe"] = palantir_live_probe;
  dict["source"] = source;
  return dict;
}

DbConfig resolve_db_config(const Config& file, const StorageSettings& environment, const SecretLoader& load_secret) {
  bool from_file = false;
  // A field of the file wins whenever it holds a value, an empty text included.
  auto take = [&from_file](const auto& file_value, const auto& environment_value) {
    using Result = std::decay_t<decltype(environment_value)>;
    // Tests presence, not content: a live probe of false in the file beats true from the
    // environment and makes the source "config_file".
    if (file_value) {
      from_file = true;
      return Result(*file_value);
    }
    return environment_value;
  };
  // A secret reference wins only when its entry holds a secret.
  auto take_secret = [&](const std::optional<std::string>& reference, const auto& environment_value) {
    using Result = std::decay_t<decltype(environment_value)>;
    // Without a reference the loader is not called, so a record with no references resolves
    // without touching the credential store. If the entry is missing, the environment value is
    // used and from_file stays as it was.
    if (reference && !reference->empty()) {
      if (std::optional<std::string> secret = load_secret(*reference)) {
        from_file = true;
        return Result(*secret);
      }
    }
    return environment_value;
  };

  DbConfig settings;
  // Non-empty references are loaded whatever the backend is, so a failing store stops the call
  // even when the secret belongs to a backend that is not selected.
  settings.backend = take(file.db_backend, environment.backend);
  settings.mongodb_uri = take_secret(file.mongodb_uri_secret_ref, environment.mongodb_uri);
  settings.mongodb_db = take(file.mongodb_db, environment.mongodb_db);
  settings.pg_dsn = take_secret(file.pg_dsn_secret_ref, environment.pg_dsn);
  settings.palantir_host = take(file.palantir_host, environment.palantir_host);
  settings.palantir_ontology_api_name = take(file.palantir_ontology_api_name, environment.palantir_ontology_api_name);
  settings.palantir_branch = take(file.palantir_branch, environment.palantir_branch);
  settings.palantir_token = take_secret(file.palantir_token_secret_ref, environment.palantir_token);
  settings.palantir_manifest_path = take(file.palantir_manifest_path, environment.palantir_manifest_path);
  settings.palantir_live_probe = take(file.palantir_live_probe, environment.palantir_live_probe);
  // Must follow all the takes, since any of them may set from_file. One field is enough: a file
  // that sets only the branch gives "config_file" even if the other nine settings come from the
  // environment.
  settings.source = from_file ? "config_file" : storage_variable_set_now() ? "env_var" : "default";
  return settings;
}

DbConfig get_db_config(const std::filesystem::path& config_file, const StorageSettings& environment) {
  return resolve_db_config(load_config(config_file), environment, load_db_secret);
}

DbConfig get_db_config() {
  return get_db_config(constants::constants().TARNEL_CONFIG, process_storage_environment());
}

void save_db_config(const std::string& backend, const DbConfigChanges& changes) {
  save_db_config(constants::constants().TARNEL_CONFIG, backend, changes);
}

void save_db_config(const std::filesystem::path& config_file, const std::string& backend,
                    const DbConfigChanges& changes) {
  // An unreadable file fails here, before any secret is stored.
  load_config(config_file);

  // The credential store first, in the order of the fields; the file is only
  // written once every secret is in place.
  auto apply_secret = [](bool clear, const std::optional<std::string>& value, const char* account) {
    // Clear is tested first, so a value given with it is never stored. A value that is empty or
    // only white space makes store_db_secret throw, which ends the save before the file is
    // written.
    if (clear) {
      delete_db_secret(account);
    } else if (value) {
      store_db_secret(account, *value);
    }
  };
  apply_secret(changes.clear_mongodb_uri, changes.mongodb_uri, kMongodbUriAccount);
  apply_secret(changes.clear_pg_dsn, changes.pg_dsn, kPgDsnAccount);
  apply_secret(changes.clear_palantir_token, changes.palantir_token, kPalantirTokenAccount);

  update_config_file(config_file, [&](Config& config) {
    auto set_reference = [](std::optional<std::string>& reference, bool clear, const std::optional<std::string>& value,
                            const char* account) {
      // Same precedence as apply_secret, so the reference and the store entry change together. The
      // record receives the account name, not the secret.
      if (clear) {
        reference.reset();
      } else if (value) {
        reference = account;
      }
    };
    auto set_if_given = [](auto& field, const auto& value) {
      // Plain fields have no clear flag: an absent option keeps the old value, and an empty text
      // replaces it.
      if (value) {
        field = *value;
      }
    };
    config.db_backend = backend;
    set_reference(config.mongodb_uri_secret_ref, changes.clear_mongodb_uri, changes.mongodb_uri, kMongodbUriAccount);
    set_if_given(config.mongodb_db, changes.mongodb_db);
    set_reference(config.pg_dsn_secret_ref, changes.clear_pg_dsn, changes.pg_dsn, kPgDsnAccount);
    set_if_given(config.palantir_host, changes.palantir_host);
    set_if_given(config.palantir_ontology_api_name, changes.palantir_ontology_api_name);
    set_if_given(config.palantir_branch, changes.palantir_branch);
    set_reference(config.palantir_token_secret_ref, changes.clear_palantir_token, changes.palantir_token,
                  kPalantirTokenAccount);
    set_if_given(config.palantir_manifest_path, changes.palantir_manifest_path);
    set_if_given(config.palantir_live_probe, changes.palantir_live_probe);
  });
}

}  // namespace tarnel::config
