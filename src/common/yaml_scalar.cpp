/*
 * Decides what a YAML scalar means under the YAML 1.1 rules of Python's reader, and writes text as
 * a scalar that reads back as text. resolve_plain holds the rules: kind_of applies them to
 * untagged plain nodes, bool_value builds on kind_of, and quote consults them before leaving a
 * word bare. text_value and find_unterminated_quote go back from a parsed node to its source
 * through the node's mark, so they need the very text it was parsed from.
 */
#include "common/yaml_scalar.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>

#include "common/unicode.hpp"

namespace tarnel::yaml_scalar {
namespace {

// The implicit resolvers of Python's YAML 1.1 reader, in full-match form.
const RE2& bool_pattern() {
  // Compiled once, on first use. Mixed case such as yES is not listed and so resolves to text.
  static const RE2 pattern("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return pattern;
}

const RE2& non_text_pattern() {
  // Needs FullMatch, as the alternatives carry no anchors. 1_000, 0x1F and 1:30 match; 1e5 does
  // not, since the float forms with an exponent require a dot.
  static const RE2 pattern(
      // float
      R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*)"
      R"(|[-+]?\.(?:inf|Inf|INF))"
      R"(|\.(?:nan|NaN|NAN))"
      // int
      R"(|[-+]?0b[0-1_]+)"
      R"(|[-+]?0[0-7_]+)"
      R"(|[-+]?(?:0|[1-9][0-9_]*))"
      R"(|[-+]?0x[0-9a-fA-F_]+)"
      R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)"
      // merge and value
      R"(|<<|=)"
      // timestamp
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?)"
      R"((?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)");
  return pattern;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Plain when the text cannot be read as anything else by any YAML reader:
// starts with a letter, "_" or "/", holds only letters, digits and "_./-", and
// is none of the words that some reader takes for a boolean or null.
bool can_stay_plain(std::string_view text) {
  // Left bare, an empty scalar would read as null.
  if (text.empty()) {
    return false;
  }
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == '-';
  };
  const char first = text.front();
  // Shuts out digits, "-" and ".", with which numbers, timestamps and list markers begin.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == '/')) {
    return false;
  }
  for (char c : text) {
    if (!word_char(c)) {
      return false;
    }
  }
  // Stricter than resolve_plain: lowering also catches yES, and the list adds y and n, which
  // bool_pattern leaves out.
  const std::string lower = unicode::py_lower(text);
  for (std::string_view word : {"y", "n", "yes", "no", "true", "false", "on", "off", "null"}) {
    if (lower == word) {
      return false;
    }
  }
  return resolve_plain(text) == Kind::Text;
}

// Decodes one code point of valid UTF-8 at `i` and advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte alone sets the length and no bounds are checked, so quote must repair its text
  // before it calls this.
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  ++i;
  for (int k = 0; k < extra; ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

// Code points a double-quoted scalar must carry as escapes: controls, DEL and
// C1 controls (Python's reader refuses most of them raw), the Unicode line and
// paragraph separators (folded as line breaks), the byte-order mark and the
// two non-characters.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

void check_node(const YAML::Node& node, std::string_view text, std::optional<int>& found);

void check_scalar(const YAML::Node& node, std::string_view text, std::optional<int>& found) {
  const YAML::Mark mark = node.Mark();
  if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) {
    return;
  }
  const auto start = static_cast<std::size_t>(mark.pos);
  const char quote_char = text[start];
  if (quote_char != '"' && quote_char != '\'') {
    return;
  }
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (quote_char == '"' && text[i] == '\\') {
      // Steps over the escaped character, so \" does not end the scalar.
      ++i;
    } else if (text[i] == quote_char) {
      // A doubled quote stands for one quote in the text: 'it''s' ends at its last quote, not at
      // the second.
      if (quote_char == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return;
    }
  }
  // The text ran out before a closing quote. The line reported is that of the opening quote, and
  // marks count lines from zero.
  if (!found) {
    found = mark.line + 1;
  }
}

void check_node(const YAML::Node& node, std::string_view text, std::optional<int>& found) {
  // The first hit in document order stands, and the rest of the tree is passed over.
  if (found) {
    return;
  }
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      check_scalar(node, text, found);
      break;
    case YAML::NodeType::Sequence:
      for (const auto& item : node) {
        check_node(item, text, found);
      }
      break;
    case YAML::NodeType::Map:
      for (const auto& item : node) {
        check_node(item.first, text, found);
        check_node(item.second, text, found);
      }
      break;
    default:
      break;
  }
}

}  // namespace

Kind resolve_plain(std::string_view text) {
  if (is_null_word(text)) {
    return Kind::Null;
  }
  const re2::StringPiece piece(text.data(), text.size());
  if (RE2::FullMatch(piece, bool_pattern())) {
    return Kind::Bool;
  }
  if (RE2::FullMatch(piece, non_text_pattern())) {
    return Kind::Other;
  }
  return Kind::Text;
}

Kind kind_of(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return Kind::Null;
    case YAML::NodeType::Scalar:
      break;
    default:
      return Kind::Other;
  }
  const std::string& tag = node.Tag();
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so a bare 12 goes through the
  // resolver while "12" in quotes is text.
  if (tag == "?" || tag.empty()) {
    return resolve_plain(node.Scalar());
  }
  if (tag == "!" || tag == kStrTag) {
    return Kind::Text;
  }
  if (tag == kNullTag) {
    return Kind::Null;
  }
  if (tag == kBoolTag) {
    // An explicit bool tag accepts the words in any case, unlike bool_pattern, and leaves out the
    // one-letter forms.
    const std::string lower = unicode::py_lower(node.Scalar());
    const bool is_word = lower == "yes" || lower == "no" || lower == "true" || lower == "false" || lower == "on" ||
                         lower == "off";
    return is_word ? Kind::Bool : Kind::Other;
  }
  return Kind::Other;
}

std::optional<bool> bool_value(const YAML::Node& node) {
  if (kind_of(node) != Kind::Bool) {
    return std::nullopt;
  }
  const std::string lower = unicode::py_lower(node.Scalar());
  // kind_of lets through just the six words, so one that is not listed here is no, false or off.
  return lower == "yes" || lower == "true" || lower == "on";
}

std::string quote(std::string_view raw) {
  const std::string text = unicode::replace_invalid_utf8(raw);
  if (can_stay_plain(text)) {
    return text;
  }
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (needs_escape(cp)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      out.append(text, start, i - start);
    }
  }
  out += '"';
  return out;
}

std::string text_value(const YAML::Node& node, std::string_view text) {
  std::string value = node.Scalar();
  const YAML::Mark mark = node.Mark();
  // Only double-quoted scalars have escapes; others are returned as parsed.
  if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size() || text[mark.pos] != '"') return value;
  std::string repaired;
  repaired.reserve(value.size() + 4);
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t start = i;
    char32_t code_point;
    const bool well_formed = unicode::decode_at(value, i, code_point);
    const auto byte = static_cast<unsigned char>(value[start]);
    // An escape for U+0085 or U+00A0 can arrive as that single byte, which is ill-formed UTF-8.
    // The same byte inside a good sequence, as in C3 A0, is decoded with its lead byte and copied
    // unchanged.
    if (!well_formed && i - start == 1 && (byte == 0x85 || byte == 0xA0)) {
      unicode::append_code_point(repaired, byte);  // the escape's code point, U+0085 or U+00A0
    } else {
      // Other ill-formed bytes are kept as they are.
      repaired.append(value, start, i - start);
    }
  }
  return repaired;
}

std::optional<int> find_unterminated_quote(const YAML::Node& document, std::string_view text) {
  std::optional<int> found;
  check_node(document, text, found);
  return found;
}

}  // namespace tarnel::yaml_scalar
