// Enterprise access tokens checked against a key set served on loopback.
#include "server/auth/enterprise_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "server/app/server_app.hpp"
#include "server/auth/auth_error.hpp"
#include "server/auth/key_set_cache.hpp"
#include "server/auth/oidc_discovery.hpp"
#include "server/auth_test_support.hpp"

namespace tarnel::server::auth {
namespace {

using testing::AuthEnvironment;
using testing::RsaSigner;

// Seconds since the epoch, the unit in which iat, nbf and exp are written.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A provider's discovery document and key set on a loopback port.
class FakeProvider {
 public:
  // Port 0 lets the system pick a free port, so the base address is known only after bind(). The
  // handlers therefore capture this and read base_ when a request arrives, not when the route is
  // added.
  FakeProvider() : app_(AppOptions{.configured_host = "127.0.0.1", .cors = {}, .agent_workers = 1, .ui_workers = 2}, nullptr) {
    app_.router().add({"GET", "/.well-known/openid-configuration", [this](http::Request&) {
                         std::lock_guard guard(lock_);
                         ++discovery_fetches_;
                         return http::json_response(200, {{"issuer", base_}, {"jwks_uri", base_ + "/keys"}});
                       }});
    app_.router().add({"GET", "/without-keys/.well-known/openid-configuration", [](http::Request&) {
                         return http::json_response(200, {{"issuer", "elsewhere"}});
                       }});
    app_.router().add({"GET", "/broken/.well-known/openid-configuration", [](http::Request&) {
                         return http::text_response(200, "<html>sign in</html>");
                       }});
    // The set is built anew for each request, so a publish() shows up at the next fetch, while a
    // verifier that cached the earlier set goes on using it.
    app_.router().add({"GET", "/keys", [this](http::Request&) {
                         std::lock_guard guard(lock_);
                         ++key_fetches_;
                         json::Value keys = json::Value::array();
                         for (const auto* signer : published_) keys.push_back(signer->jwk());
                         return http::json_response(200, {{"keys", keys}});
                       }});
    server_ = std::make_unique<http::HttpServer>(app_, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    server_->bind();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    // Started last, because the discovery handler reads base_ from the server's side and must find
    // it filled in.
    loop_ = std::thread([this] { server_->run(); });
  }
  // The order matters: stop() makes run() return, join() waits for that, and the workers are shut
  // down before the members the handlers use are destroyed. Destroying a thread that is still
  // joinable would end the process.
  ~FakeProvider() {
    server_->stop();
    loop_.join();
    app_.shutdown_workers(true);
  }

  // Keeps pointers, not copies: a signer must stay alive for as long as the key set may be
  // fetched.
  void publish(std::vector<const RsaSigner*> signers) {
    std::lock_guard guard(lock_);
    published_ = std::move(signers);
  }
  // Takes the lock because the handlers raise the counter on the server's threads.
  int key_fetches() {
    std::lock_guard guard(lock_);
    return key_fetches_;
  }
  int discovery_fetches() {
    std::lock_guard guard(lock_);
    return discovery_fetches_;
  }
  const std::string& issuer() const { return base_; }

 private:
  ServerApplication app_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread loop_;
  std::string base_;
  std::mutex lock_;
  std::vector<const RsaSigner*> published_;
  int key_fetches_ = 0;
  int discovery_fetches_ = 0;
};

class EnterpriseTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both caches outlive a single test. Without clearing them, keys from an earlier test could be
    // used and the exact fetch counts checked below would be off.
    clear_key_set_cache();
    clear_discovery_cache();
    provider_.publish({&key_});
    env_ = std::make_unique<AuthEnvironment>(std::vector<AuthEnvironment::Setting>{
        {"TARNEL_AUTH_MODE", "enterprise"},
        {"TARNEL_OIDC_ISSUER", provider_.issuer()},
        {"TARNEL_OIDC_AUDIENCE", "api://server-app"},
        {"TARNEL_DESKTOP_CLIENT_ID", "desktop"}});
  }

  // Claims that pass each check under the fixture's settings. The refusal tests start from these
  // and change what they are about, so the message points at that change.
  json::Value claims() const {
    return {{"iss", provider_.issuer()}, {"aud", "api://server-app"}, {"iat", now_seconds() - 10},
            {"exp", now_seconds() + 600},  {"tid", "t1"},           {"oid", "o1"},
            {"sub", "s1"},                 {"scp", "openid access_as_user"}};
  }

  // Returns the valid claims with some replaced. A discarded value, as made by removed(), erases
  // the claim; a JSON null would instead be stored as the claim's value.
  json::Value with(std::initializer_list<std::pair<const char*, json::Value>> changes) const {
    json::Value out = claims();
    for (const auto& [name, value] : changes) {
      if (value.is_discarded()) {
        out.erase(name);
      } else {
        out[name] = value;
      }
    }
    return out;
  }

  // "ok" or the refusal as "status message".
  static std::string outcome(const std::string& token) {
    try {
      verify_enterprise_access_token(token);
      return "ok";
    } catch (const AuthError& e) {
      return std::to_string(e.status) + " " + e.what();
    }
  }

  static json::Value removed() { return json::Value(json::Value::value_t::discarded); }

  FakeProvider provider_;
  RsaSigner key_{"key-1"};
  std::unique_ptr<AuthEnvironment> env_;
};

TEST_F(EnterpriseTokens, AcceptsEachRsaAlgorithmThroughDiscovery) {
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    EXPECT_EQ(outcome(key_.sign(claims(), alg)), "ok") << alg;
  }
  const json::Value verified = verify_enterprise_access_token(key_.sign(claims()));
  EXPECT_EQ(verified["oid"], "o1");
  // One discovery fetch and one key-set fetch serve every later token.
  EXPECT_EQ(provider_.discovery_fetches(), 1);
  EXPECT_EQ(provider_.key_fetches(), 1);
  // The bare application id is accepted for an api:// audience.
  EXPECT_EQ(outcome(key_.sign(with({{"aud", json::Value::array({"other", "server-app"})}}))), "ok");
}

TEST_F(EnterpriseTokens, RefusesBadTokensWithTheirMessages) {
  RsaSigner stranger("key-1");  // same key id, other key: a forged signature
  std::string tampered = key_.sign(claims());
  // Changes the third character from the end of the payload part. Header and signature stay as
  // they were signed.
  tampered[tampered.rfind('.') - 3] ^= 1;  // claims changed after signing

  const json::Value none_header = {{"alg", "none"}, {"typ", "JWT"}, {"kid", "key-1"}};
  // The final dot leaves an empty signature part, so the token still has three parts and is
  // refused for its algorithm, not its shape.
  const std::string unsigned_token = RsaSigner::encode(none_header) + "." + RsaSigner::encode(claims()) + ".";
  // HS256 keyed with the provider's public key must not pass as a signature.
  const json::Value hs_header = {{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "key-1"}};
  const std::string confused = RsaSigner::encode(hs_header) + "." + RsaSigner::encode(claims()) + ".AAAA";

  // The messages show which check refused. A missing scope is the one 403 here, as the token
  // itself is valid. A role named access_as_user stands in for the scope, one extra slash makes
  // the issuer differ, and a token five seconds past exp is already refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {stranger.sign(claims()), "401 Invalid access token."},
      {tampered, "401 Invalid access token."},
      {unsigned_token, "401 Unsupported access token algorithm."},
      {confused, "401 Unsupported access token algorithm."},
      {"garbage", "401 Invalid access token header."},
      {key_.sign(with({{"exp", now_seconds() - 5}})), "401 Access token expired."},
      {key_.sign(with({{"exp", removed()}})), "401 Invalid access token."},
      {key_.sign(with({{"iat", removed()}})), "401 Invalid access token."},
      {key_.sign(with({{"nbf", now_seconds() + 600}})), "401 Invalid access token."},
      {key_.sign(with({{"aud", "api://other-app"}})), "401 Invalid access token."},
      {key_.sign(with({{"iss", provider_.issuer() + "/"}})), "401 Invalid access token."},
      {key_.sign(claims(), "RS256", json::Value{{"alg", "RS256"}, {"kid", "missing"}}), "401 Invalid access token."},
      {key_.sign(claims(), "RS256", json::Value{{"alg", "RS256"}, {"kid", "key-1"}, {"crit", {"exp"}}}),
       "401 Invalid access token."},
      {key_.sign(json::Value::array({1, 2})), "401 Invalid access token payload."},
      {key_.sign(with({{"scp", "openid"}})), "403 Access token is missing required scope."},
      {key_.sign(with({{"scp", removed()}, {"roles", json::Value::array({"access_as_user"})}})), "ok"},
      {key_.sign(with({{"oid", removed()}, {"sub", removed()}})), "401 Access token is missing user identity."},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(outcome(token), expected) << token;
}

TEST_F(EnterpriseTokens, TenantAndScopeSettings) {
  // The setting takes effect at the next verification, so tests can change it after SetUp. The
  // valid claims carry tid t1, which matches.
  AuthEnvironment::set("TARNEL_ENTRA_TENANT_ID", "t1");
  EXPECT_EQ(outcome(key_.sign(claims())), "ok");
  EXPECT_EQ(outcome(key_.sign(with({{"tid", "t2"}}))), "401 Access token tenant is not allowed.");
  AuthEnvironment::set("TARNEL_OIDC_REQUIRED_SCOPE", "");
  EXPECT_EQ(outcome(key_.sign(with({{"scp", removed()}}))), "ok");
}

TEST_F(EnterpriseTokens, FollowsKeyRotation) {
  // Fills the cache with key-1, so the fetch for key-2 below counts as the second.
  EXPECT_EQ(outcome(key_.sign(claims())), "ok");
  RsaSigner next("key-2");
  provider_.publish({&next});
  // The unknown key id makes the set be fetched again.
  EXPECT_EQ(outcome(next.sign(claims())), "ok");
  EXPECT_EQ(provider_.key_fetches(), 2);
  // The retired key is gone with the refreshed set.
  EXPECT_EQ(outcome(key_.sign(claims())), "401 Invalid access token.");
  // The second fetch found key-2, and it does not hold back this one. In the next test a fetch
  // that fails to find its key id does hold back those that follow.
  EXPECT_EQ(provider_.key_fetches(), 3);
}

TEST_F(EnterpriseTokens, MadeUpKeyIdsDoNotMakeTheServerCallTheProviderAtWill) {
  EXPECT_EQ(outcome(key_.sign(claims())), "ok");
  for (int i = 0; i < 5; ++i) {
    RsaSigner stranger("made-up-" + std::to_string(i));
    EXPECT_EQ(outcome(stranger.sign(claims())), "401 Invalid access token.");
  }
  // One fetch for the first made-up id; the rest wait for the cool-down.
  EXPECT_EQ(provider_.key_fetches(), 2);
  // A known key still works during the cool-down, without another fetch.
  EXPECT_EQ(outcome(key_.sign(claims())), "ok");
}

TEST_F(EnterpriseTokens, UnreachableProviderFailsTheConfiguration) {
  // Nothing is expected to listen on this port. The test catches the exception itself because
  // outcome() turns just AuthError into text.
  AuthEnvironment::set("TARNEL_OIDC_ISSUER", "http://127.0.0.1:1");
  try {
    verify_enterprise_access_token(key_.sign(claims()));
    FAIL() << "accepted";
  } catch (const AuthConfigError& e) {
    EXPECT_STREQ(e.what(), "Could not load OIDC discovery document from http://127.0.0.1:1/.well-known/openid-configuration.");
  }
  // Three ways for discovery to fail: valid JSON without the key set address, a 200 answer that is
  // not JSON, and a path with no route.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"/without-keys", "OIDC discovery document is missing jwks_uri."},
      {"/broken", "Could not load OIDC discovery document from " + provider_.issuer() +
                      "/broken/.well-known/openid-configuration."},
      {"/nowhere", "Could not load OIDC discovery document from " + provider_.issuer() +
                       "/nowhere/.well-known/openid-configuration."},
  };
  for (const auto& [path, message] : documents) {
    AuthEnvironment::set("TARNEL_OIDC_ISSUER", provider_.issuer() + path);
    try {
      get_enterprise_oidc_config();
      // Records the failure and goes on, so the remaining paths are still tried; FAIL() would
      // leave the test here.
      ADD_FAILURE() << path << " gave a configuration";
    } catch (const AuthConfigError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A key set that cannot be fetched refuses the token.
  AuthEnvironment::set("TARNEL_OIDC_JWKS_URI", "http://127.0.0.1:1/keys");
  // The issuer still ends in /nowhere, where discovery fails, yet the answer is a refused token
  // and not a configuration error: with the key set address given directly, the discovery document
  // is not needed.
  EXPECT_EQ(outcome(key_.sign(claims())), "401 Invalid access token.");
}

}  // namespace
}  // namespace tarnel::server::auth
