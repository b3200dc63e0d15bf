#include "server/recording/priors_strip.hpp"

#include "common/unicode.hpp"
#include "server/recording/match_text.hpp"

namespace tarnel::server::recording {

namespace {

// Letters that match each ASCII letter of the tags when case is ignored the way
// the prompt tooling's own pattern matcher ignores it.
bool same_letter_ignoring_case(char32_t cp, char letter) {
  const char lower = static_cast<char>(letter | 0x20);
  if (cp == static_cast<char32_t>(lower) || cp == static_cast<char32_t>(lower & ~0x20)) return true;
  if (lower == 'i') return cp == 0x130 || cp == 0x131;
  if (lower == 's') return cp == 0x17F;
  return false;
}

// Matches `literal` (ASCII) at byte `pos`, case ignored; advances `pos`.
bool match_literal(std::string_view text, std::size_t& pos, std::string_view literal) {
  std::size_t i = pos;
  for (const char expected : literal) {
    if (i >= text.size()) return false;
    char32_t cp = 0;
    unicode::decode_at(text, i, cp);
    const bool is_letter = (expected | 0x20) >= 'a' && (expected | 0x20) <= 'z';
    if (is_letter ? !same_letter_ignoring_case(cp, expected) : cp != static_cast<char32_t>(expected)) return false;
  }
  pos = i;
  return true;
}

// End of the block that starts at `pos`, or npos.
std::size_t block_end(std::string_view text, std::size_t pos) {
  if (!match_literal(text, pos, "<tarnel-priors")) return std::string_view::npos;
  if (pos < text.size()) {
    std::size_t next = pos;
    char32_t cp = 0;
    unicode::decode_at(text, next, cp);
    if (is_word_character(cp)) return std::string_view::npos;  // no word boundary
  }
  const std::size_t open_end = text.find('>', pos);
  if (open_end == std::string_view::npos) return std::string_view::npos;
  for (std::size_t at = text.find('<', open_end + 1); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t end = at;
    if (match_literal(text, end, "</tarnel-priors>")) return end;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view strip_priors_blocks_exact(std::string_view text) {
  const std::string_view rest = unicode::py_lstrip(text);
  std::size_t pos = text.size() - rest.size();
  bool stripped = false;
  for (std::size_t end = block_end(text, pos); end != std::string_view::npos; end = block_end(text, pos)) {
    stripped = true;
    pos = end;
    if (text.substr(pos, 2) == "\n\n") pos += 2;
  }
  return stripped ? text.substr(pos) : text;
}

}  // namespace tarnel::server::recording
