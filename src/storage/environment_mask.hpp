#pragma once
// Masking of a recorded process's environment before it is stored or held.
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::storage {

// True when the variable's name, in any letter case, contains a secret label:
// api key, access key id, access token, secret access key, private key (the words
// joined by "_", "-", a blank or nothing), token, secret, authorization, vertex
// credentials, password, passwd, credential, passphrase, or one of the words key, pass, pwd,
// pat, auth and cookie as a whole part of the name (OPENAI_API_KEY, KEY, DB_PASS,
// BASIC_AUTH; not MONKEY, KEYBOARD or AUTHOR).
bool is_secret_variable_name(std::string_view name);

// True for an option or parameter name whose value is a secret: its last part
// ("-", "_", ".", a blank, a bracket or a lower-to-upper case change ends the
// others; numbering, a version and a plural aside; keys and tokens after a
// counting word hold none, and plural tokens need a word that says whose:
// access-tokens) is a secret word (key, pass, pwd, pat, auth, cookie, password,
// passwd, passphrase, token, secret, credential(s), authorization, apikey,
// accesstoken, privatekey, secretkey, accesskey) or ends in a long one (dbpassword,
// githubtoken), or is the id of a key or the value or header of a secret word.
// Not "--max-tokens", "--pad-token-id", "key_regex", "--key-file", "--auth-mode".
bool names_secret_value(std::string_view name);

// The environment object with every secret-named variable's value replaced by the
// 16-asterisk mask, every other text value passed through redact_secret_like_text
// (keys, labelled secrets, URL user-info), and other values unchanged; order kept.
// A value that is not an object gives an empty object. Masking twice changes
// nothing more.
json::Value mask_environment(const json::Value& environment);

// The command line with the value of every option whose name holds a secret
// (names_secret_value) masked ("--password X", "--db-pass=X", quoted or not; the
// option itself stays), whatever its length, and every other word passed through
// redact_secret_like_text. Words are split and unquoted as a shell does it; a word
// that changes is written back quoted as the shell needs it, so the line still
// splits into the same words. A word that looks like another option is not taken
// for a value, and a negated switch ("--no-auth") takes none.
std::string mask_command(std::string_view command);

}  // namespace tarnel::storage
