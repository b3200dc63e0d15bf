#include "common/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace tarnel::credential_store {
namespace {

// Python's keyring writes each item into the default collection with exactly
// these three attributes and no "xdg:schema" attribute; its lookups match
// "service" and "username" only. Our items carry the same three attributes so
// that a write from either side replaces the other's item instead of leaving a
// second one beside it.
constexpr const char* kApplication = "Python keyring library";

// Used for lookups and deletions only: DONT_MATCH_NAME keeps "xdg:schema" out
// of the search, so items written by keyring are found. Items are stored
// without a schema, because libsecret would add "xdg:schema" to them.
const SecretSchema kKeyringSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// One operation at a time: the synchronous libsecret calls share one service
// connection and run their own short main loop.
std::mutex store_mutex;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

struct ServiceDeleter {
  void operator()(SecretService* service) const { g_object_unref(service); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceDeleter>;

// The attribute strings must outlive the table (it does not copy them).
Attributes make_attributes(const std::string& service, const std::string& account, bool with_application) {
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  if (with_application) {
    g_hash_table_insert(attributes.get(), const_cast<char*>("application"), const_cast<char*>(kApplication));
  }
  return attributes;
}

// A failure that means the Secret Service itself is gone (daemon stopped, bus
// closed), as opposed to a failure of one request.
bool means_unreachable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

[[noreturn]] void throw_operation_error(GError* raw) {
  ErrorPtr error(raw);
  std::string message = error->message != nullptr ? error->message : "unknown credential store error";
  if (means_unreachable(error.get())) {
    // Drop the cached connection so that the next call connects afresh.
    secret_service_disconnect();
    throw Unavailable(message);
  }
  throw StoreError(message);
}

// Caller holds store_mutex.
ServicePtr connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  if (service == nullptr) {
    ErrorPtr error(raw);
    throw Unavailable(error && error->message ? error->message : "no Secret Service on the session bus");
  }
  return ServicePtr(service);
}

}  // namespace

bool available() {
  std::lock_guard lock(store_mutex);
  try {
    connect();
    return true;
  } catch (const Unavailable&) {
    return false;
  }
}

void set_password(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard lock(store_mutex);
  ServicePtr connection = connect();
  Attributes attributes = make_attributes(service, account, true);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = "Password for '" + account + "' on '" + service + "'";
  GError* error = nullptr;
  // A null collection is the default collection, where keyring writes too;
  // the Secret Service replaces an item with the same attributes.
  if (!secret_service_store_sync(connection.get(), nullptr, attributes.get(), nullptr, label.c_str(), value.get(),
                                 nullptr, &error)) {
    throw_operation_error(error);
  }
}

std::optional<std::string> get_password(const std::string& service, const std::string& account) {
  std::lock_guard lock(store_mutex);
  ServicePtr connection = connect();
  Attributes attributes = make_attributes(service, account, false);
  GError* error = nullptr;
  ValuePtr value(secret_service_lookup_sync(connection.get(), &kKeyringSchema, attributes.get(), nullptr, &error));
  if (error != nullptr) {
    throw_operation_error(error);
  }
  if (!value) {
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

bool delete_password(const std::string& service, const std::string& account) {
  std::lock_guard lock(store_mutex);
  ServicePtr connection = connect();
  Attributes attributes = make_attributes(service, account, false);
  GError* error = nullptr;
  // Removes every matching item, so duplicates written by other tools go too.
  const gboolean removed = secret_service_clear_sync(connection.get(), &kKeyringSchema, attributes.get(), nullptr, &error);
  if (error != nullptr) {
    throw_operation_error(error);
  }
  return removed != FALSE;
}

}  // namespace tarnel::credential_store
