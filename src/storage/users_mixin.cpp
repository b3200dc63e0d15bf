/*
 * A user row passes through decrypt_user_row on its way to the caller, whichever lookup found it,
 * and flattened settings have their secrets replaced by encrypted text before the single backend
 * write. USER_SECRET_COLUMNS is the shared list that keeps the two directions in step: a
 * credential column missing from it would be stored and returned untouched. Replay keys take their
 * own path, one encrypted text per vendor, with changes serialised by replay_key_mutex_.
 */
#include "storage/users_mixin.hpp"

#include "common/model_settings_columns.hpp"
#include "common/model_settings_flatten.hpp"
#include "common/unicode.hpp"
#include "storage/main_server_log.hpp"

namespace tarnel::storage {

namespace {

void warn_undecryptable(const std::string& user_id, const std::string& column) {
  if (auto logger = main_server_logger()) {
    logger->warn("Could not decrypt the stored secret {} of user {}; it reads as empty.", column, user_id);
  }
}

}  // namespace

// The list is built on the first call and then shared. Initialisation of a function-local static
// is thread-safe, and the returned reference stays valid for later callers.
const std::vector<std::string>& USER_SECRET_COLUMNS() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (const auto tier : model_settings::USER_LLM_TIERS) {
      for (const auto field : model_settings::TIER_CREDENTIAL_FIELD_NAMES) {
        out.push_back(model_settings::tier_field_column(tier, field));
      }
    }
    return out;
  }();
  return columns;
}

void UsersMixin::use_user_secrets(std::shared_ptr<UserSecrets> secrets) { secrets_ = std::move(secrets); }

UserSecrets& UsersMixin::secrets() { return secrets_ ? *secrets_ : default_user_secrets(); }

Row UsersMixin::decrypt_user_row(Row row) {
  const std::string user_id = row_text(row, "user_id").value_or("");
  for (const std::string& column : USER_SECRET_COLUMNS()) {
    const auto it = row.find(column);
    // Absent columns are not added to the row, and null ones stay null.
    if (it == row.end() || !it->is_string()) continue;
    auto plain = secrets().decrypt(it->get<std::string>());
    if (!plain) warn_undecryptable(user_id, column);
    *it = plain ? json::Value(std::move(*plain)) : json::Value();
  }
  return row;
}

std::optional<Row> UsersMixin::get_user(const std::string& user_id) {
  auto row = backend()->get_user_query(user_id);
  if (!row) return std::nullopt;
  return decrypt_user_row(std::move(*row));
}

std::optional<Row> UsersMixin::find_user_by_id_or_email(const std::string& identifier) {
  const std::string wanted(unicode::py_strip(identifier));
  if (wanted.empty()) return std::nullopt;
  // Holding the pointer keeps the backend alive across both lookups and makes the e-mail query go
  // to the same one as the id query. An id match wins, because the e-mail is tried only when the
  // id finds nothing.
  const std::shared_ptr<DatabaseBackend> store = backend();
  auto row = store->get_user_query(wanted);
  if (!row) row = store->get_user_by_email_query(wanted);
  if (!row) return std::nullopt;
  return decrypt_user_row(std::move(*row));
}

void UsersMixin::update_user_llm_settings(const std::string& user_id, const json::Value& settings) {
  json::Value columns = model_settings::flatten_user_llm_settings(settings);
  for (const std::string& column : USER_SECRET_COLUMNS()) {
    json::Value& value = columns[column];
    // An empty string is stored as it is. It lacks the "enc:v1:" prefix, so decrypt_user_row later
    // returns it unchanged.
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      value = secrets().encrypt(value.get<std::string>());
    }
  }
  // This is the only write and comes after the whole loop, so an exception from encrypt leaves the
  // stored row as it was.
  backend()->update_user_llm_settings_query(user_id, columns);
}

void UsersMixin::update_user_llm_tier_verification(const std::string& user_id,
                                                   const std::map<std::string, bool>& verified) {
  backend()->update_user_llm_tier_verification_query(user_id, verified);
}

json::Value UsersMixin::get_replay_api_keys(const std::string& user_id) {
  json::Value keys = json::Value::object();
  const json::Value stored_keys = backend()->get_replay_api_keys_query(user_id);
  for (const auto& [vendor, stored] : stored_keys.items()) {
    // Entries that are not text are skipped without a warning; only a failed decryption is logged.
    if (!stored.is_string()) continue;
    auto plain = secrets().decrypt(stored.get<std::string>());
    if (!plain) {
      warn_undecryptable(user_id, "replay_api_keys_json[" + vendor + "]");
      continue;
    }
    keys[vendor] = std::move(*plain);
  }
  return keys;
}

void UsersMixin::update_replay_api_key(const std::string& user_id, const std::string& vendor,
                                       const OptText& api_key) {
  // Encryption runs before the mutex is taken, so creating the key, which may wait on a lock file,
  // does not hold up other replay-key changes. Only none removes a key: an empty string is
  // encrypted and stored like other text.
  const OptText stored = api_key ? OptText(secrets().encrypt(*api_key)) : std::nullopt;
  std::lock_guard guard(replay_key_mutex_);
  backend()->update_replay_api_key_query(user_id, vendor, stored);
}

}  // namespace tarnel::storage
