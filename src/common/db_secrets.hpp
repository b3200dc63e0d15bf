#pragma once
// Storage connection secrets in the operating system's credential store,
// service "tarnel-db", one account per secret; the config file holds only the
// account name. Shared with the recording client, which reads the same items.
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnel::config {

inline constexpr const char* kDbSecretService = "tarnel-db";
inline constexpr const char* kMongodbUriAccount = "tarnel.mongodb_uri";
inline constexpr const char* kPgDsnAccount = "tarnel.pg_dsn";
inline constexpr const char* kPalantirTokenAccount = "tarnel.palantir_token";

// Storing, reading or deleting a secret failed; what() is the message for the
// user ("OS credential storage is required ...", "Cannot store an empty
// database secret.", "Could not store/read database secret ...").
struct DbSecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Stores `value` trimmed of surrounding white space under `account`, replacing
// an earlier secret. An empty result is refused before the store is touched.
void store_db_secret(const std::string& account, const std::string& value);

// The secret under `account`, or nullopt when there is none or it is empty.
std::optional<std::string> load_db_secret(const std::string& account);

// Removes the secret under `account`. A missing entry or any failure of the
// store other than its absence is ignored.
void delete_db_secret(const std::string& account);

}  // namespace tarnel::config
