// HS256 tokens of the test-jwt mode.
#include "server/auth/test_jwt.hpp"

#include <gtest/gtest.h>

#include "server/auth/auth_error.hpp"
#include "server/auth/jwt_parts.hpp"
#include "server/auth_test_support.hpp"
#include "support/python.hpp"

namespace tarnel::server::auth {
namespace {

using testing::AuthEnvironment;

// Turns the outcome of a check into text, so one comparison covers both refusal and its reason. A
// token that passes gives "accepted", which matches no expected message. Exceptions of other types
// are not caught and fail the calling test.
std::string refusal(const std::string& token) {
  try {
    verify_test_jwt(token);
  } catch (const AuthError& e) {
    EXPECT_EQ(e.status, 401);
    return e.what();
  }
  return "accepted";
}

TEST(TestJwt, TokenIsCompactHs256ThatPythonVerifies) {
  AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_TEST_JWT_SECRET", "s3cret"}, {"TARNEL_ORG_ID", "acme"}});
  const std::string token = create_test_jwt("u1", "u1@example.com", "Zoë");
  // The two dots split the compact form into header, claims and signature; the substrings below
  // leave the dots out.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  EXPECT_EQ(*decode_token_part(token.substr(0, first)), R"({"alg":"HS256","typ":"JWT"})");
  // The length is `second - first - 1`, because the part starts one past the first dot and stops
  // before the second.
  const std::string claims = *decode_token_part(token.substr(first + 1, second - first - 1));
  EXPECT_TRUE(claims.starts_with(R"({"sub":"u1","email":"u1@example.com","name":"Zo\u00eb","org_id":"acme","iat":)"))
      << claims;
  EXPECT_EQ(verify_test_jwt(token)["sub"], "u1");
  // Base64url parts of a JWT carry no padding, so '=' must not appear in the token.
  EXPECT_EQ(create_test_jwt("u2", "", "", "other-org").find('='), std::string::npos);

  // The signature is plain HMAC-SHA-256 over the first two parts, as any other
  // implementation computes it.
  const auto python = testing::run_python(
      "import base64, hashlib, hmac, sys\n"
      "head, body, sig = sys.argv[1].split('.')\n"
      "mac = hmac.new(b's3cret', f'{head}.{body}'.encode(), hashlib.sha256).digest()\n"
      "print(base64.urlsafe_b64encode(mac).rstrip(b'=').decode() == sig)\n",
      {token});
  // Python's print ends the line, hence the newline in the expected output.
  EXPECT_EQ(python.output, "True\n");
}

TEST(TestJwt, RefusesForgedMalformedAndIncompleteTokens) {
  AuthEnvironment env({{"TARNEL_AUTH_MODE", "test-jwt"}, {"TARNEL_TEST_JWT_SECRET", "s3cret"}});
  const std::string good = create_test_jwt("u1");
  const auto last_dot = good.rfind('.');
  std::string altered = good;
  // Changes the second character of the signature to another valid one, so the token still decodes
  // but no longer matches. The last character would be a poor choice: 43 characters hold 258 bits
  // for a 256-bit digest, so its two lowest bits carry nothing and a change there could go
  // unnoticed.
  altered[last_dot + 2] = altered[last_dot + 2] == 'A' ? 'B' : 'A';

  // Tokens of any header and claims, signed by Python's hmac as another client would.
  const auto sign = [](const json::Value& header, const json::Value& claims, const std::string& secret) {
    const std::string input = testing::RsaSigner::encode(header) + "." + testing::RsaSigner::encode(claims);
    const auto python = testing::run_python(
        "import base64, hashlib, hmac, sys\n"
        "mac = hmac.new(sys.argv[2].encode(), sys.argv[1].encode(), hashlib.sha256).digest()\n"
        "print(sys.argv[1] + '.' + base64.urlsafe_b64encode(mac).rstrip(b'=').decode(), end='')\n",
        {input, secret});
    // The script prints with `end=''`, so the output is the token itself with no newline to strip.
    return python.output;
  };
  const json::Value hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  // The header names HS512, but the signature is a correct HMAC-SHA-256 with the right secret. The
  // algorithm is thus the one thing wrong, and the test reaches the message meant for it.
  const std::string other_alg = sign({{"alg", "HS512"}, {"typ", "JWT"}}, {{"sub", "u1"}}, "s3cret");
  // Signed with the right secret, as is the next one, so that the missing or empty `sub` is what
  // gets refused and not the signature.
  const std::string no_sub = sign(hs256, {{"email", "x@example.com"}}, "s3cret");
  const std::string empty_sub = sign(hs256, {{"sub", ""}}, "s3cret");
  const std::string other_secret = sign(hs256, {{"sub", "u1"}}, "guess");
  // Ends in a dot with an empty signature part. The expected answer is the general message, not
  // the one about the algorithm.
  const std::string unsigned_token =
      testing::RsaSigner::encode({{"alg", "none"}, {"typ", "JWT"}}) + "." + testing::RsaSigner::encode({{"sub", "u1"}}) + ".";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {altered, "Invalid test JWT."},
      {other_secret, "Invalid test JWT."},
      {unsigned_token, "Invalid test JWT."},
      {"not-a-token", "Invalid test JWT."},
      {good.substr(0, last_dot), "Invalid test JWT."},
      {good + "!", "Invalid test JWT."},
      {other_alg, "Invalid test JWT algorithm."},
      {no_sub, "Test JWT is missing sub."},
      {empty_sub, "Test JWT is missing sub."},
  };
  for (const auto& [token, message] : cases) EXPECT_EQ(refusal(token), message) << token;

  // Takes the secret away while `good` stays as it was. Checking then gives the same 401 text as a
  // forged token, while creating one throws a configuration error that names the missing variable.
  AuthEnvironment::set("TARNEL_TEST_JWT_SECRET", std::nullopt);
  EXPECT_EQ(refusal(good), "Invalid test JWT.");
  try {
    create_test_jwt("u1");
    FAIL() << "created without a secret";
  } catch (const AuthConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("TARNEL_TEST_JWT_SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnel::server::auth
