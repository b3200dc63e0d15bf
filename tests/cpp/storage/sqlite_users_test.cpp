// Users with encrypted secrets, members and agent tokens through the facade, the
// real SQLite backend and the real credential store (scripts/with-keyring).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/credential_store.hpp"
#include "storage/errors.hpp"
#include "storage/main_server_log.hpp"
#include "storage/sqlite_facade_fixture.hpp"
#include "storage/user_secrets.hpp"

namespace tarnel::storage {
namespace {

using json::Value;

// Just the exact value "1" counts; an unset variable or any other text makes the tests that need
// the store skip.
bool in_keyring_session() {
  const char* flag = std::getenv("TARNEL_IN_KEYRING_SESSION");
  return flag != nullptr && std::string(flag) == "1";
}

// A key entry of this test process only, so parallel test processes sharing the
// session's store never meet.
UserSecretsKeyLocation test_key_location(const testing::TempFolder& folder, const std::string& tag) {
  // The process id separates parallel processes and the tag separates tests within one, for
  // example tarnel-test-4242-race. The lock file lives in the test's own folder.
  return UserSecretsKeyLocation{.service = "tarnel-test-" + std::to_string(::getpid()) + "-" + tag,
                                .account = USER_SECRETS_KEY_ACCOUNT,
                                .lock_file = folder / "user_secrets_key.lock"};
}

// Gives each test its own encryption key and a user 'u' in organisation 'acme'. Tests write
// through db_ and use pool_ to see or damage what is really stored.
class SqliteUsers : public testing::SqliteFacadeTest {
 protected:
  void SetUp() override {
    // A skip here prevents the test body but not TearDown, which is why TearDown repeats the
    // check: location_ would still be empty.
    if (!in_keyring_session()) GTEST_SKIP() << "needs the credential store of scripts/with-keyring";
    // The running test's name serves as the tag, so no two tests of this fixture share a key.
    location_ = test_key_location(folder_, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_.use_user_secrets(std::make_shared<UserSecrets>(location_));
    db_.upsert_user_in_org("u", "Ursula", "Ursula@Example.com", "acme");
  }
  void TearDown() override {
    // The credential store outlives the process and the temporary folder, so the key has to be
    // removed by hand.
    if (in_keyring_session()) credential_store::delete_password(location_.service, location_.account);
  }

  // Goes past the facade and so returns secrets in their stored form. It dereferences the result
  // unchecked: the user row must exist.
  Row raw_user() { return *pool_.query_one("SELECT * FROM users WHERE user_id = 'u'"); }

  // The extra fields are written after the two fixed ones, so a field with the same name would
  // replace the fixed value.
  static Value third_party(const char* model, std::initializer_list<std::pair<const char*, const char*>> fields) {
    Value tier = {{"connection_type", "third_party_api"}, {"model_name", model}};
    for (const auto& [key, value] : fields) tier[key] = value;
    return tier;
  }

  UserSecretsKeyLocation location_;
};

TEST_F(SqliteUsers, SettingsSecretsAreEncryptedAtRestAndReadBackPlain) {
  // Each tier exercises one rule: a key with blanks around it, AWS credentials beside an API key
  // that does not apply, a blank key, an unknown local provider, and a vendor that keeps its
  // endpoint.
  const Value settings = {
      {"primary", third_party("openai/gpt-5.4", {{"api_key", "  sk-primary-secret "}, {"base_url", "https://x"}})},
      {"helper", third_party("bedrock/claude", {{"aws_region", "eu-west-1"}, {"aws_access_key_id", "AKIAKEYID"},
                                                {"aws_secret_access_key", "aws-secret"}, {"api_key", "dropped"}})},
      {"ultra_helper", third_party("openai/gpt-5.4-nano", {{"api_key", "   "}})},
      {"embedding", {{"connection_type", "locally_hosted"}, {"local_provider", "nope"}, {"base_url", " http://h "},
                     {"api_key", "ignored"}}},
      {"reranker", third_party("azure/rr", {{"api_key", "az-key"}, {"base_url", "https://az"}})}};
  db_.update_user_llm_settings("u", settings);

  const Row raw = raw_user();
  // The whole row is searched as text, so a secret that ended up in a wrong column is caught too.
  const std::string raw_text = json::dumps(raw);
  for (const char* secret : {"sk-primary-secret", "AKIAKEYID", "aws-secret", "az-key"}) {
    EXPECT_EQ(raw_text.find(secret), std::string::npos) << secret << " stored in clear";
  }
  // The prefix is what tells an encrypted value from a plain one when it is read.
  EXPECT_TRUE(raw["llm_primary_api_key"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_TRUE(raw["llm_ultra_helper_api_key"].is_null());  // blank key: none
  EXPECT_TRUE(raw["llm_helper_api_key"].is_null());        // not the vendor's auth type
  EXPECT_TRUE(raw["llm_primary_base_url"].is_null());      // vendor needs no endpoint
  EXPECT_TRUE(raw["llm_embedding_api_key"].is_null());
  // The unknown provider "nope" is replaced by a default and not stored.
  EXPECT_EQ(raw["llm_embedding_local_provider"], "vllm");
  EXPECT_EQ(raw["llm_embedding_model_name"], "cohere/embed-v4.0");  // the tier's default

  const Row user = *db_.get_user("u");
  // Blanks around the key were trimmed before encryption, so the value read back is not byte for
  // byte what was passed in.
  EXPECT_EQ(user["llm_primary_api_key"], "sk-primary-secret");
  EXPECT_EQ(user["llm_helper_aws_access_key_id"], "AKIAKEYID");
  EXPECT_EQ(user["llm_helper_aws_secret_access_key"], "aws-secret");
  EXPECT_EQ(user["llm_helper_aws_region"], "eu-west-1");
  EXPECT_EQ(user["llm_embedding_base_url"], "http://h");
  EXPECT_EQ(user["llm_reranker_base_url"], "https://az");
  // Two encryptions of one value differ (fresh nonce).
  db_.update_user_llm_settings("u", settings);
  EXPECT_NE(raw_user()["llm_primary_api_key"], raw["llm_primary_api_key"]);
}

TEST_F(SqliteUsers, PlainValuesReadUnchangedAndDamagedValuesReadAsNoneWithAWarning) {
  // Written by SQL to get states the facade would not produce: a value without the prefix, one
  // whose content does not decrypt, and one with characters outside the base64 alphabet.
  pool_.execute(
      "UPDATE users SET llm_primary_api_key = 'sk-legacy-plain', llm_helper_api_key = 'enc:v1:bm90IGEgdmFsdWU=', "
      "llm_reranker_api_key = 'enc:v1:***' WHERE user_id = 'u'");
  std::ostringstream lines;
  auto logger = std::make_shared<spdlog::logger>("users-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  // Prints the message text alone, without time or level, which keeps the captured output easy to
  // search.
  logger->set_pattern("%v");
  set_main_server_logger(logger);
  const Row user = *db_.get_user("u");
  // The sink holds a reference to the local stream, so the logger is taken out as soon as the read
  // is done.
  set_main_server_logger(nullptr);
  EXPECT_EQ(user["llm_primary_api_key"], "sk-legacy-plain");
  EXPECT_TRUE(user["llm_helper_api_key"].is_null());
  EXPECT_TRUE(user["llm_reranker_api_key"].is_null());
  EXPECT_EQ(user["full_name"], "Ursula");  // the rest of the row is intact
  // The warning names both the column and the user, which is what someone needs to find the
  // damaged value.
  EXPECT_NE(lines.str().find("llm_helper_api_key of user u"), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("llm_reranker_api_key of user u"), std::string::npos) << lines.str();
}

TEST_F(SqliteUsers, ReplayKeysPerVendorEncryptedAndIndependent) {
  db_.update_replay_api_key("u", "openai", std::string("sk-openai"));
  db_.update_replay_api_key("u", "anthropic", std::string("sk-ant"));
  // Both keys start with "sk-", so one search shows that neither is readable in the stored map.
  EXPECT_EQ(raw_user()["replay_api_keys_json"].get<std::string>().find("sk-"), std::string::npos);
  EXPECT_EQ(db_.get_replay_api_keys("u"), (Value{{"openai", "sk-openai"}, {"anthropic", "sk-ant"}}));
  // Passing no key removes that vendor's entry and leaves the others alone.
  db_.update_replay_api_key("u", "openai", std::nullopt);
  EXPECT_EQ(db_.get_replay_api_keys("u"), (Value{{"anthropic", "sk-ant"}}));

  // Updating an unknown user neither throws nor creates a row.
  db_.update_replay_api_key("ghost", "openai", std::string("sk"));
  EXPECT_FALSE(db_.get_user("ghost"));
  EXPECT_EQ(db_.get_replay_api_keys("ghost"), Value::object());
  pool_.execute("UPDATE users SET replay_api_keys_json = 'not json' WHERE user_id = 'u'");
  // A stored map that cannot be parsed reads as empty instead of raising an error.
  EXPECT_EQ(db_.get_replay_api_keys("u"), Value::object());
  db_.update_replay_api_key("u", "gemini", std::string("g"));  // unreadable map counts as empty
  EXPECT_EQ(db_.get_replay_api_keys("u"), (Value{{"gemini", "g"}}));
}

TEST_F(SqliteUsers, UsersByIdOrEmailOrgsAndVerification) {
  // The search text is trimmed and the email compared without regard to case; the stored spelling
  // is kept, as the next check shows.
  EXPECT_EQ((*db_.find_user_by_id_or_email("  ursula@example.COM "))["user_id"], "u");
  EXPECT_EQ((*db_.find_user_by_id_or_email("u"))["email"], "Ursula@Example.com");
  // Text that is blank after trimming matches nobody.
  EXPECT_FALSE(db_.find_user_by_id_or_email("   "));
  // The organisation was created along with the user in SetUp, with its id doubling as its name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orgs WHERE org_id = 'acme' AND name = 'acme'"), 1);

  // An empty name or email means "leave as it is", while the organisation is always replaced.
  db_.upsert_user_in_org("u", "", "", "beta");
  const Row user = raw_user();
  EXPECT_EQ(user["full_name"], "Ursula");
  EXPECT_EQ(user["email"], "Ursula@Example.com");
  EXPECT_EQ(user["org_id"], "beta");

  // A tier name that does not exist is ignored, and the empty map in the next call changes
  // nothing.
  db_.update_user_llm_tier_verification("u", {{"helper", true}, {"unknown", true}});
  db_.update_user_llm_tier_verification("u", {});
  const Row flags = raw_user();
  EXPECT_EQ(flags["llm_helper_verified"], 1);
  // Adding the other four flags checks them together. They must be stored as 0 and not NULL,
  // because a null would fail the conversion to int.
  EXPECT_EQ(flags["llm_primary_verified"].get<int>() + flags["llm_ultra_helper_verified"].get<int>() +
                flags["llm_embedding_verified"].get<int>() + flags["llm_reranker_verified"].get<int>(),
            0);
}

TEST_F(SqliteUsers, MembersRolesAndOrder) {
  // The ids run against the names (v1 is zoe, v2 is Adam), so sorting by id and sorting by name
  // give different orders below.
  db_.upsert_user_in_org("v1", "zoe", "", "acme");
  db_.upsert_user_in_org("v2", "Adam", "", "acme");
  db_.upsert_user_in_org("e1", "eve", "", "acme");
  db_.upsert_project("p", "P", std::nullopt, std::nullopt, std::nullopt, std::string("acme"));
  db_.upsert_project_member("p", "v1", "viewer");
  db_.upsert_project_member("p", "v2", "VIEWER");
  db_.upsert_project_member("p", "e1", "  Editor ");
  db_.upsert_project_member("p", "u", "admin");
  // A membership may be stored for an id without a user row; the reads further down leave it out.
  db_.upsert_project_member("p", "no-user-row", "admin");
  try {
    db_.upsert_project_member("p", "u", " Owner ");
    FAIL() << "no error";
  } catch (const BadRequestError& error) {
    // The message shows 'owner' although " Owner " was passed: the role is trimmed and lowercased
    // before it is checked.
    EXPECT_STREQ(error.what(), "Invalid project role: 'owner'");
  }
  TextList order;
  for (const Row& member : db_.get_project_members("p")) order.push_back(member["user_id"]);
  // Roles rank first, admin before editor before viewer, and names decide within a role, so Adam
  // (v2) comes before zoe (v1).
  EXPECT_EQ(order, (TextList{"u", "e1", "v2", "v1"}));
  EXPECT_EQ((*db_.get_project_member("p", "e1"))["role"], "editor");
  EXPECT_FALSE(db_.get_project_member("p", "no-user-row"));

  const Rows projects = db_.get_projects_for_user("e1", std::string("acme"));
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["role"], "editor");
  EXPECT_EQ(projects[0]["prior_injection_disabled"], false);
  // The membership exists, but the project belongs to 'acme', so asking for another organisation
  // finds nothing.
  EXPECT_TRUE(db_.get_projects_for_user("e1", std::string("other-org")).empty());
  db_.delete_project_member("p", "e1");
  EXPECT_FALSE(db_.get_project_member("p", "e1"));
}

TEST_F(SqliteUsers, AgentTokensAreShownOnceAndStoredOnlyAsHashes) {
  // A blank name is accepted and replaced by "Agent".
  const Row agent = db_.create_project_agent("p", "   ", std::string("u"));
  const std::string token = agent["token"];
  EXPECT_TRUE(RE2::FullMatch(token, R"(tarnel_[A-Za-z0-9_-]{43})")) << token;
  EXPECT_EQ(agent["name"], "Agent");
  // The caller gets the token itself but not the stored hash.
  EXPECT_FALSE(agent.contains("token_hash"));
  const Row raw = *pool_.query_one("SELECT * FROM project_agents");
  // Skips the 7 characters of "tarnel_", so a row that kept just the random part would be caught
  // as well.
  EXPECT_EQ(json::dumps(raw).find(token.substr(7)), std::string::npos);
  // The hash of a token is the same each time, so the stored value can be compared with a freshly
  // computed one.
  EXPECT_EQ(raw["token_hash"], hash_agent_token(token));

  EXPECT_EQ((*db_.get_project_agent_by_token(token))["agent_id"], agent["agent_id"]);
  EXPECT_FALSE(db_.get_project_agent_by_token(token + "x"));
  EXPECT_FALSE(db_.get_project_agent_by_token(""));

  db_.revoke_project_agent("p", agent["agent_id"]);
  // Puts a recognisable past time in place of the real one; a second revocation that overwrote it
  // would otherwise be hard to tell from the first.
  pool_.execute("UPDATE project_agents SET revoked_at = '2024-01-01 00:00:00'");
  db_.revoke_project_agent("p", agent["agent_id"]);  // a second revocation keeps the first time
  // A revoked agent is still found by its token, so callers have to look at revoked_at before they
  // accept it.
  const Row revoked = *db_.get_project_agent_by_token(token);
  EXPECT_EQ(revoked["revoked_at"], "2024-01-01 00:00:00");
  db_.touch_project_agent_used(agent["agent_id"]);
  EXPECT_FALSE((*db_.get_project_agent_by_token(token))["last_used_at"].is_null());
  EXPECT_NE(generate_agent_token(), generate_agent_token());
}

// Runs only as a child of KeyCreatedByTwoProcessesAtOnceIsOneKey: encrypts one
// value with the key location it is given and writes the result to a file.
TEST(UserSecretsChild, EncryptOneValue) {
  const char* service = std::getenv("TARNEL_TEST_SECRETS_SERVICE");
  const char* lock_file = std::getenv("TARNEL_TEST_SECRETS_LOCK");
  const char* out_file = std::getenv("TARNEL_TEST_SECRETS_OUT");
  // In an ordinary run the variables are unset and the test skips itself.
  if (service == nullptr || lock_file == nullptr || out_file == nullptr) GTEST_SKIP() << "child of a race test";
  UserSecrets secrets({.service = service, .account = USER_SECRETS_KEY_ACCOUNT, .lock_file = lock_file});
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the process exits.
  std::ofstream(out_file) << secrets.encrypt("value from " + std::to_string(::getpid()));
}

TEST(UserSecretsRace, KeyCreatedByTwoProcessesAtOnceIsOneKey) {
  if (!in_keyring_session()) GTEST_SKIP() << "needs the credential store of scripts/with-keyring";
  testing::TempFolder folder;
  const UserSecretsKeyLocation location = test_key_location(folder, "race");
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const std::string out = (folder / ("out" + std::to_string(i))).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child replaces itself with a new copy of this binary, so it shares no loaded key with
    // the parent. If that fails, it leaves at once with 127 and does not go on running the
    // parent's tests.
    if (pid == 0) {
      ::setenv("TARNEL_TEST_SECRETS_SERVICE", location.service.c_str(), 1);
      ::setenv("TARNEL_TEST_SECRETS_LOCK", location.lock_file.c_str(), 1);
      ::setenv("TARNEL_TEST_SECRETS_OUT", out.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=UserSecretsChild.EncryptOneValue", nullptr);
      ::_exit(127);
    }
    children.push_back(pid);
  }
  // Both children are awaited before their files are read, so the files are complete.
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Loads whatever key the store ended up with. Had each child made its own, the later would have
  // replaced the earlier and one of the two values could not be decrypted.
  UserSecrets reader(location);
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(folder / ("out" + std::to_string(i)));
    const std::string encrypted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Needed before the next check, because decrypt returns plain text unchanged: an empty or
    // unencrypted file would otherwise count as readable.
    ASSERT_TRUE(UserSecrets::is_encrypted(encrypted)) << encrypted;
    EXPECT_TRUE(reader.decrypt(encrypted).has_value()) << "value " << i << " is unreadable with the stored key";
  }
  credential_store::delete_password(location.service, location.account);
}

// Runs only as a child of WithoutACredentialStoreSecretsAreNotWritten, in a
// process whose session bus does not exist.
TEST(UserSecretsChild, NoCredentialStore) {
  if (std::getenv("TARNEL_TEST_NO_STORE") == nullptr) GTEST_SKIP() << "child of a credential-store test";
  testing::TempFolder folder;
  sqlite::ConnectionPool pool(testing::test_pool_options(folder, 1));
  // The backend lambdas capture the pool by reference, so the pool is declared first and outlives
  // the manager.
  DatabaseManager db(BackendSelection{
      .configured_backend = [] { return std::string("sqlite"); },
      .build = [&](const std::string&) { return std::make_shared<sqlite::SQLiteBackend>(pool); },
      .reset_connections = [&](const std::string&) { pool.reset_connection(); },
  });
  db.use_user_secrets(std::make_shared<UserSecrets>(test_key_location(folder, "none")));
  db.upsert_user_in_org("u", "U", "", "local");
  const Value settings = {{"primary", {{"connection_type", "third_party_api"}, {"model_name", "openai/m"},
                                       {"api_key", "sk-never-stored"}}}};
  try {
    db.update_user_llm_settings("u", settings);
    FAIL() << "no error";
  } catch (const UserSecretsKeyError& error) {
    // The message has to name the credential store, so that a user can tell what is missing.
    EXPECT_NE(std::string(error.what()).find("credential store"), std::string::npos) << error.what();
  }
  EXPECT_THROW(db.update_replay_api_key("u", "openai", std::string("sk")), UserSecretsKeyError);
  const Row raw = *pool.query_one("SELECT * FROM users");
  // The model name is no secret, yet it is absent too: one secret that cannot be encrypted refuses
  // the whole update.
  EXPECT_TRUE(raw["llm_primary_model_name"].is_null());  // nothing of the settings was written
  EXPECT_TRUE(raw["replay_api_keys_json"].is_null());
  // The row holds no encrypted value, so reading it needs no key.
  EXPECT_EQ((*db.get_user("u"))["full_name"], "U");  // reads still work
}

TEST(UserSecretsNoStore, WithoutACredentialStoreSecretsAreNotWritten) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The bus address is changed in the child alone; the parent keeps its session for the tests that
  // follow.
  if (pid == 0) {
    ::setenv("TARNEL_TEST_NO_STORE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnel-test-bus", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=UserSecretsChild.NoCredentialStore", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's exit code carries its assertions; a crash fails as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
}

TEST(UserSecretsNoKey, DecryptWithoutAKeyGivesNoneAndCreatesNoKey) {
  if (!in_keyring_session()) GTEST_SKIP() << "needs the credential store of scripts/with-keyring";
  testing::TempFolder folder;
  const UserSecretsKeyLocation location = test_key_location(folder, "nokey");
  UserSecrets secrets(location);
  // Text without the prefix is returned as it is and needs no key.
  EXPECT_EQ(secrets.decrypt("plain"), "plain");
  EXPECT_FALSE(secrets.decrypt("enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  // Reading must not create a key, since a new one could not decrypt values that were written
  // earlier.
  EXPECT_FALSE(credential_store::get_password(location.service, location.account));
  // A key that appears later (another process) is found: absence is not remembered.
  UserSecrets other(location);
  // Encrypting is what creates the missing key and puts it in the store.
  const std::string encrypted = other.encrypt("late");
  // The same object that found no key a moment ago must look again and now succeed.
  EXPECT_EQ(secrets.decrypt(encrypted), "late");
  // This test has no fixture to clean up after it, so it removes its own key.
  credential_store::delete_password(location.service, location.account);
}

}  // namespace
}  // namespace tarnel::storage
