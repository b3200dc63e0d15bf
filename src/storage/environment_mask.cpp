#include "storage/environment_mask.hpp"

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

struct Word {
  std::size_t begin;
  std::size_t end;
};

// The words of a shell command line: blanks outside quotes separate them; single
// quotes, double quotes and backslashes quote as the shell has them.
std::vector<Word> shell_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i == text.size()) break;
    const std::size_t begin = i;
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote == '\'') {
        if (c == '\'') quote = 0;
      } else if (c == '\\') {
        ++i;
      } else if (quote == '"') {
        if (c == '"') quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ' ' || c == '\t' || c == '\n') {
        break;
      }
    }
    words.push_back({begin, std::min(i, text.size())});
  }
  return words;
}

// True when `word` is an option whose name, without its dashes and any "=value",
// names a secret ("--api-key", "--password=...").
bool names_secret_option(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
  name = name.substr(0, name.find('='));
  return !name.empty() && is_secret_variable_name(name);
}

}  // namespace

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
  const auto mask = [&](std::size_t begin, std::size_t end) {
    out.append(command.substr(copied, begin - copied)).append(redaction::REDACTED_SECRET);
    copied = end;
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view word = command.substr(words[k].begin, words[k].end - words[k].begin);
    if (!names_secret_option(word)) continue;
    if (const std::size_t eq = word.find('='); eq != std::string_view::npos) {
      mask(words[k].begin + eq + 1, words[k].end);
    } else if (k + 1 < words.size() && command[words[k + 1].begin] != '-') {
      mask(words[k + 1].begin, words[k + 1].end);
      ++k;
    }
  }
  out.append(command.substr(copied));
  return redaction::redact_secret_like_text(out);
}

}  // namespace tarnel::storage
