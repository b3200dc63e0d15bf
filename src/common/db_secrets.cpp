/*
 * Wraps the credential store for database secrets under one service name, trimming and checking
 * values on the way in and treating empty ones as missing on the way out. The store's exceptions
 * are turned into DbSecretError, so callers have a single type to catch; deletion alone lets a
 * StoreError pass in silence.
 */
#include "common/db_secrets.hpp"

#include "common/credential_store.hpp"
#include "common/unicode.hpp"

namespace tarnel::config {
namespace {

const std::string kStoreRequired =
    "OS credential storage is required to store local database secrets. Install/enable a keyring backend (macOS "
    "Keychain, Windows Credential Manager, or Linux Secret Service/libsecret) and retry.";

}  // namespace

void store_db_secret(const std::string& account, const std::string& value) {
  // Trimming comes before the check, so a value of only spaces is refused too.
  const std::string secret(unicode::py_strip(value));
  if (secret.empty()) {
    throw DbSecretError("Cannot store an empty database secret.");
  }
  try {
    credential_store::set_password(kDbSecretService, account, secret);
  } catch (const credential_store::Unavailable&) {
    throw DbSecretError(kStoreRequired);
  } catch (const credential_store::StoreError& error) {
    throw DbSecretError(std::string("Could not store database secret in OS credential storage: ") + error.what());
  }
}

std::optional<std::string> load_db_secret(const std::string& account) {
  std::optional<std::string> secret;
  try {
    secret = credential_store::get_password(kDbSecretService, account);
  } catch (const credential_store::Unavailable&) {
    throw DbSecretError(kStoreRequired);
  } catch (const credential_store::StoreError& error) {
    throw DbSecretError(std::string("Could not read database secret from OS credential storage: ") + error.what());
  }
  // With nullopt for an empty entry, resolve_db_config falls back to the environment.
  if (!secret || secret->empty()) {
    return std::nullopt;
  }
  return secret;
}

void delete_db_secret(const std::string& account) {
  try {
    // The result is dropped because a missing entry is no error here; an unreachable store still
    // throws, which stops save_db_config before it changes the file.
    credential_store::delete_password(kDbSecretService, account);
  } catch (const credential_store::Unavailable&) {
    throw DbSecretError(kStoreRequired);
  } catch (const credential_store::StoreError&) {
    // Deleting is best effort once the store is reachable: the config file no
    // longer names the entry, so a leftover item is never read.
  }
}

}  // namespace tarnel::config
