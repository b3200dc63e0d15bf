#pragma once
// The operating system's credential store (Secret Service through libsecret).
// Items carry the attributes "service" and "username", exactly as Python's
// keyring library writes them, so the recording client and these tools share
// entries (service "tarnel-db" for storage secrets, "tarnel-agent" for agent
// connections).
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnel::credential_store {

// The store cannot be used at all: no Secret Service on the session bus, or no
// session bus. Callers turn this into their own "OS credential storage is
// required ..." message.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any other failure of the store; what() is the store's own error text.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True when a Secret Service answers. Never throws.
bool available();

// Writes `secret` under (service, account), replacing an earlier item.
// Throws Unavailable or StoreError. Thread-safe.
void set_password(const std::string& service, const std::string& account, const std::string& secret);

// The secret under (service, account), or nullopt when there is no item.
// Throws Unavailable or StoreError. Thread-safe.
std::optional<std::string> get_password(const std::string& service, const std::string& account);

// Removes the item; returns false when there was none. Throws Unavailable or
// StoreError. Thread-safe.
bool delete_password(const std::string& service, const std::string& account);

}  // namespace tarnel::credential_store
