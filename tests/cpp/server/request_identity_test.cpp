// The checks routes call, over a store that records what they read and write.
#include "server/auth/request_identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/hash_input.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/auth_store.hpp"
#include "server/auth/test_jwt.hpp"
#include "server/auth_test_support.hpp"

namespace tarnel::server::auth {
namespace {

using testing::AuthEnvironment;

// An in-memory store whose public maps are filled by the tests and whose vectors log the writes,
// so a test can check both what was decided and what was recorded.
class RecordingStore final : public AuthStore {
 public:
  // The lookup goes by the token's hash, not the token. Revoked rows are returned as well, which
  // leaves it to the caller to look at revoked_at.
  std::optional<storage::Row> find_agent_by_token(const std::string& token) override {
    const auto found = agents_by_hash.find(hashing::hash_input(token));
    if (found == agents_by_hash.end()) return std::nullopt;
    return found->second;
  }
  void touch_agent_used(const std::string& agent_id) override { touched.push_back(agent_id); }
  // An empty result stands both for a user who is no member and for a project that does not exist;
  // the checks answer the two alike.
  std::optional<storage::Row> get_project_member(const std::string& project_id, const std::string& user_id) override {
    const auto found = roles.find({project_id, user_id});
    if (found == roles.end()) return std::nullopt;
    return storage::Row{{"project_id", project_id}, {"user_id", user_id}, {"role", found->second}};
  }
  void upsert_user_in_org(const std::string& user_id, const std::string& full_name, const std::string& email,
                          const std::string& org_id) override {
    // Joins the arguments in a fixed order, so one string comparison covers all of them, and an
    // empty email shows as two bars in a row.
    users.push_back(user_id + "|" + full_name + "|" + email + "|" + org_id);
  }

  std::map<std::string, storage::Row> agents_by_hash;
  std::map<std::pair<std::string, std::string>, std::string> roles;
  std::vector<std::string> touched;
  std::vector<std::string> users;
};

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<RecordingStore>();
    // The store is installed globally for the checks to find; TearDown removes it so that it does
    // not stay in place for later tests.
    set_auth_store(store_);
    store_->agents_by_hash[hashing::hash_input("tarnel_live")] =
        storage::Row{{"agent_id", "a1"}, {"project_id", "p1"}, {"revoked_at", nullptr}};
    // Differs from the live token in having a revocation time, which alone must be enough to
    // refuse it.
    store_->agents_by_hash[hashing::hash_input("tarnel_revoked")] =
        storage::Row{{"agent_id", "a2"}, {"project_id", "p1"}, {"revoked_at", "2025-01-01 00:00:00"}};
    store_->roles[{"p1", "viewer-user"}] = "viewer";
    store_->roles[{"p1", "admin-user"}] = "admin";
  }
  void TearDown() override { set_auth_store(nullptr); }

  static http::Request request(std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request out;
    for (auto& [name, value] : headers) out.headers.add(name, value);
    return out;
  }
  static http::Request bearer(const std::string& token) { return request({{"Authorization", "Bearer " + token}}); }

  // Turns the outcome of a check into text: "passed", or the status and message of an AuthError
  // such as "404 Project not found." Exceptions of other types are not caught and fail the test.
  template <typename Check>
  static std::string refusal(Check check) {
    try {
      check();
      return "passed";
    } catch (const AuthError& e) {
      return std::to_string(e.status) + " " + e.what();
    }
  }

  std::shared_ptr<RecordingStore> store_;
};

TEST_F(Checks, LocalModePassesEverythingWithoutHeaders) {
  // No variables are given, and the checks then run in local mode.
  AuthEnvironment env;
  const auto bare = request();
  EXPECT_EQ(get_request_identity(bare), local_identity());
  EXPECT_EQ(require_user_identity(bare), local_identity());
  EXPECT_EQ(require_agent_identity(bare, std::nullopt), local_identity());
  // In local mode even a missing request is accepted, whatever role is asked for. In test-jwt mode
  // the same null pointer is refused with a 401.
  EXPECT_EQ(require_project_access(nullptr, "p1", "admin"), local_identity());
  EXPECT_EQ(require_project_access(&bare, "p1", "admin"), local_identity());
  // The local identity is not written to the store as a user.
  EXPECT_TRUE(store_->users.empty());
  EXPECT_EQ(json::dumps(serialize_identity(local_identity()), json::form_compact()),
            R"({"kind":"local_deployment","auth_mode":"local","org_id":"local","user_id":"__local_deployment__",)"
            R"("label":"Local Deployment","display_name":"Local Deployment","email":""})");
}

TEST_F(Checks, BearerHeaderForms) {
  // The scheme is matched without regard to case, and blanks around the token are trimmed while
  // inner ones stay: "bearer abc def" gives "abc def". A header with nothing after the scheme
  // counts as having no token, not an empty one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},     {"BEARER  abc ", "abc"}, {"bearer abc def", "abc def"},
      {"Bearer    ", std::nullopt}, {"Basic abc", std::nullopt}, {"Bearer", std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(bearer_token(request({{"Authorization", header}})), token) << header;
  }
}

TEST_F(Checks, TestJwtIdentityIsRecordedAsAUser) {
  AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_TEST_JWT_SECRET", "s3cret"}});
  const auto identity = require_user_identity(bearer(create_test_jwt("alice", "alice@example.com", "Alice", "acme")));
  EXPECT_EQ(identity.kind, "user");
  EXPECT_EQ(identity.user_id, "alice");
  EXPECT_EQ(identity.org_id, "acme");
  // Resolving the identity also writes the user to the store, with the organisation taken from the
  // token.
  EXPECT_EQ(store_->users, std::vector<std::string>{"alice|Alice|alice@example.com|acme"});

  // Without name and org: the subject is the name and the server org is used.
  EXPECT_EQ(get_request_identity(bearer(create_test_jwt("bob"))).full_name, "bob");
  // Bob's token has no email, hence the empty third field, and "default" is the organisation used
  // when none is configured.
  EXPECT_EQ(store_->users.back(), "bob|bob||default");

  // A user is serialised with project, role and agent as explicit nulls and without the label that
  // the local identity carries.
  EXPECT_EQ(json::dumps(serialize_identity(identity), json::form_compact()),
            R"({"kind":"user","auth_mode":"test-jwt","org_id":"acme","user_id":"alice","display_name":"Alice",)"
            R"("email":"alice@example.com","project_id":null,"role":null,"agent_id":null})");

  EXPECT_EQ(refusal([&] { get_request_identity(request()); }), "401 Missing bearer token.");
  EXPECT_EQ(refusal([&] { get_request_identity(request({{"Authorization", "Bearer   "}})); }),
            "401 Missing bearer token.");
  EXPECT_EQ(refusal([&] { get_request_identity(bearer("x.y.z")); }), "401 Invalid test JWT.");
}

TEST_F(Checks, AgentTokens) {
  // The agent rows hold no organisation, so the configured one is what the agent's identity must
  // report.
  AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_TEST_JWT_SECRET", "s3cret"}, {"TARNEL_ORG_ID", "acme"}});
  const auto agent = [](const std::string& token) { return request({{"x-tarnel-agent-token", token}}); };

  // Blanks around the token have to be trimmed before hashing, or the lookup would miss.
  const auto identity = require_agent_identity(agent("  tarnel_live "), "p1");
  EXPECT_EQ(identity.kind, "agent");
  EXPECT_EQ(identity.org_id, "acme");
  EXPECT_EQ(identity.project_id, "p1");
  EXPECT_EQ(identity.agent_id, "a1");
  EXPECT_EQ(store_->touched, std::vector<std::string>{"a1"});

  // A valid token is not enough for registration: without a project id the answer is 400, not 401.
  EXPECT_EQ(refusal([&] { require_agent_identity(agent("tarnel_live"), std::nullopt); }),
            "400 Runner registration requires project_id.");
  EXPECT_EQ(refusal([&] { require_agent_identity(agent("  "), "p1"); }), "401 Missing Tarnel agent token.");
  EXPECT_EQ(refusal([&] { require_agent_identity(agent("tarnel_unknown"), "p1"); }), "401 Invalid Tarnel agent token.");
  // A revoked token gets the same answer as an unknown one, so the caller cannot tell them apart.
  EXPECT_EQ(refusal([&] { require_agent_identity(agent("tarnel_revoked"), "p1"); }), "401 Invalid Tarnel agent token.");
  // The token is valid but belongs to p1, so asking for p2 gives 403 instead of 401.
  EXPECT_EQ(refusal([&] { require_agent_identity(agent("tarnel_live"), "p2"); }),
            "403 Agent token is not valid for this project.");
  // The count is still one, from the first call: use is recorded after the checks have passed.
  EXPECT_EQ(store_->touched.size(), 1u) << "refused tokens are not recorded as used";

  // The model routes name no project: the token's own project is taken.
  EXPECT_EQ(require_agent_token(agent("tarnel_live")).project_id, "p1");
  // An agent is no user.
  EXPECT_EQ(refusal([&] { require_user_identity(agent("tarnel_live")); }), "401 Missing bearer token.");
}

TEST_F(Checks, ProjectRoles) {
  AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_TEST_JWT_SECRET", "s3cret"}});
  const auto viewer = bearer(create_test_jwt("viewer-user"));
  const auto admin = bearer(create_test_jwt("admin-user"));
  const auto stranger = bearer(create_test_jwt("stranger"));

  // With no role named, being a viewer is enough. The returned identity is filled in with the
  // project and the member's role.
  const auto granted = require_project_access(&viewer, "p1");
  EXPECT_EQ(granted.role, "viewer");
  EXPECT_EQ(granted.project_id, "p1");
  EXPECT_EQ(require_project_access(&admin, "p1", "admin").role, "admin");
  // Roles are ranked: a viewer falls short of editor, while an admin satisfies it further down.
  EXPECT_EQ(refusal([&] { require_project_access(&viewer, "p1", "editor"); }), "403 Project role is not sufficient.");
  // A non-member gets 404 instead of 403, the same as for a project that does not exist, so the
  // answer does not reveal which projects there are.
  EXPECT_EQ(refusal([&] { require_project_access(&stranger, "p1"); }), "404 Project not found.");
  EXPECT_EQ(refusal([&] { require_project_access(&admin, "p2"); }), "404 Project not found.");
  EXPECT_EQ(refusal([&] { require_project_access(nullptr, "p1"); }), "401 Missing bearer token.");

  // Identities resolved earlier (a WebSocket's) go through the same check; an
  // agent has no membership of its own.
  EXPECT_EQ(require_project_access(get_request_identity(admin), "p1", "editor").role, "admin");
  // The agent belongs to p1 itself and is still refused, because access here rests on a user's
  // membership.
  const AuthIdentity agent{.kind = "agent", .org_id = "default", .project_id = "p1", .agent_id = "a1"};
  EXPECT_EQ(refusal([&] { require_project_access(agent, "p1"); }), "403 Project access denied.");
}

}  // namespace
}  // namespace tarnel::server::auth
