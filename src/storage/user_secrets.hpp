#pragma once
// Encryption at rest of the secret values of user rows (provider credentials of
// the model settings and replay keys).
//
// The key: 32 random bytes, Base64 text in the OS credential store (service
// "tarnel-db", account "tarnel.user_secrets_key"). A process loads it once and
// holds it in memory; an absent key is never remembered, so a key that another
// process creates later is found at the next need. Only a write creates the key,
// and it does so under an exclusive lock file in the home folder: it reads again
// under the lock, stores a fresh key only when there still is none, and then uses
// what the store holds. So processes that race end with one key and no value is
// ever written under a key that lost.
//
// Encrypted form: "enc:v1:" + Base64(12-byte random nonce + AES-256-GCM
// ciphertext of the UTF-8 bytes + 16-byte tag). A value without that prefix is
// plain text written before encryption existed and is read unchanged.
//
// Thread-safe.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnel::storage {

inline constexpr const char* USER_SECRETS_KEY_SERVICE = "tarnel-db";
inline constexpr const char* USER_SECRETS_KEY_ACCOUNT = "tarnel.user_secrets_key";
inline constexpr const char* ENCRYPTED_VALUE_PREFIX = "enc:v1:";

// The credential store cannot give or keep the key; nothing was written.
struct UserSecretsKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UserSecretsKeyLocation {
  std::string service = USER_SECRETS_KEY_SERVICE;
  std::string account = USER_SECRETS_KEY_ACCOUNT;
  std::filesystem::path lock_file;  // serialises the key's creation across processes
};

class UserSecrets {
 public:
  explicit UserSecrets(UserSecretsKeyLocation location);

  // The encrypted form of `plain`; creates the key when there is none. Throws
  // UserSecretsKeyError naming the credential store when the key cannot be
  // read, created or is malformed.
  std::string encrypt(const std::string& plain);

  // The plain value: text without the prefix unchanged; the decrypted text of an
  // encrypted value; none when it cannot be decrypted (no key, wrong key,
  // damaged value). Never creates the key. Throws nothing.
  std::optional<std::string> decrypt(const std::string& stored);

  static bool is_encrypted(const std::string& stored);

 private:
  using Key = std::array<std::uint8_t, 32>;
  // The key, loading it (and with `create`, creating it) when not held yet.
  std::optional<Key> key(bool create);

  UserSecretsKeyLocation location_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

// The process's instance: the credential-store entry above and the lock file
// "user_secrets_key.lock" in the home folder.
UserSecrets& default_user_secrets();

}  // namespace tarnel::storage
