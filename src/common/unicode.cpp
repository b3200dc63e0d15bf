/*
 * Works on UTF-8 text by byte offset while counting in code points. decode_at, built on the byte
 * checks of sequence_length, is the step by which validation, repair, stripping and splitting
 * advance. The counting and cutting functions merely tell continuation bytes from others, so they
 * expect valid input. Returned views point into the caller's text and live no longer than it. Case
 * mapping goes through ICU unless the text is ASCII.
 */
#include "common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tarnel::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at text[i], or 0 when the bytes
// there do not start one. On failure `bad` is the length of the maximal subpart
// (what one U+FFFD replaces, as CPython's decoder does).
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // Bounds for the second byte alone; four lead bytes narrow them below, and later bytes take the
  // full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so this range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A second byte below A0 would spell a value under U+0800, which two bytes already hold.
    if (b0 == 0xE0) lo = 0xA0;
    // A second byte from A0 up would spell a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // A second byte below 90 would spell a value under U+10000, which three bytes already hold.
    if (b0 == 0xF0) lo = 0x90;
    // A second byte from 90 up would pass U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      // The text ends early: the k bytes read so far were good and together form one bad subpart.
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char min = (k == 1) ? lo : 0x80;
    const unsigned char max = (k == 1) ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is left out, so decoding resumes at it: E2 82 41 gives one U+FFFD for
      // the first two bytes, then "A".
      bad = k;
      return 0;
    }
    // E2 82 AC builds up as 2, then 82, then 20AC in hexadecimal.
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

// Branches on size alone, so the caller must pass a real code point that is not a surrogate.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Byte offset of code point `count` (clipped to the end).
std::size_t offset_of(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    // The first byte is stepped over unchecked, so the loop moves on even from a stray
    // continuation byte.
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    --count;
  }
  return i;
}

bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool decode_at(std::string_view text, std::size_t& i, char32_t& cp) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(text, i, cp, bad);
  if (n == 0) {
    // sequence_length may have left a half-built value in cp.
    cp = kReplacement;
    i += bad;
    return false;
  }
  i += n;
  return true;
}

void append_code_point(std::string& out, char32_t cp) { append_utf8(out, cp); }

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!decode_at(text, i, cp)) return false;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a hint: U+FFFD takes three bytes and may replace a single one, so out can outgrow it.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t cp;
    if (decode_at(text, i, cp)) {
      out.append(text.substr(start, i - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

std::size_t length(std::string_view text) {
  // Counts the continuation bytes (10xxxxxx) eight at a time: payloads of a
  // long conversation are hundreds of kilobytes.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t continuations = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t chunk;
    // memcpy, since the address need not be aligned for a 64-bit read.
    std::memcpy(&chunk, text.data() + i, 8);
    // The shift brings bit 6 of each byte under its bit 7, so bit 7 survives just where the byte
    // starts with 10. A bit carried into the neighbouring byte lands in bit 0 and is masked off,
    // so byte order does not matter.
    continuations += static_cast<std::size_t>(std::popcount(chunk & ~(chunk << 1) & kHigh));
  }
  for (; i < text.size(); ++i) continuations += is_continuation(static_cast<unsigned char>(text[i])) ? 1 : 0;
  return text.size() - continuations;
}

std::string_view prefix(std::string_view text, std::size_t count) { return text.substr(0, offset_of(text, count)); }

std::string_view suffix(std::string_view text, std::size_t count) {
  const std::size_t total = length(text);
  // Also keeps total - count from wrapping below zero.
  if (count >= total) return text;
  return text.substr(offset_of(text, total - count));
}

std::string_view substr(std::string_view text, std::size_t start, std::size_t count) {
  const std::size_t begin = offset_of(text, start);
  const std::string_view rest = text.substr(begin);
  // Counts afresh from begin instead of adding start and count, so a huge count cannot overflow.
  return rest.substr(0, offset_of(rest, count));
}

bool is_py_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  if (cp < 0x80) return false;
  if (cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view py_lstrip(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    char32_t cp;
    // An ill-formed sequence decodes to U+FFFD, which is not white space, and so ends the strip.
    decode_at(text, next, cp);
    if (!is_py_space(cp)) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view py_rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t i = start;
    char32_t cp;
    // The walk back may have crossed stray continuation bytes. Decoding must end exactly at end:
    // for 20 80 it stops after the blank, one byte short, and nothing is stripped.
    if (!decode_at(text, i, cp) || i != end || !is_py_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view py_strip(std::string_view text) { return py_rstrip(py_lstrip(text)); }

std::vector<std::string_view> py_split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means that no word is open.
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t cp;
    decode_at(text, i, cp);
    if (is_py_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::vector<std::string_view> py_splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t cp;
    decode_at(text, i, cp);
    if (!is_line_break(cp)) continue;
    lines.push_back(text.substr(line_start, start - line_start));
    // CR LF counts as one break, so "a\r\nb" has no empty line in the middle.
    if (cp == 0x0D && i < text.size() && text[i] == '\n') ++i;
    line_start = i;
  }
  // A final break opens no further line: "a\n" gives one line, "a\n\n" two.
  if (line_start < text.size()) lines.push_back(text.substr(line_start));
  return lines;
}

namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ASCII text maps byte by byte; anything else goes through ICU's full case
// mapping on the whole string (final sigma, one-to-many mappings).
template <typename AsciiMap, typename IcuMap>
std::string map_case(std::string_view text, AsciiMap ascii_map, IcuMap icu_map) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) c = ascii_map(c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu_map(u);
  u.toUTF8String(out);
  return out;
}

}  // namespace

// The root locale keeps language rules, such as the Turkish dotless i, out of the result.
std::string py_lower(std::string_view text) {
  return map_case(
      text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

// The result can hold more code points than the text: U+00DF becomes "SS".
std::string py_upper(std::string_view text) {
  return map_case(
      text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
      [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

bool parse_strict_int(std::string_view text, long long& out) {
  const std::string_view body = py_strip(text);
  if (body.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    i = 1;
  }
  if (i == body.size()) return false;
  unsigned long long magnitude = 0;
  // The lowest long long has a magnitude one above the highest, so the digits are gathered
  // unsigned against a limit that depends on the sign.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so magnitude never passes limit. For a positive number,
    // 922337203685477580 may take a 7 but not an 8, as (limit - 8) / 10 is 922337203685477579.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Written only on success. Unsigned negation also works for the lowest value, whose magnitude
  // long long cannot hold.
  out = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
  return true;
}

}  // namespace tarnel::unicode
