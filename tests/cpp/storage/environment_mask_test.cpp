/*
 * Checks what is hidden before a run's environment and command line are kept. Two name tests
 * decide what counts as secret: one for environment variables, and a finer one that also
 * understands camel case, plurals, numbers and brackets. `mask_environment` hides the whole value
 * under a secret name and redacts secrets inside other text, and `mask_command` does the same for
 * option values while it keeps the shell quoting readable. The lists of names hold near misses on
 * both sides, so a change to the rules shows up as a named case.
 */
#include "storage/environment_mask.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/redaction.hpp"

namespace tarnel::storage {
namespace {

// A secret word counts as a whole part of the name, whatever the case and whether the joiner is an
// underscore, a dash or a blank.
TEST(EnvironmentMask, SecretNamesInAnyCaseAndJoinerAreMasked) {
  for (const char* name : {"OPENAI_API_KEY", "apikey", "Api-Key", "my api key", "AWS_SECRET_ACCESS_KEY",
                           "AWS_ACCESS_KEY_ID", "GITHUB_TOKEN", "authorization", "VERTEX_CREDENTIALS",
                           "PGPASSWORD", "DB_PASSWD", "GOOGLE_APPLICATION_CREDENTIALS", "SSH_PRIVATE_KEY", "KEY",
                           "STRIPE_KEY", "signing-key", "DB_PASS", "MYSQL_PWD", "GITHUB_PAT", "smtp-pass",
                           "AUTH", "BASIC_AUTH", "SESSION_COOKIE", "cookie", "GPG_PASSPHRASE"}) {
    EXPECT_TRUE(is_secret_variable_name(name)) << name;
  }
  // These hold letters of a secret word inside a longer one: KEY in MONKEY, PASS in BYPASS, PAT in
  // PATTERN, AUTH in AUTHOR. A plain substring search would hide their values.
  for (const char* name :
       {"PATH", "HOME", "MONKEY_MODE", "KEYBOARD_LAYOUT", "LANG", "BYPASS_CACHE", "PATTERN", "PGPASSFILE", "OLDPWD_HINT",
        "GIT_AUTHOR_NAME", "COOKIES_DIR"}) {
    EXPECT_FALSE(is_secret_variable_name(name)) << name;
  }
}

TEST(EnvironmentMask, NamesHoldingASecretValue) {
  // Here the end of the name decides, after a trailing number, version, `value`, `header` or
  // brackets: "api-key-2" still names a key, and "dbPassword" splits at the capital. Plurals count
  // where the words before them make a credential, as in "access-tokens" or "openai-keys".
  for (const char* name : {"api_key", "DB-PASS", "access token", "GPG_PASSPHRASE", "cookie", "x-api-key",
                           "aws_access_key_id", "apikey", "AUTH", "dbPassword", "githubToken", "db.password",
                           "token2", "api-key-value", "authorization-header", "dbpassword", "accessKeyId",
                           "api-key-2", "API_KEY_2", "api-keys", "client-secrets", "user[password]", "token[]",
                           "access-tokens", "githubTokens", "accesstokens", "api-key-v2", "openai-keys",
                           "encryption-keys", "OPENAIAPIKEYS", "awsaccesskeys", "openAIApiKeys"}) {
    EXPECT_TRUE(names_secret_value(name)) << name;
  }
  // The same words in another role: a count ("max_tokens"), a setting about the secret
  // ("auth-timeout", "token-url") or a longer word ("monkeys", "hotkeys"). "step-2" shows that a
  // trailing number alone means nothing, and the empty name must be accepted as input.
  for (const char* name : {"max_tokens", "maxTokens", "tokenizer", "key_regex", "auth-mode", "token-url",
                           "key-file", "bypass", "monkey_id", "model", "pad-token-id", "eos_token_id", "auth-timeout",
                           "tokens-per-minute", "maxtokens", "MAXTOKENS", "monkeys", "step-2", "num-keys", "numKeys",
                           "sort_keys", "max_new_tokens", "special-tokens", "tokens", "max-session-tokens",
                           "save-cookies", "hotkeys", ""}) {
    EXPECT_FALSE(names_secret_value(name)) << name;
  }
}

TEST(EnvironmentMask, OtherTextValuesAreRedactedAndOrderIsKept) {
  // Covers the kinds of value: plain text, a secret under a secret name, secrets within a URL and
  // within a sentence, a number and a null.
  const json::Value environment = json::parse_tolerant(
      R"({"PATH": "/usr/bin", "OPENAI_API_KEY": "sk-abc", "DATABASE_URL": "postgres://u:p@h/db", "SHLVL": 1,
          "MY_TOKEN": null, "NOTE": "key sk-abcdefgh123 here"})");
  const json::Value masked = mask_environment(environment);
  // Compared as text, which also checks the order of the keys. A null under a secret name becomes
  // the mask too, so the result does not tell whether a value was set. In the URL the password
  // goes and the user and host stay, and the number remains a number.
  EXPECT_EQ(json::dumps(masked),
            R"({"PATH": "/usr/bin", "OPENAI_API_KEY": "****************", )"
            R"("DATABASE_URL": "postgres://u:****************@h/db", "SHLVL": 1, "MY_TOKEN": "****************", )"
            R"("NOTE": "key **************** here"})");
  // Masking a second time changes nothing, so a value that was masked before may pass through
  // again.
  EXPECT_EQ(mask_environment(masked), masked);
}

TEST(EnvironmentMask, ValuesOfSecretOptionsInACommandLineAreMasked) {
  // Taken from the redaction code and not written out, so the expected lines follow the mask in
  // use there.
  const std::string mask(redaction::REDACTED_SECRET);
  // Pairs of a command line and its masked form. A value may follow `=` or be the next word:
  // "--password correcthorse" loses the second word, "--db-pass=s3" the part after the sign. A
  // quoted or escaped value goes as a whole with its quotes, so 'two words' leaves one mask. A
  // next word that starts with a dash is an option and not a value, which is why "--api-key -v"
  // stays, as do "--token=" with nothing after it and "--secret" at the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agent.py --password correcthorse --db-pass=s3 -v", "agent.py --password " + mask + " --db-pass=" + mask + " -v"},
      {"agent.py --api-key 'two words' --model gpt-4o", "agent.py --api-key " + mask + " --model gpt-4o"},
      {"agent.py --token \"a b\\\" c\" x", "agent.py --token " + mask + " x"},
      // Quoted whole, as the client quotes a word with a character the shell reads.
      {"agent.py '--password=hunter2!x' \"--db-password=Tr0ub&3\" --x=1",
       "agent.py --password=" + mask + " --db-password=" + mask + " --x=1"},
      {"agent.py --'api-key'=ab\\ c", "agent.py --api-key=" + mask},
      // A name the shell would read otherwise stays quoted, with its mask.
      {"agent.py '--$(touch x)-token=abc' next", "agent.py '--$(touch x)-token=" + mask + "' next"},
      {"agent.py '--db password=hunter2' --model 'gpt 4'", "agent.py '--db password=" + mask + "' --model 'gpt 4'"},
      {"agent.py --dbPassword hunter2hunter2 --githubToken=gh", "agent.py --dbPassword " + mask + " --githubToken=" + mask},
      // Switches, and options whose names only hold a secret word, take no value.
      {"agent.py --no-auth input.txt --key-file k.pem --auth-mode basic --author me --max-tokens 512 --tokenizer g",
       "agent.py --no-auth input.txt --key-file k.pem --auth-mode basic --author me --max-tokens 512 --tokenizer g"},
      {"agent.py --aws-access-key-id AKIDEXAMPLE --openai_api_key=abc", "agent.py --aws-access-key-id " + mask +
                                                                         " --openai_api_key=" + mask},
      {"agent.py --secret", "agent.py --secret"},
      {"agent.py --api-key -v --token=", "agent.py --api-key -v --token="},
      {"-m app.main --AUTH=Basic", "-m app.main --AUTH=" + mask},
      // Names whose secret word is not their last part hold no secret; a secret's header does.
      {"agent.py --pad-token-id 0 --eos_token_id 2 --max_tokens_to_sample 200 --pass-rate 0.9 --auth-timeout 30 "
       "--MAXTOKENS 512",
       "agent.py --pad-token-id 0 --eos_token_id 2 --max_tokens_to_sample 200 --pass-rate 0.9 --auth-timeout 30 "
       "--MAXTOKENS 512"},
      {"agent.py --auth-header s3cr3tHeaderVal --db.password x --token2 y", "agent.py --auth-header " + mask +
                                                                             " --db.password " + mask + " --token2 " + mask},
      // The text redaction works word by word, and a word it changes is quoted again.
      {R"(agent.py --config '{"api_key": "hunter22'"'"'s secret"}' -H 'Authorization: ' tok -H 'X-Trace: 1')",
       R"(agent.py --config '{"api_key": ")" + mask + R"("}' -H 'Authorization: ' tok -H 'X-Trace: 1')"},
      {R"(agent.py 'host=db password="Tr0ub4dor'"'"'s&3" user=me' next)",
       R"(agent.py 'host=db password=")" + mask + R"(" user=me' next)"},
      // An unterminated quote runs to the end of the line.
      {"agent.py --password 'open", "agent.py --password " + mask},
      // What the text redaction finds on its own is still found.
      {"agent.py sk-abcdefghijklmnop12345", "agent.py " + mask},
  };
  // Compares whole lines, so the options that need no masking must also keep their spacing and
  // quotes.
  for (const auto& [command, expected] : cases) EXPECT_EQ(mask_command(command), expected) << command;
}

}  // namespace
}  // namespace tarnel::storage
