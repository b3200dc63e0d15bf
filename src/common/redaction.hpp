#pragma once
// Masking of secret-like text before it is logged or shown.
//
// The passes are hand-written scanners that match exactly what the Python
// client's regular expressions match (tarnel/common/redaction.py): word
// boundaries and white space in the Unicode sense, labels compared without case
// as Python's `re` compares them. Bytes that are not valid UTF-8 are kept as they
// are and count as neither word characters nor white space.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::redaction {

inline constexpr std::string_view REDACTED_SECRET = "****************";

// `text` with secret-like parts replaced by REDACTED_SECRET, in this order:
// provider secret keys ("sk-..."), AWS access key ids, labelled secrets ("api key",
// "token", "secret", "authorization", ... then ":", "=", blanks or "is:" and at
// least 8 key characters), each supplied secret that is not blank after trimming,
// bearer tokens, basic credentials after "authorization", values of names that end
// in a label ("OPENAI_API_KEY=...", "\"password\": \"...\""), and the password or
// user of URL user-info. Thread-safe; never throws on text content.
std::string redact_secret_like_text(std::string_view text,
                                    const std::vector<std::optional<std::string>>& supplied_secrets = {});

// True for map keys whose value is masked whole by `sanitize_for_log`
// (api_key, authorization, password, ...; compared lower-cased).
bool is_sensitive_field_name(std::string_view key);

// A copy of `value` fit for a log: an entry of a sensitive key whose value is not
// null becomes the mask, texts are redacted, arrays and objects are sanitised in
// turn, other values are copied unchanged.
json::Value sanitize_for_log(const json::Value& value);

}  // namespace tarnel::redaction
