#pragma once
// HS256 tokens of the test-jwt mode, signed with TARNEL_TEST_JWT_SECRET, so that
// several users can be exercised without an identity provider.
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace tarnel::server::auth {

// A token for `user_id` with claims {"sub", "email", "name", "org_id" (the given
// org, else the server org), "iat"}. Throws AuthConfigError naming
// TARNEL_TEST_JWT_SECRET when the secret is not set.
std::string create_test_jwt(const std::string& user_id, const std::string& email = "",
                            const std::string& full_name = "", const std::optional<std::string>& org_id = std::nullopt);

// The claims of a token signed with the secret. Throws AuthError 401:
// "Invalid test JWT." (malformed, bad signature, no secret set), "Invalid test
// JWT algorithm." (a header "alg" other than HS256), "Test JWT is missing sub.".
// Age and expiry are not looked at.
json::Value verify_test_jwt(const std::string& token);

}  // namespace tarnel::server::auth
