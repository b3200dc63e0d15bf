/*
 * Tests the credential store from two sides. In a keyring session, secrets written by this code
 * are read by Python's keyring library in a child process and the other way round, which shows
 * that both use the same items. With the session bus hidden, fresh child processes check that
 * operations report an unreachable store instead of an empty one. The database-secret functions
 * are tested under both conditions.
 */
#include "common/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/db_secrets.hpp"
#include "support/python.hpp"
#include "support/temp_dir.hpp"

namespace tarnel::credential_store {
namespace {

using tarnel::testing::run_python;

// Only the exact value "1" counts. The null test must come first, because building a std::string
// from null is undefined.
bool in_keyring_session() {
  const char* flag = std::getenv("TARNEL_IN_KEYRING_SESSION");
  return flag != nullptr && std::string(flag) == "1";
}

// A service of this test process only, so parallel test processes sharing the
// session's store never meet.
std::string test_service() { return "tarnel-test-" + std::to_string(::getpid()); }

// Returns the script's raw output, final newline included. "get" prints the repr, so a stored text
// arrives in quotes and a missing one as bare None. The script unpacks four arguments, so the
// secret is passed even when the call ignores it.
std::string python_keyring(const std::string& call, const std::string& service, const std::string& account,
                           const std::string& secret = "") {
  const auto result = run_python(
      "import sys, keyring\n"
      "call, service, account, secret = sys.argv[1:5]\n"
      "if call == 'get':\n"
      "    print(repr(keyring.get_password(service, account)))\n"
      "elif call == 'count':\n"
      "    import secretstorage\n"
      "    connection = secretstorage.dbus_init()\n"
      "    found = secretstorage.search_items(connection, {'service': service, 'username': account})\n"
      "    print(len(list(found)))\n"
      "elif call == 'set':\n"
      "    keyring.set_password(service, account, secret)\n"
      "    print('set')\n",
      {call, service, account, secret});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

class CredentialStoreInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so nothing touches a store outside the
    // session.
    if (!in_keyring_session()) GTEST_SKIP() << "needs the credential store of scripts/with-keyring";
  }
};

TEST_F(CredentialStoreInterop, WrittenHereReadByPythonKeyring) {
  const std::string service = test_service();
  EXPECT_TRUE(available());
  // The accented letter takes two bytes in UTF-8, so a mismatch in text encoding between the two
  // sides would show.
  set_password(service, "acct-cpp", "s\u00e9cret one");
  EXPECT_EQ(python_keyring("get", service, "acct-cpp"), "'s\u00e9cret one'\n");
  EXPECT_TRUE(delete_password(service, "acct-cpp"));
  EXPECT_EQ(python_keyring("get", service, "acct-cpp"), "None\n");
}

TEST_F(CredentialStoreInterop, WrittenByPythonKeyringReadAndReplacedHere) {
  const std::string service = test_service();
  python_keyring("set", service, "acct-py", "from python");
  EXPECT_EQ(get_password(service, "acct-py"), "from python");
  // A write from either side replaces the item the other wrote: one item stays.
  set_password(service, "acct-py", "from c++");
  EXPECT_EQ(python_keyring("get", service, "acct-py"), "'from c++'\n");
  python_keyring("set", service, "acct-py", "python again");
  EXPECT_EQ(get_password(service, "acct-py"), "python again");
  // Reading one secret would not reveal a second item with the same attributes; counting them
  // does.
  EXPECT_EQ(python_keyring("count", service, "acct-py"), "1\n");
  EXPECT_TRUE(delete_password(service, "acct-py"));
  EXPECT_EQ(get_password(service, "acct-py"), std::nullopt);
  // Deleting an absent entry is reported by the result, not by an exception.
  EXPECT_FALSE(delete_password(service, "acct-py"));
}

TEST_F(CredentialStoreInterop, DbSecretsAreTrimmedAndEmptyReadsAsNone) {
  // Accounts of this process under the real "tarnel-db" service.
  const std::string account = "test.db-secret." + std::to_string(::getpid());
  // Python reads the entry without the spaces and newline, which proves that trimming happens on
  // writing and not merely on loading.
  config::store_db_secret(account, "  postgresql://u:p@h/db\n");
  EXPECT_EQ(python_keyring("get", "tarnel-db", account), "'postgresql://u:p@h/db'\n");
  EXPECT_EQ(config::load_db_secret(account), "postgresql://u:p@h/db");
  // Written through Python to get an empty entry into the store without passing through
  // store_db_secret.
  python_keyring("set", "tarnel-db", account, "");
  EXPECT_EQ(config::load_db_secret(account), std::nullopt);
  config::delete_db_secret(account);
  EXPECT_NO_THROW(config::delete_db_secret(account));
  EXPECT_EQ(config::load_db_secret(account), std::nullopt);
}

// Without a session bus nothing can reach a Secret Service. Each case runs in
// a fresh process (death-test style "threadsafe" re-executes the binary), so
// no connection made earlier in this process is reused.
class CredentialStoreUnavailable : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Must stay above empty_runtime_, which takes its path: members are built in declaration order
  // and destroyed in reverse.
  tarnel::testing::TempDir empty_runtime_dir_;
  tarnel::testing::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  // D-Bus clients may also look for a bus through the X display or in the runtime folder, so
  // hiding the bus address alone is not enough.
  tarnel::testing::ScopedEnv no_display_{"DISPLAY", nullptr};
  tarnel::testing::ScopedEnv empty_runtime_{"XDG_RUNTIME_DIR", empty_runtime_dir_.path().c_str()};
};

// A regular expression, hence the escaped dot. EXPECT_EXIT searches for it in the child's stderr,
// so more text may follow.
constexpr const char* kRequired =
    "OS credential storage is required to store local database secrets\\. Install/enable a keyring backend";

// Gives EXPECT_EXIT an exit code and a message to check: 0 with the error text on stderr for
// DbSecretError, 1 when the call returns normally.
template <typename Call>
void exit_with_message(Call call) {
  try {
    call();
  } catch (const config::DbSecretError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::exit(0);
  }
  std::exit(1);
}

// Exits 0 when every operation reports Unavailable.
void exit_when_all_unavailable() {
  // One point for available() being false and one for each operation that throws, so success is
  // exactly 4. If get_password returned none instead of throwing, the count would be 3 and the
  // exit code 1.
  int unavailable = available() ? 0 : 1;
  try {
    set_password("s", "a", "x");
  } catch (const Unavailable&) {
    ++unavailable;
  }
  try {
    get_password("s", "a");
  } catch (const Unavailable&) {
    ++unavailable;
  }
  try {
    delete_password("s", "a");
  } catch (const Unavailable&) {
    ++unavailable;
  }
  std::exit(unavailable == 4 ? 0 : 1);
}

TEST_F(CredentialStoreUnavailable, StoreOperationsReportUnavailable) {
  EXPECT_EXIT(exit_when_all_unavailable(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CredentialStoreUnavailable, DbSecretOperationsNeedTheStore) {
  EXPECT_EXIT(exit_with_message([] { config::store_db_secret("tarnel.pg_dsn", "postgresql://h/db"); }),
              ::testing::ExitedWithCode(0), kRequired);
  // Loading must throw as well: returning none would make an unreachable store look like a missing
  // secret.
  EXPECT_EXIT(exit_with_message([] { config::load_db_secret("tarnel.pg_dsn"); }), ::testing::ExitedWithCode(0),
              kRequired);
  EXPECT_EXIT(exit_with_message([] { config::delete_db_secret("tarnel.pg_dsn"); }), ::testing::ExitedWithCode(0),
              kRequired);
}

}  // namespace
}  // namespace tarnel::credential_store
