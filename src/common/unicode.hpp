#pragma once
// UTF-8 text helpers with Python's str semantics: lengths and cuts count code
// points, white space is str.isspace, line breaks are str.splitlines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::unicode {

// Decodes the code point at byte offset `i` and advances `i` past it. On an
// ill-formed sequence `cp` is U+FFFD, `i` skips the maximal bad subpart and the
// result is false.
bool decode_at(std::string_view text, std::size_t& i, char32_t& cp);
// Appends the UTF-8 bytes of `cp`.
void append_code_point(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD (as bytes.decode("utf-8", "replace")).
std::string replace_invalid_utf8(std::string_view text);

// Number of code points (len() of the decoded str). Assumes valid UTF-8.
std::size_t length(std::string_view text);
// The first `count` code points (text[:count]); never cuts inside a sequence.
std::string_view prefix(std::string_view text, std::size_t count);
// The last `count` code points (text[-count:]).
std::string_view suffix(std::string_view text, std::size_t count);
// Code points [start, start + count) (text[start:start+count]), clipped.
std::string_view substr(std::string_view text, std::size_t start, std::size_t count);

// Python str.isspace for one code point.
bool is_py_space(char32_t code_point);
// str.strip() / lstrip() / rstrip() with no argument.
std::string_view py_strip(std::string_view text);
std::string_view py_lstrip(std::string_view text);
std::string_view py_rstrip(std::string_view text);
// str.split() with no argument: runs of white space separate, no empty words.
std::vector<std::string_view> py_split(std::string_view text);
// str.splitlines(keepends=False).
std::vector<std::string_view> py_splitlines(std::string_view text);

// Full Unicode case mapping of a whole string (str.lower(), str.upper()).
std::string py_lower(std::string_view text);
std::string py_upper(std::string_view text);

// Strict whole number as the environment settings are read: optional blanks
// (Python white space), optional sign, ASCII decimal digits, optional blanks.
// Returns false when `text` is anything else or out of range.
bool parse_strict_int(std::string_view text, long long& out);

}  // namespace tarnel::unicode
