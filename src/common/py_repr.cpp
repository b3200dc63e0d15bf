/*
 * Writes text and JSON values the way Python would print them as literals. Text is decoded one
 * code point at a time, and each is copied, given a short escape or written as a hex escape. JSON
 * values are walked recursively into one output string, with keys and nested texts passing through
 * the same quoting.
 */
#include "common/py_repr.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "common/unicode.hpp"

namespace tarnel::text {

namespace {

// str.isprintable for one code point: everything but the "Other" and
// "Separator" categories, with the blank itself printable.
bool is_printable(char32_t cp) {
  // The blank belongs to the space separators refused below, so it has to be accepted first.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp <= 0xFF) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp <= 0xFFFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out += buf;
}

}  // namespace

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // The text it's is wrapped in double quotes. When both kinds occur, single quotes are used and
  // the inner single ones are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    // The loop has no step of its own and relies on this call to move i past the bytes it read.
    unicode::decode_at(text, i, cp);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      // Printable ASCII is copied directly. The remaining controls and 0x7F fail both this test
      // and the next, and so reach the hex escape.
      out += "\\r";
    } else if (cp < 0x80 && cp >= 0x20 && cp != 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x80 && is_printable(cp)) {
      unicode::append_code_point(out, cp);
    } else {
      append_escape(out, cp);
    }
  }
  out += quote;
  return out;
}

namespace {

// Appends to the caller's string, so nested values need no temporary results. Recursion goes as
// deep as the value is nested.
void append_repr(const json::Value& value, std::string& out) {
  if (value.is_string()) {
    out += py_repr(std::string_view(value.get_ref<const std::string&>()));
  } else if (value.is_null()) {
    out += "None";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "True" : "False";
  } else if (value.is_number_float()) {
    out += json::float_repr(value.get<double>());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Keys take the same quoting as values and appear in the object's own iteration order.
      out += py_repr(std::string_view(it.key()));
      out += ": ";
      append_repr(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_repr(element, out);
    }
    out += ']';
  } else {
    out += json::dumps(value);  // whole numbers
  }
}

}  // namespace

std::string py_repr_of(const json::Value& value) {
  std::string out;
  append_repr(value, out);
  return out;
}

std::string py_str_of(const json::Value& value) {
  // Just a top-level text loses its quotes: "a" gives a, but ["a"] gives ['a'].
  return value.is_string() ? value.get<std::string>() : py_repr_of(value);
}

}  // namespace tarnel::text
