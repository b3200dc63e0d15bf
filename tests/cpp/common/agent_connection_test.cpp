/*
 * Checks how an agent connection (server URL and token) becomes a secret text, is kept in the OS
 * credential store per project, and is read back. The text format and the input checks are driven
 * by the fixture project_marker.json and run anywhere. Tests that need a working store skip
 * themselves outside a keyring session, and one test needs the opposite, a process with no session
 * bus. The last group passes entries to and from the Python client to prove that both sides agree
 * on the format.
 */
#include "common/agent_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/credential_store.hpp"
#include "support/fixtures.hpp"
#include "support/python.hpp"

namespace tarnel::project {
namespace {

// Only the exact value "1" counts; an unset variable or any other text means no session.
bool in_keyring_session() {
  const char* flag = std::getenv("TARNEL_IN_KEYRING_SESSION");
  return flag != nullptr && std::string(flag) == "1";
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function the calling test would carry on.
#define REQUIRE_KEYRING_SESSION() \
  if (!in_keyring_session()) GTEST_SKIP() << "needs the private credential store of scripts/with-keyring"

AgentConnection connection_of(const json::Value& value) {
  return {value["server_url"].get<std::string>(), value["agent_token"].get<std::string>()};
}

// Returns the message of the expected exception type. Other types pass through and fail the test,
// and a call that does not throw gives "(no error)", which then shows up in the failed comparison.
template <typename Error>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(AgentConnection, SecretsAreCompactSortedJson) {
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["connection_inputs"]) {
    // Rows without a "secret" are not meant for this check; those with an "error" are used by the
    // bad-input test below.
    if (!row.contains("secret")) continue;
    SCOPED_TRACE(json::dumps(row));
    EXPECT_EQ(agent_connection_secret(connection_of(row["connection"])), row["secret"].get<std::string>());
  }
}

TEST(AgentConnection, StoredSecretsParseToConnections) {
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["stored_secrets"]) {
    const std::string project_id = row["project_id"].get<std::string>();
    const std::string secret = row["secret"].get<std::string>();
    SCOPED_TRACE(secret);
    // A stored text has three outcomes: an error that names the problem, none where the fixture's
    // connection is null, or a parsed connection.
    if (row.contains("error")) {
      EXPECT_EQ(error_of<AgentConnectionError>([&] { parse_agent_connection_secret(project_id, secret); }),
                row["error"].get<std::string>());
    } else if (row["connection"].is_null()) {
      EXPECT_EQ(parse_agent_connection_secret(project_id, secret), std::nullopt);
    } else {
      EXPECT_EQ(parse_agent_connection_secret(project_id, secret), connection_of(row["connection"]));
    }
  }
}

// Also runs without a keyring session. There a check made only after reaching for the store would
// give a store error instead of the expected std::invalid_argument.
TEST(AgentConnection, BadInputFailsBeforeTheStoreIsUsed) {
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["connection_inputs"]) {
    if (!row.contains("error")) continue;
    SCOPED_TRACE(json::dumps(row));
    const auto project_id = row["project_id"].get<std::string>();
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                store_agent_connection(project_id, row["server_url"].get<std::string>(),
                                       row["agent_token"].get<std::string>());
              }),
              row["error"].get<std::string>());
  }
  // The store can be read only inside a session, so the check that no entry was left behind is
  // limited to that case.
  if (in_keyring_session()) {
    EXPECT_EQ(credential_store::get_password(AGENT_CREDENTIAL_SERVICE, "proj-refused"), std::nullopt);
  }
}

TEST(AgentConnection, StoreWritesTheSharedEntryAndLoadReadsItBack) {
  REQUIRE_KEYRING_SESSION();
  const json::Value table = testing::load_fixture("project_marker.json");
  for (const auto& row : table["connection_inputs"]) {
    if (!row.contains("secret")) continue;
    SCOPED_TRACE(json::dumps(row));
    const AgentConnection stored = store_agent_connection(
        row["project_id"].get<std::string>(), row["server_url"].get<std::string>(), row["agent_token"].get<std::string>());
    // The result is checked in three ways: the returned connection, the raw text under the
    // fixture's account name, and a load through the public function. The raw check would catch a
    // format change that store and load share and so hide from each other.
    EXPECT_EQ(stored, connection_of(row["connection"]));
    EXPECT_EQ(credential_store::get_password(AGENT_CREDENTIAL_SERVICE, row["account"].get<std::string>()),
              row["secret"].get<std::string>());
    EXPECT_EQ(load_agent_connection(row["project_id"].get<std::string>()), stored);
  }
  store_agent_connection("cpp-replace", "https://two.example/", "t2");
  // The trailing slash of the URL is removed before storing, so the loaded URL differs from the
  // one passed in.
  EXPECT_EQ(load_agent_connection("cpp-replace"), (AgentConnection{"https://two.example", "t2"}));
}

TEST(AgentConnection, MissingEntriesAreSilentAndUnusableOnesFail) {
  REQUIRE_KEYRING_SESSION();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_agent_connection("cpp-never-stored"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Writes past store_agent_connection, which would not produce such an entry: valid JSON, but a
  // list instead of an object.
  credential_store::set_password(AGENT_CREDENTIAL_SERVICE, "cpp-list", R"(["https://h", "t"])");
  EXPECT_EQ(error_of<AgentConnectionError>([] { load_agent_connection("cpp-list"); }),
            "Stored Tarnel agent credential for project 'cpp-list' is invalid. Run `tarnel connect-agent` again.");
}

TEST(AgentConnection, WithoutAStoreStoringFailsAndLoadingFallsBackWithOneLine) {
  // With a session bus a credential store might answer, and the failure expected here would not
  // occur.
  if (in_keyring_session() || std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    GTEST_SKIP() << "needs a process without any session bus";
  }
  EXPECT_EQ(error_of<AgentConnectionError>([] { store_agent_connection("p", "https://h.example", "t"); }),
            std::string("Could not store Tarnel agent token in OS credential storage: ") +
                CREDENTIAL_STORE_ABSENT_MESSAGE);
  ::testing::internal::CaptureStderr();
  // A missing store is an error when storing but not when loading: the load gives none and prints
  // exactly one line. The project id is trimmed first, so that line names 'p' without the blanks.
  EXPECT_EQ(load_agent_connection(" p "), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find("'p'"), std::string::npos);
  EXPECT_NE(err.find(CREDENTIAL_STORE_UNAVAILABLE_REASON), std::string::npos);
}

// The recording client (Python keyring) and these tools share entries.
class AgentConnectionInterop : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override { REQUIRE_KEYRING_SESSION(); }

  // Stores or loads through the recording client; a load prints the connection as JSON, or null.
  static std::string client(const std::vector<std::string>& arguments) {
    // The first argument selects the action; a store takes the project id, URL and token from the
    // next three, a load only the project id. `c and {...}` prints null when there is no
    // connection.
    const auto result = testing::run_python(
        "import json, sys\n"
        "from tarnel.common.agent_connection import load_agent_connection, store_agent_connection\n"
        "if sys.argv[1] == 'store':\n"
        "    store_agent_connection(*sys.argv[2:5])\n"
        "else:\n"
        "    c = load_agent_connection(sys.argv[2])\n"
        "    print(json.dumps(c and {'server_url': c.server_url, 'agent_token': c.agent_token}))\n",
        arguments);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }
};

TEST_F(AgentConnectionInterop, ToolsStoreAndTheClientLoads) {
  store_agent_connection("interop-cpp", " https://shared.example:8443/ ", " tok-\xc3\xa9 ");
  // Both sides are parsed before comparing, so it does not matter whether Python prints the é as
  // itself or as an escape. Blanks and the trailing slash are gone, while the port stays.
  EXPECT_EQ(json::parse_tolerant(client({"load", "interop-cpp"})),
            json::parse_tolerant(R"({"server_url": "https://shared.example:8443", "agent_token": "tok-\u00e9"})"));
}

TEST_F(AgentConnectionInterop, TheClientStoresAndToolsLoad) {
  // The token ends in a character above U+FFFF, which JSON escapes as two surrogates; a reader
  // that treats them separately would not return these four UTF-8 bytes.
  client({"store", " interop-py ", "https://shared.example//", "tok-\xf0\x9f\x98\x80"});
  EXPECT_EQ(load_agent_connection("interop-py"),
            (AgentConnection{"https://shared.example", "tok-\xf0\x9f\x98\x80"}));
}

}  // namespace
}  // namespace tarnel::project
