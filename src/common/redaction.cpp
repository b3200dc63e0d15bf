#include "common/redaction.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/unicode.hpp"

namespace tarnel::redaction {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::size_t kMinSecretLength = 8;
// Stands for "past the end": no predicate below accepts it.
constexpr char32_t kEnd = 0xFFFFFFFF;

// The text as code points, with the byte offset at which each one starts, so that
// kept parts are copied byte for byte (invalid sequences included).
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text) {
    std::size_t i = 0;
    while (i < text.size()) {
      offsets_.push_back(i);
      char32_t cp;
      unicode::decode_at(text, i, cp);
      points_.push_back(cp);
    }
    offsets_.push_back(text.size());
  }
  std::size_t size() const { return points_.size(); }
  char32_t at(std::size_t i) const { return i < points_.size() ? points_[i] : kEnd; }
  std::string_view bytes(std::size_t from, std::size_t to) const {
    return text_.substr(offsets_[from], offsets_[to] - offsets_[from]);
  }

  // Where the URL scan knows no match can start before: every start inside one
  // run of scheme characters meets the same "://", so once one start failed after
  // that run, the starts after it in the run fail too. Keeps the scan linear.
  mutable std::size_t url_scan_failed_before = 0;

 private:
  std::string_view text_;
  std::vector<char32_t> points_;
  std::vector<std::size_t> offsets_;
};

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Python's \w: letters, all numbers and "_".
bool is_word(char32_t c) {
  if (c == kEnd) return false;
  if (c < 0x80) return is_ascii_alnum(c) || c == '_';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_space(char32_t c) { return c != kEnd && unicode::is_py_space(c); }
bool is_quote(char32_t c) { return c == '"' || c == '\''; }

// Case-insensitive match of an ASCII letter as Python's re does it, which also
// pairs i with U+0130 and U+0131, k with the Kelvin sign and s with the long s.
bool letter_ci(char32_t c, char lower) {
  if (c == static_cast<char32_t>(lower) || c == static_cast<char32_t>(lower - 'a' + 'A')) return true;
  switch (lower) {
    case 'i': return c == 0x130 || c == 0x131;
    case 'k': return c == 0x212A;
    case 's': return c == 0x17F;
    default: return false;
  }
}

// [A-Za-z0-9] inside a case-insensitive pattern.
bool is_alnum_ci(char32_t c) { return is_ascii_alnum(c) || c == 0x130 || c == 0x131 || c == 0x212A || c == 0x17F; }
// [A-Za-z0-9._/+=-] (case-insensitive): the characters of a labelled secret.
bool is_secret_char(char32_t c) {
  return is_alnum_ci(c) || c == '.' || c == '_' || c == '/' || c == '+' || c == '=' || c == '-';
}
// [A-Za-z0-9._~+/=-] (case-insensitive): the characters of a bearer or basic credential.
bool is_token_char(char32_t c) { return is_secret_char(c) || c == '~'; }
// [A-Za-z0-9_-] (case-insensitive): the characters of a variable or key name.
bool is_name_char(char32_t c) { return is_alnum_ci(c) || c == '_' || c == '-'; }
// [A-Za-z0-9_-] (case-sensitive): the body of a provider secret key.
bool is_key_body_char(char32_t c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
// [A-Za-z0-9+.-]: a URL scheme after its first letter.
bool is_scheme_char(char32_t c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }
// [^\s/?#@]: the user-info of a URL.
bool is_user_info_char(char32_t c) {
  return c != kEnd && !is_space(c) && c != '/' && c != '?' && c != '#' && c != '@';
}

// Python's \b at position i.
bool boundary(const CodePoints& t, std::size_t i) {
  const bool before = i > 0 && is_word(t.at(i - 1));
  return before != is_word(t.at(i));
}

template <typename Predicate>
std::size_t skip_while(const CodePoints& t, std::size_t i, Predicate accepts) {
  while (accepts(t.at(i))) ++i;
  return i;
}

std::size_t skip_spaces(const CodePoints& t, std::size_t i) { return skip_while(t, i, is_space); }

// End of the lower-case ASCII `word` matched without case at i, or kNone.
std::size_t word_ci(const CodePoints& t, std::size_t i, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (!letter_ci(t.at(i + k), word[k])) return kNone;
  }
  return i + word.size();
}

// A secret may not begin with one of these whole words ("API key provided is invalid").
bool begins_with_refused_word(const CodePoints& t, std::size_t i) {
  for (std::string_view word : {"provided", "is", "was"}) {
    const std::size_t end = word_ci(t, i, word);
    if (end != kNone && boundary(t, end)) return true;
  }
  return false;
}

struct Label {
  std::array<std::string_view, 3> words;
  std::size_t count;
};

constexpr std::array<Label, 8> kTextLabels{{
    {{"api", "key"}, 2},
    {{"access", "key", "id"}, 3},
    {{"access", "token"}, 2},
    {{"secret", "access", "key"}, 3},
    {{"token"}, 1},
    {{"secret"}, 1},
    {{"authorization"}, 1},
    {{"vertex", "credentials"}, 2},
}};
constexpr std::array<Label, 2> kPasswordLabels{{{{"password"}, 1}, {{"passwd"}, 1}}};
// The longest name label in code points ("vertex_credentials").
constexpr std::size_t kLongestNameLabel = 18;

// End of `label` at i (words joined by "_", "-", or nothing, and by white space
// when `blank_joins`), or kNone. A joiner is tried before no joiner, as `?` does.
std::size_t match_label(const CodePoints& t, std::size_t i, const Label& label, bool blank_joins) {
  std::size_t pos = word_ci(t, i, label.words[0]);
  for (std::size_t k = 1; k < label.count && pos != kNone; ++k) {
    const char32_t c = t.at(pos);
    const bool joiner = c == '_' || c == '-' || (blank_joins && is_space(c));
    std::size_t next = joiner ? word_ci(t, pos + 1, label.words[k]) : kNone;
    if (next == kNone) next = word_ci(t, pos, label.words[k]);
    pos = next;
  }
  return pos;
}

// True when the name [start, end) ends in a label (OPENAI_API_KEY, DB_PASSWORD).
bool name_ends_in_label(const CodePoints& t, std::size_t start, std::size_t end) {
  for (std::size_t from = std::max(start, end > kLongestNameLabel ? end - kLongestNameLabel : 0); from < end; ++from) {
    for (const Label& label : kTextLabels) {
      if (match_label(t, from, label, false) == end) return true;
    }
    for (const Label& label : kPasswordLabels) {
      if (match_label(t, from, label, false) == end) return true;
    }
  }
  return false;
}

struct Found {
  std::size_t end;
  std::string replacement;
};
using Scanner = std::optional<Found> (*)(const CodePoints&, std::size_t);

// Replaces, left to right, every non-overlapping match that `scan` finds;
// nullopt when there is none.
std::optional<std::string> substitute(const CodePoints& t, Scanner scan) {
  std::string out;
  std::size_t copied = 0;
  bool replaced = false;
  for (std::size_t i = 0; i < t.size();) {
    std::optional<Found> found = scan(t, i);
    if (!found) {
      ++i;
      continue;
    }
    out += t.bytes(copied, i);
    out += found->replacement;
    i = copied = found->end;
    replaced = true;
  }
  if (!replaced) return std::nullopt;
  out += t.bytes(copied, t.size());
  return out;
}

std::string replace_all(const std::string& text, std::string_view needle) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += REDACTED_SECRET;
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The text between passes, decoded once for as long as no pass changes it (most
// log lines hold nothing to mask).
class Redaction {
 public:
  explicit Redaction(std::string_view text) : text_(text) {}

  void apply(Scanner scan) {
    if (!points_) points_.emplace(text_);
    if (std::optional<std::string> changed = substitute(*points_, scan)) replace_text(std::move(*changed));
  }
  void mask_everywhere(std::string_view needle) {
    if (text_.find(needle) != std::string::npos) replace_text(replace_all(text_, needle));
  }
  std::string take() { return std::move(text_); }

 private:
  void replace_text(std::string text) {
    points_.reset();  // it views the old text
    text_ = std::move(text);
  }

  std::string text_;
  std::optional<CodePoints> points_;
};

std::string masked_after(const CodePoints& t, std::size_t start, std::size_t value_start) {
  std::string kept(t.bytes(start, value_start));
  kept += REDACTED_SECRET;
  return kept;
}

// "sk-" at a word start, then [A-Za-z0-9_-]+ up to a word end.
std::optional<Found> provider_secret_key(const CodePoints& t, std::size_t i) {
  if (t.at(i) != 's' || t.at(i + 1) != 'k' || t.at(i + 2) != '-' || !boundary(t, i)) return std::nullopt;
  const std::size_t run = skip_while(t, i + 3, is_key_body_char);
  for (std::size_t end = run; end > i + 3; --end) {
    if (boundary(t, end)) return Found{end, std::string(REDACTED_SECRET)};
  }
  return std::nullopt;
}

// One of the AWS access-key prefixes and exactly 16 upper-case letters or digits, as a whole word.
std::optional<Found> aws_access_key_id(const CodePoints& t, std::size_t i) {
  if (!boundary(t, i)) return std::nullopt;
  bool prefixed = false;
  for (std::string_view prefix : {"AKIA", "ASIA", "ABIA", "ACCA"}) {
    bool same = true;
    for (std::size_t k = 0; k < prefix.size() && same; ++k) same = t.at(i + k) == static_cast<char32_t>(prefix[k]);
    prefixed = prefixed || same;
  }
  if (!prefixed) return std::nullopt;
  for (std::size_t k = 4; k < 20; ++k) {
    const char32_t c = t.at(i + k);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  if (!boundary(t, i + 20)) return std::nullopt;
  return Found{i + 20, std::string(REDACTED_SECRET)};
}

// Separators after a label, in the order they are tried: blanks, "provided",
// "is" or "was", a colon; a colon or equals sign; blanks. kNone when `which` fails.
std::size_t label_separator(const CodePoints& t, std::size_t i, int which) {
  if (which == 0) {
    const std::size_t blanks = skip_spaces(t, i);
    if (blanks == i) return kNone;
    std::size_t word = kNone;
    for (std::string_view w : {"provided", "is", "was"}) {
      if (word == kNone) word = word_ci(t, blanks, w);
    }
    if (word == kNone) return kNone;
    const std::size_t colon = skip_spaces(t, word);
    return t.at(colon) == ':' ? skip_spaces(t, colon + 1) : kNone;
  }
  if (which == 1) {
    const std::size_t sign = skip_spaces(t, i);
    return t.at(sign) == ':' || t.at(sign) == '=' ? skip_spaces(t, sign + 1) : kNone;
  }
  const std::size_t blanks = skip_spaces(t, i);
  return blanks == i ? kNone : blanks;
}

// A labelled secret: label, separator, at least 8 secret characters.
std::optional<Found> labelled_secret(const CodePoints& t, std::size_t i) {
  if (!boundary(t, i)) return std::nullopt;
  for (const Label& label : kTextLabels) {
    const std::size_t label_end = match_label(t, i, label, true);
    if (label_end == kNone || !boundary(t, label_end)) continue;
    for (int which = 0; which < 3; ++which) {
      const std::size_t value = label_separator(t, label_end, which);
      if (value == kNone || begins_with_refused_word(t, value)) continue;
      const std::size_t end = skip_while(t, value, is_secret_char);
      if (end - value >= kMinSecretLength) return Found{end, masked_after(t, i, value)};
    }
  }
  return std::nullopt;
}

// "Bearer" and at least 8 token characters.
std::optional<Found> bearer_token(const CodePoints& t, std::size_t i) {
  if (!boundary(t, i)) return std::nullopt;
  const std::size_t word = word_ci(t, i, "bearer");
  if (word == kNone) return std::nullopt;
  const std::size_t value = skip_spaces(t, word);
  if (value == word) return std::nullopt;
  const std::size_t end = skip_while(t, value, is_token_char);
  if (end - value < kMinSecretLength) return std::nullopt;
  return Found{end, masked_after(t, i, value)};
}

// "Authorization", an optional quote, ":" or "=", an optional quote, "Basic" and the credentials.
std::optional<Found> basic_credentials(const CodePoints& t, std::size_t i) {
  if (!boundary(t, i)) return std::nullopt;
  std::size_t p = word_ci(t, i, "authorization");
  if (p == kNone) return std::nullopt;
  if (is_quote(t.at(p))) ++p;
  p = skip_spaces(t, p);
  if (t.at(p) != ':' && t.at(p) != '=') return std::nullopt;
  p = skip_spaces(t, p + 1);
  if (is_quote(t.at(p))) ++p;
  const std::size_t scheme = word_ci(t, p, "basic");
  if (scheme == kNone) return std::nullopt;
  const std::size_t value = skip_spaces(t, scheme);
  if (value == scheme) return std::nullopt;
  const std::size_t end = skip_while(t, value, is_token_char);
  if (end == value) return std::nullopt;
  return Found{end, masked_after(t, i, value)};
}

// A name that ends in a label, optionally quoted, ":" or "=", then a quoted value
// of at least 8 characters (an escape counts as one) or at least 8 secret characters.
std::optional<Found> named_secret(const CodePoints& t, std::size_t i) {
  if (i > 0 && (is_word(t.at(i - 1)) || t.at(i - 1) == '-')) return std::nullopt;
  const char32_t quote = is_quote(t.at(i)) ? t.at(i) : 0;
  const std::size_t name = quote != 0 ? i + 1 : i;
  std::size_t p = skip_while(t, name, is_name_char);
  if (!name_ends_in_label(t, name, p)) return std::nullopt;
  if (quote != 0) {
    if (t.at(p) != quote) return std::nullopt;
    ++p;
  }
  p = skip_spaces(t, p);
  if (t.at(p) != ':' && t.at(p) != '=') return std::nullopt;
  const std::size_t value = skip_spaces(t, p + 1);
  const char32_t value_quote = t.at(value);
  if (is_quote(value_quote)) {
    std::size_t k = value + 1;
    std::size_t elements = 0;
    for (;; ++elements) {
      const char32_t c = t.at(k);
      if (c == kEnd || c == value_quote || c == '\n') break;
      if (c == '\\') {
        if (t.at(k + 1) == kEnd || t.at(k + 1) == '\n') break;
        k += 2;
      } else {
        ++k;
      }
    }
    if (t.at(k) != value_quote || elements < kMinSecretLength) return std::nullopt;
    std::string replacement(t.bytes(i, value + 1));
    replacement += REDACTED_SECRET;
    replacement += t.bytes(k, k + 1);
    return Found{k + 1, replacement};
  }
  if (begins_with_refused_word(t, value)) return std::nullopt;
  const std::size_t end = skip_while(t, value, is_secret_char);
  if (end - value < kMinSecretLength) return std::nullopt;
  return Found{end, masked_after(t, i, value)};
}

// scheme "://" user-info "@": the password (or the whole user-info when it has no
// colon) is masked; user-info made of asterisks only is already masked.
std::optional<Found> url_user_info(const CodePoints& t, std::size_t i) {
  if (!is_ascii_alpha(t.at(i)) || !boundary(t, i) || i < t.url_scan_failed_before) return std::nullopt;
  const std::size_t colon = skip_while(t, i + 1, is_scheme_char);
  const auto fail = [&t, colon] {
    t.url_scan_failed_before = colon;
    return std::nullopt;
  };
  if (t.at(colon) != ':' || t.at(colon + 1) != '/' || t.at(colon + 2) != '/') return fail();
  const std::size_t start = colon + 3;
  const std::size_t at = skip_while(t, start, is_user_info_char);
  if (at == start || t.at(at) != '@') return fail();
  const std::string_view info = t.bytes(start, at);
  std::string replacement(t.bytes(i, start));
  if (info.find_first_not_of('*') == std::string_view::npos) {
    replacement += info;
  } else if (const std::size_t split = info.find(':'); split != std::string_view::npos) {
    replacement += info.substr(0, split + 1);
    replacement += REDACTED_SECRET;
  } else {
    replacement += REDACTED_SECRET;
  }
  replacement += '@';
  return Found{at + 1, replacement};
}

constexpr std::array<std::string_view, 15> kSensitiveFieldNames = {
    "api_key",        "aws_access_key_id",    "aws_secret_access_key", "vertex_credentials", "authorization",
    "proxy-authorization", "x-api-key",     "api-key",               "x-tarnel-agent-token", "agent_token",
    "password",       "aws_session_token",    "pg_dsn",                "mongodb_uri",        "palantir_token",
};

}  // namespace

std::string redact_secret_like_text(std::string_view text,
                                    const std::vector<std::optional<std::string>>& supplied_secrets) {
  Redaction redaction(text);
  redaction.apply(provider_secret_key);
  redaction.apply(aws_access_key_id);
  redaction.apply(labelled_secret);
  for (const std::optional<std::string>& secret : supplied_secrets) {
    if (!secret) continue;
    const std::string_view trimmed = unicode::py_strip(*secret);
    if (!trimmed.empty()) redaction.mask_everywhere(trimmed);
  }
  redaction.apply(bearer_token);
  redaction.apply(basic_credentials);
  redaction.apply(named_secret);
  redaction.apply(url_user_info);
  return redaction.take();
}

bool is_sensitive_field_name(std::string_view key) {
  const std::string lowered = unicode::py_lower(key);
  return std::find(kSensitiveFieldNames.begin(), kSensitiveFieldNames.end(), lowered) != kSensitiveFieldNames.end();
}

json::Value sanitize_for_log(const json::Value& value) {
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : value.items()) {
      out[key] = is_sensitive_field_name(key) && !item.is_null() ? json::Value(std::string(REDACTED_SECRET))
                                                                  : sanitize_for_log(item);
    }
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& item : value) out.push_back(sanitize_for_log(item));
    return out;
  }
  if (value.is_string()) return redact_secret_like_text(value.get_ref<const std::string&>());
  return value;
}

}  // namespace tarnel::redaction
