#pragma once
// The user operations of the storage facade: user rows with their per-tier model
// settings, verified flags and replay keys.
//
// Secret values (the credential columns of every tier and each replay key) are
// encrypted here, before any backend sees them, and decrypted on the way out
// (user_secrets.hpp). A stored value that cannot be decrypted reads as none and
// a warning naming the user and the column goes to the main server log.
//
// Thread-safe. Replay-key changes read and rewrite the whole map, under one
// mutex of the facade.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "storage/backend_source.hpp"
#include "storage/rows.hpp"
#include "storage/user_secrets.hpp"

namespace tarnel::storage {

class UsersMixin : public virtual BackendSource {
 public:
  // The row with its secret columns decrypted, or none.
  std::optional<Row> get_user(const std::string& user_id);
  // The trimmed identifier as a user id, else as an e-mail (letter case
  // ignored); none for a blank identifier.
  std::optional<Row> find_user_by_id_or_email(const std::string& identifier);
  // Nested settings (tier -> field -> value) flattened to the 55 columns, the
  // non-empty secrets encrypted, then written in one statement. Throws
  // UserSecretsKeyError (nothing written) when the key is unavailable.
  void update_user_llm_settings(const std::string& user_id, const json::Value& settings);
  // Tier -> verified; tiers not named keep their flags.
  void update_user_llm_tier_verification(const std::string& user_id, const std::map<std::string, bool>& verified);
  // Vendor -> decrypted key; keys that cannot be decrypted are left out.
  json::Value get_replay_api_keys(const std::string& user_id);
  // Sets (encrypted) or, with none, removes the vendor's key; other vendors stay.
  void update_replay_api_key(const std::string& user_id, const std::string& vendor, const OptText& api_key);

  // The encryption to use instead of the process's own (tests). Call it before
  // the facade is shared between threads.
  void use_user_secrets(std::shared_ptr<UserSecrets> secrets);

 private:
  UserSecrets& secrets();
  Row decrypt_user_row(Row row);

  std::mutex replay_key_mutex_;
  std::shared_ptr<UserSecrets> secrets_;
};

// The secret columns of the user row: per tier, the credential fields.
const std::vector<std::string>& USER_SECRET_COLUMNS();

}  // namespace tarnel::storage
