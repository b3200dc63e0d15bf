#include "storage/environment_mask.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/redaction.hpp"
#include "common/unicode.hpp"

namespace tarnel::storage {

namespace {

// Labels whose words may be joined by "_", "-", " " or nothing.
const std::vector<std::string>& joined_labels() {
  static const std::vector<std::string>* const labels = [] {
    const std::vector<std::vector<std::string>> words = {
        {"api", "key"},      {"access", "key", "id"}, {"access", "token"}, {"secret", "access", "key"},
        {"private", "key"},  {"vertex", "credentials"}, {"token"},        {"secret"},
        {"authorization"},   {"password"},           {"passwd"},         {"credential"},
        {"passphrase"},
    };
    constexpr std::array<const char*, 4> joiners = {"_", "-", " ", ""};
    auto* out = new std::vector<std::string>();
    for (const auto& label : words) {
      std::vector<std::string> forms = {label.front()};
      for (std::size_t i = 1; i < label.size(); ++i) {
        std::vector<std::string> longer;
        for (const auto& form : forms) {
          for (const char* joiner : joiners) longer.push_back(form + joiner + label[i]);
        }
        forms = std::move(longer);
      }
      out->insert(out->end(), forms.begin(), forms.end());
    }
    return out;
  }();
  return *labels;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Short words as whole parts of the name: OPENAI_API_KEY, SIGNING_KEY, DB_PASS,
// MYSQL_PWD, GITHUB_PAT, BASIC_AUTH, SESSION_COOKIE; not MONKEY, BYPASS, PATH,
// AUTHOR or COOKIES_DIR.
bool has_secret_part(std::string_view lowered) {
  for (const std::string_view word : {"key", "pass", "pwd", "pat", "auth", "cookie"}) {
    for (std::size_t at = lowered.find(word); at != std::string_view::npos; at = lowered.find(word, at + 1)) {
      const bool starts = at == 0 || !is_ascii_alnum(lowered[at - 1]);
      const bool ends = at + word.size() == lowered.size() || !is_ascii_alnum(lowered[at + word.size()]);
      if (starts && ends) return true;
    }
  }
  return false;
}

// A word of a shell command line: where it stands, and its text once the shell
// took its quotes and backslashes away.
struct Word {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words of a shell command line: blanks outside quotes separate them; single
// quotes, double quotes and backslashes quote as the shell has them.
std::vector<Word> shell_words(std::string_view line) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    Word word{i, i, {}};
    char quote = 0;
    for (; i < line.size() && (quote != 0 || !is_blank(line[i])); ++i) {
      const char c = line[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0; else word.text += c;
      } else if (c == '\\' && i + 1 < line.size()) {
        // Inside double quotes a backslash quotes only what the shell lets it.
        const char next = line[i + 1];
        if (quote == '"' && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) word.text += c;
        word.text += next;
        ++i;
      } else if (quote == '"') {
        if (c == '"') quote = 0; else word.text += c;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else {
        word.text += c;
      }
    }
    word.end = i;
    words.push_back(std::move(word));
  }
  return words;
}

// `text` as the shell reads it back: as it is when every character is one the
// shell takes literally (the mask's asterisks included, as the text redaction
// writes them), else in single quotes.
std::string shell_quoted(std::string_view text) {
  const bool literal = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(c) || std::string_view("_@%+=:,./-*").find(c) != std::string_view::npos;
  });
  if (literal) return std::string(text);
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// An option ("--name" or "--name=value") whose value is a secret; a negated
// switch ("--no-auth") takes no value.
bool is_secret_option(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
  name = name.substr(0, name.find('='));
  const std::string lowered = unicode::py_lower(name);
  return !lowered.starts_with("no-") && !lowered.starts_with("no_") && names_secret_value(name);
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool names_secret_value(std::string_view name) {
  // The name's parts, lower-cased: "-", "_", ".", a blank, and a lower-case letter
  // or digit followed by an upper-case one end a part (dbPassword).
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (std::string_view("-_. []").find(c) != std::string_view::npos) {
      parts.emplace_back();
      continue;
    }
    const char before = i > 0 ? name[i - 1] : ' ';
    if (c >= 'A' && c <= 'Z' && ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9'))) {
      parts.emplace_back();
    }
    parts.back() += c;
  }
  for (auto& part : parts) part = unicode::py_lower(part);
  // Numbered names are judged by what they number (token2, api-key-2, api-key-v2,
  // user[password]).
  const auto numbering = [](std::string_view part) {
    return all_digits(part) || (part.size() > 1 && part[0] == 'v' && all_digits(part.substr(1)));
  };
  while (parts.size() > 1 && numbering(parts.back())) parts.pop_back();
  std::string last = parts.back();
  last.erase(last.find_last_not_of("0123456789") + 1);
  for (const std::string_view plural : {"secrets", "passwords", "passwds", "passphrases"}) {
    if (last.ends_with(plural)) {
      last.pop_back();
      break;
    }
  }
  // Keys and tokens are also counted (num-keys, max-new-tokens): after a counting
  // word they hold no secret. Plural keys are otherwise read as a key; plural
  // tokens, which mostly count, only after a word that says whose (access-tokens).
  const auto counting = [](std::string_view word, bool joined) {
    for (const std::string_view counter : {"num", "max", "min", "sort", "total", "top", "count", "n"}) {
      if (word == counter || (joined && counter.size() >= 3 && word.starts_with(counter))) return true;
    }
    return false;
  };
  for (const std::string_view plural : {"keys", "tokens"}) {
    if (!last.ends_with(plural)) continue;
    const std::string_view joined = std::string_view(last).substr(0, last.size() - plural.size());
    const bool counted = (!joined.empty() && counting(joined, true)) ||
                         std::any_of(parts.begin(), parts.end() - 1, [&](const std::string& part) { return counting(part, false); });
    if (counted) return false;
    if (plural == "keys") {
      last.pop_back();
      break;
    }
    static constexpr std::array<std::string_view, 16> kOwners = {
        "api",    "access", "secret",  "private", "ssh",    "signing", "client", "auth",
        "bearer", "refresh", "session", "oauth",  "github", "hf",      "id",     "personal"};
    const std::string_view owner = !joined.empty() ? joined : parts.size() > 1 ? std::string_view(parts[parts.size() - 2]) : "";
    return std::any_of(kOwners.begin(), kOwners.end(), [owner](std::string_view word) { return owner.ends_with(word); });
  }

  static constexpr std::array<std::string_view, 19> kSecretWords = {
      "key",    "pass",       "pwd",         "pat",           "auth",        "cookie",    "password",
      "passwd", "passphrase", "token",       "secret",        "credential",  "credentials",
      "authorization", "apikey", "accesstoken", "privatekey", "secretkey", "accesskey"};
  // Written run together with what comes before them: dbpassword, githubtoken.
  static constexpr std::array<std::string_view, 11> kLongWords = {
      "password", "passwd",  "passphrase", "secret",     "token",        "apikey",
      "accesskey", "secretkey", "privatekey", "credential", "credentials"};
  const auto is_secret_word = [](std::string_view word) {
    return std::find(kSecretWords.begin(), kSecretWords.end(), word) != kSecretWords.end();
  };
  if (is_secret_word(last)) return true;
  for (const std::string_view word : kLongWords) {
    if (last.ends_with(word)) return true;
  }
  if (parts.size() < 2) return false;
  const std::string& before = parts[parts.size() - 2];
  // The id of a key (access_key_id), and the value or header of a secret.
  return (last == "id" && before == "key") || ((last == "value" || last == "header") && is_secret_word(before));
}

bool is_secret_variable_name(std::string_view name) {
  const std::string lowered = unicode::py_lower(name);
  for (const auto& label : joined_labels()) {
    if (lowered.find(label) != std::string::npos) return true;
  }
  return has_secret_part(lowered);
}

json::Value mask_environment(const json::Value& environment) {
  json::Value masked = json::Value::object();
  if (!environment.is_object()) return masked;
  for (const auto& [name, value] : environment.items()) {
    if (is_secret_variable_name(name)) {
      masked[name] = redaction::REDACTED_SECRET;
    } else if (value.is_string()) {
      masked[name] = redaction::redact_secret_like_text(value.get_ref<const std::string&>());
    } else {
      masked[name] = value;
    }
  }
  return masked;
}

std::string mask_command(std::string_view command) {
  const std::vector<Word> words = shell_words(command);
  std::string out;
  std::size_t copied = 0;
  const auto replace = [&](const Word& word, std::string_view with) {
    out.append(command.substr(copied, word.begin - copied)).append(with);
    copied = word.end;
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& word = words[k].text;
    if (is_secret_option(word)) {
      if (const std::size_t eq = word.find('='); eq != std::string::npos) {
        if (eq + 1 < word.size()) {
          replace(words[k], shell_quoted(word.substr(0, eq + 1) + std::string(redaction::REDACTED_SECRET)));
        }
        continue;
      }
      if (k + 1 < words.size() && !words[k + 1].text.starts_with('-')) {
        replace(words[k + 1], redaction::REDACTED_SECRET);
        ++k;
        continue;
      }
    }
    // Word by word, unquoted: over the quoted line, the redaction would take the
    // shell's quotes for those of a quoted value and run on into the next words.
    if (std::string redacted = redaction::redact_secret_like_text(word); redacted != word) {
      replace(words[k], shell_quoted(redacted));
    }
  }
  out.append(command.substr(copied));
  return out;
}

}  // namespace tarnel::storage
