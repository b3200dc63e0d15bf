/*
 * Builds command text that a POSIX shell splits back into the same words: quote handles one word,
 * and join puts blanks between the results.
 */
#include "common/shell_quote.hpp"

namespace tarnel::shell {
namespace {

bool is_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (const unsigned char c : word) safe = safe && is_safe(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Closes the quoted run, adds the quote inside double quotes, and reopens.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    // quote never returns an empty string, so out is empty only before the first word.
    if (!out.empty()) out += ' ';
    out += quote(word);
  }
  return out;
}

}  // namespace tarnel::shell
