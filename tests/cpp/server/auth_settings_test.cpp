// The authentication mode and the enterprise settings, read from the environment.
#include "server/auth/auth_settings.hpp"

#include <gtest/gtest.h>

#include "server/auth/auth_error.hpp"
#include "server/auth_test_support.hpp"

namespace tarnel::server::auth {
namespace {

using testing::AuthEnvironment;

TEST(AuthMode, ReadsTrimmedLowerCasedModeAndRefusesOthers) {
  // nullopt stands for an unset variable, which selects local mode. White space around the value
  // and its case do not matter.
  const std::vector<std::pair<std::optional<std::string>, AuthMode>> accepted = {
      {std::nullopt, AuthMode::local},
      {"local", AuthMode::local},
      {"  Test-JWT \n", AuthMode::test_jwt},
      {"ENTERPRISE", AuthMode::enterprise},
  };
  for (const auto& [value, mode] : accepted) {
    AuthEnvironment env({{"TARNEL_AUTH_MODE", value}});
    EXPECT_EQ(get_auth_mode(), mode) << value.value_or("<unset>");
  }
  AuthEnvironment env({{"TARNEL_AUTH_MODE", " OIDC "}});
  try {
    get_auth_mode();
    FAIL() << "oidc accepted";
  } catch (const AuthConfigError& e) {
    // The message quotes the value after trimming and lower-casing, so " OIDC " appears as 'oidc'.
    EXPECT_STREQ(e.what(), "Invalid TARNEL_AUTH_MODE='oidc'; expected local, enterprise, or test-jwt.");
  }
  // The organisation id depends on the mode, so a bad mode must fail here too and not fall back to
  // a default organisation.
  EXPECT_THROW(get_server_org_id(), AuthConfigError);
}

TEST(AuthMode, ServerOrgId) {
  {
    // In local mode the configured organisation is ignored and the id is "local".
    AuthEnvironment env({{"TARNEL_ORG_ID", "acme"}});
    EXPECT_EQ(get_server_org_id(), "local");
  }
  {
    // A blank organisation counts as unset, so the tenant id is used, with its spaces trimmed.
    AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_ORG_ID", "  "}, {"TARNEL_ENTRA_TENANT_ID", " t1 "}});
    EXPECT_EQ(get_server_org_id(), "t1");
  }
  {
    // An organisation that is set wins over the tenant id.
    AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_ORG_ID", " acme "}, {"TARNEL_ENTRA_TENANT_ID", "t1"}});
    EXPECT_EQ(get_server_org_id(), "acme");
  }
  // With neither an organisation nor a tenant given, the id falls back to "default".
  AuthEnvironment env({{"TARNEL_AUTH_MODE", "enterprise"}});
  EXPECT_EQ(get_server_org_id(), "default");
}

TEST(EnterpriseConfig, DefaultsFromTenantAndAudience) {
  // Neither issuer, authority nor scopes are given, so all of them must be derived from the tenant
  // and the audience.
  AuthEnvironment env({{"TARNEL_ENTRA_TENANT_ID", "tenant-1"},
                       {"TARNEL_OIDC_AUDIENCE", "api://app-id/"},
                       {"TARNEL_DESKTOP_CLIENT_ID", "desktop"},
                       {"TARNEL_OIDC_JWKS_URI", "http://127.0.0.1:1/keys"}});
  const auto config = get_enterprise_oidc_config();
  EXPECT_EQ(config.issuer, "https://login.microsoftonline.com/tenant-1/v2.0");
  EXPECT_EQ(config.accepted_audiences, (std::vector<std::string>{"api://app-id/", "app-id"}));
  EXPECT_EQ(config.required_scope, "access_as_user");
  // Built from the audience without its closing slash plus the default required scope, which
  // avoids a double slash.
  EXPECT_EQ(config.desktop_scopes, (std::vector<std::string>{"api://app-id/access_as_user"}));
  EXPECT_EQ(config.authority, "https://login.microsoftonline.com/tenant-1");
  EXPECT_EQ(config.jwks_uri, "http://127.0.0.1:1/keys");

  const auto shown = public_auth_config();
  // The comparison is on the dumped text, so it fixes the key order and also proves that the
  // issuer and the key address are not part of the public answer. The audience is shown as
  // configured, slash included.
  EXPECT_EQ(json::dumps(shown, json::form_compact()),
            R"({"auth_mode":"enterprise","provider":"entra","tenant_id":"tenant-1",)"
            R"("authority":"https://login.microsoftonline.com/tenant-1","desktop_client_id":"desktop",)"
            R"("scopes":["api://app-id/access_as_user"],"server_audience":"api://app-id/"})");
}

TEST(EnterpriseConfig, ExplicitSettings) {
  // Issuer and authority are given directly, so no tenant is needed. The required scope is set but
  // empty, which means that no scope is required, whereas leaving it unset gives "access_as_user".
  AuthEnvironment env({{"TARNEL_OIDC_ISSUER", "https://idp.example/realm/"},
                       {"TARNEL_OIDC_AUDIENCE", "server-app"},
                       {"TARNEL_OIDC_REQUIRED_SCOPE", ""},
                       {"TARNEL_DESKTOP_CLIENT_ID", "desktop"},
                       {"TARNEL_DESKTOP_SCOPES", " openid  profile "},
                       {"TARNEL_OIDC_AUTHORITY", "https://idp.example/realm//"},
                       {"TARNEL_OIDC_JWKS_URI", "http://127.0.0.1:1/keys"}});
  auto config = get_enterprise_oidc_config();
  EXPECT_EQ(config.issuer, "https://idp.example/realm");
  EXPECT_EQ(config.accepted_audiences, std::vector<std::string>{"server-app"});
  EXPECT_EQ(config.required_scope, std::nullopt);
  // Scopes are split at white space, and the extra blanks produce no empty entries.
  EXPECT_EQ(config.desktop_scopes, (std::vector<std::string>{"openid", "profile"}));
  // Both closing slashes are removed, not just one.
  EXPECT_EQ(config.authority, "https://idp.example/realm");

  AuthEnvironment::set("TARNEL_DESKTOP_SCOPES", std::nullopt);
  EXPECT_EQ(get_enterprise_oidc_config().desktop_scopes, std::vector<std::string>{"api://server-app"});
  // An audience with a path keeps only itself.
  AuthEnvironment::set("TARNEL_OIDC_AUDIENCE", "api://a/b");
  EXPECT_EQ(get_enterprise_oidc_config().accepted_audiences, std::vector<std::string>{"api://a/b"});
}

TEST(EnterpriseConfig, MissingSettingsNameTheVariable) {
  // Each row lacks one required setting and the message must name it. Without a tenant the issuer
  // cannot be derived, so the first row asks for TARNEL_OIDC_ISSUER. The last row shows that a
  // blank client id counts as missing.
  const std::vector<std::pair<std::vector<AuthEnvironment::Setting>, std::string>> cases = {
      {{{"TARNEL_OIDC_AUDIENCE", "a"}, {"TARNEL_DESKTOP_CLIENT_ID", "d"}}, "TARNEL_OIDC_ISSUER"},
      {{{"TARNEL_ENTRA_TENANT_ID", "t"}, {"TARNEL_DESKTOP_CLIENT_ID", "d"}}, "TARNEL_OIDC_AUDIENCE"},
      {{{"TARNEL_ENTRA_TENANT_ID", "t"}, {"TARNEL_OIDC_AUDIENCE", "a"}, {"TARNEL_DESKTOP_CLIENT_ID", "  "}},
       "TARNEL_DESKTOP_CLIENT_ID"},
  };
  for (const auto& [values, missing] : cases) {
    AuthEnvironment env(values);
    try {
      get_enterprise_oidc_config();
      // Reached when the configuration was accepted. It records the failure and lets the other
      // rows run.
      ADD_FAILURE() << missing << " not required";
    } catch (const AuthConfigError& e) {
      EXPECT_EQ(std::string(e.what()), missing + " is required when TARNEL_AUTH_MODE=enterprise.");
    }
  }
}

}  // namespace
}  // namespace tarnel::server::auth
