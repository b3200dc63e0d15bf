/*
 * Encrypts and decrypts user secrets with AES-256-GCM under one key kept in the OS credential
 * store. Encrypting fetches the key, creating it if there is none, and returns a prefix followed
 * by Base64 of nonce, ciphertext and tag. Decrypting reverses that layout but does not create a
 * key. The key is cached in the object under a mutex after its first successful read.
 */
#include "storage/user_secrets.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/constants.hpp"
#include "common/credential_store.hpp"
#include "common/random_id.hpp"

namespace tarnel::storage {

namespace {

// These sizes fix the stored layout, so changing either makes existing values unreadable. A 5-byte
// secret takes 12 + 5 + 16 = 33 bytes, or 44 Base64 characters after the prefix.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw std::runtime_error("Cannot create an AES-256-GCM context.");
  return context;
}

std::string store_failure(const std::string& what) {
  return "The OS credential store cannot provide the key that encrypts user secrets: " + what;
}

}  // namespace

UserSecrets::UserSecrets(UserSecretsKeyLocation location) : location_(std::move(location)) {}

bool UserSecrets::is_encrypted(const std::string& stored) { return stored.starts_with(ENCRYPTED_VALUE_PREFIX); }

// The mutex is held throughout, so threads sharing this object cannot both create a key. A missing
// key with `create` false gives none, which is not cached, so a later call asks the store again.
std::optional<UserSecrets::Key> UserSecrets::key(bool create) {
  std::lock_guard guard(mutex_);
  if (key_) return key_;
  auto parse = [&](const std::string& text) {
    const auto bytes = base64::decode(text);
    if (!bytes || bytes->size() != Key().size()) {
      throw UserSecretsKeyError(store_failure("the stored key is not 32 bytes of Base64."));
    }
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  };
  try {
    auto stored = credential_store::get_password(location_.service, location_.account);
    if (!stored && create) {
      std::error_code ignored;
      std::filesystem::create_directories(location_.lock_file.parent_path(), ignored);
      atomic_file::ExclusiveLock lock(location_.lock_file);
      // Another process may have stored a key between the first read and taking the lock. Without
      // this second read its key would be overwritten, and values encrypted with it would be lost.
      stored = credential_store::get_password(location_.service, location_.account);
      if (!stored) {
        const auto fresh = random_id::secure_bytes(Key().size());
        credential_store::set_password(location_.service, location_.account, base64::encode(fresh));
        // Use what the store holds, never the value this process proposed.
        stored = credential_store::get_password(location_.service, location_.account);
        if (!stored) throw UserSecretsKeyError(store_failure("the new key was not kept."));
      }
    }
    if (!stored) return std::nullopt;
    key_ = parse(*stored);
    return key_;
  } catch (const credential_store::Unavailable& error) {
    // Store and lock failures become one error type, which is the one `decrypt` catches.
    throw UserSecretsKeyError(store_failure(error.what()));
  } catch (const credential_store::StoreError& error) {
    throw UserSecretsKeyError(store_failure(error.what()));
  } catch (const atomic_file::FileError& error) {
    throw UserSecretsKeyError(store_failure(error.what()));
  }
}

std::string UserSecrets::encrypt(const std::string& plain) {
  // Dereferencing is sound because with `create` true the call either returns a key or throws.
  const Key secret = *key(true);
  // GCM must not reuse a nonce under the same key, so each call draws a new one, and equal texts
  // encrypt to different values.
  const auto nonce = random_id::secure_bytes(kNonceSize);
  std::vector<std::uint8_t> out(nonce);
  out.resize(kNonceSize + plain.size() + kTagSize);
  CipherContext context = new_context();
  int written = 0;
  int final_written = 0;
  // The order matters: the nonce length is set before the nonce is given, and the tag can be read
  // only after the final step. The tag goes right behind the ciphertext, which is as long as the
  // plain text.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, secret.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data() + kNonceSize, &written,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + kNonceSize + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plain.size()) != 1) {
    throw std::runtime_error("AES-256-GCM encryption failed.");
  }
  return ENCRYPTED_VALUE_PREFIX + base64::encode(out);
}

std::optional<std::string> UserSecrets::decrypt(const std::string& stored) {
  // Text without the prefix comes back unchanged and needs no key.
  if (!is_encrypted(stored)) return stored;
  const auto bytes = base64::decode(std::string_view(stored).substr(std::string_view(ENCRYPTED_VALUE_PREFIX).size()));
  // An encrypted empty text is exactly 28 bytes, so anything shorter cannot hold a nonce and a
  // tag.
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  std::optional<Key> secret;
  try {
    // Reading must not create a key, since a new one could not open a value that already exists.
    secret = key(false);
  } catch (const UserSecretsKeyError&) {
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  const std::size_t text_size = bytes->size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  std::vector<std::uint8_t> tag(bytes->end() - kTagSize, bytes->end());
  CipherContext context = new_context();
  int written = 0;
  int final_written = 0;
  // The tag must be set before the final step, which verifies it. The text is already in `plain`
  // by then, so a failure has to return none and drop that buffer.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, secret->data(), bytes->data()) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        bytes->data() + kNonceSize, static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &final_written) != 1) {
    return std::nullopt;
  }
  return plain;
}

UserSecrets& default_user_secrets() {
  // Initialised once even with concurrent first calls, and never deleted, so it stays usable while
  // other static objects are destroyed at exit.
  static UserSecrets* const secrets = new UserSecrets(UserSecretsKeyLocation{
      .lock_file = std::filesystem::path(constants::constants().TARNEL_HOME) / "user_secrets_key.lock"});
  return *secrets;
}

}  // namespace tarnel::storage
