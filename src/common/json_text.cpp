/*
 * Turns JSON values into text and text into values, following the spelling of Python's json
 * module. Writing goes through dumps: a Writer recurses over the value, appends to one output
 * string, and takes separators, indent, escaping and key order from a WriteOptions, such as one
 * built by a form_ function. Reading goes through a Parser made for a single call: one cursor,
 * pos_, moves over the text while parse_value picks a routine by the next character, and malformed
 * text throws ParseError with the cursor's position. Integers too wide for 64 bits pass both ways
 * as tagged binary values that hold their digits.
 */
#include "common/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/unicode.hpp"

namespace tarnel::json {

namespace {

// The two flags stand side by side in the order ensure_ascii, sort_keys, so a swapped pair still
// compiles. allow_nan is not a parameter and keeps its default of true in each form.
WriteOptions make(std::string item, std::string key, int indent, bool ascii, bool sort) {
  WriteOptions o;
  o.item_separator = std::move(item);
  o.key_separator = std::move(key);
  o.indent = indent;
  o.ensure_ascii = ascii;
  o.sort_keys = sort;
  return o;
}

}  // namespace

WriteOptions form_default() { return make(", ", ": ", -1, true, false); }
WriteOptions form_sorted() { return make(", ", ": ", -1, true, true); }
WriteOptions form_sorted_unicode() { return make(", ", ": ", -1, false, true); }
WriteOptions form_compact() { return make(",", ":", -1, true, false); }
WriteOptions form_compact_sorted() { return make(",", ":", -1, true, true); }
WriteOptions form_compact_unicode() { return make(",", ":", -1, false, false); }
WriteOptions form_indent2() { return make(",", ": ", 2, true, false); }
WriteOptions form_indent2_sorted_unicode() { return make(",", ": ", 2, false, true); }
WriteOptions form_indent2_unicode() { return make(",", ": ", 2, false, false); }
WriteOptions form_unicode() { return make(", ", ": ", -1, false, false); }

// to_chars supplies the digits, and the rest lays them out by decpt, the place of the decimal
// point counted from the first digit. 1234.5 gives "1.2345e+03", so digits "12345" and decpt 4,
// and the point goes after the fourth digit. Zero gives "0e+00" with decpt 1 and comes out as
// "0.0".
std::string float_repr(double value) {
  // NaN and the infinities have no exponent part, so they must leave before the search for 'e'
  // below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buf[64];
  // The longest result is 24 characters, as in -2.2250738585072014e-308, so the buffer cannot run
  // out and the error code needs no test.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is stepped over first.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int decpt = exponent + 1;  // position of the decimal point after the first digit
  const int ndigits = static_cast<int>(digits.size());
  // Exponent form starts at 1e-05 (decpt -4) and 1e+16 (decpt 17); 0.0001 (decpt -3) and 1e15
  // (decpt 16) are still written out in full.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    // The exponent has at least two digits: 5 becomes "05", while 100 stays "100".
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    // 0.00012 has digits "12" and decpt -3, so three zeros go between "0." and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt < ndigits) {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  } else {
    out += digits;
    // 1e15 has one digit and decpt 16, so fifteen zeros follow it. The ".0" makes the text read
    // back as a float and not as an integer.
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  }
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Writes one UTF-16 unit, so bits above the lowest 16 would be lost; a larger code point needs two
// calls, one for each surrogate.
void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Takes one of three paths by the byte at i: a run of plain ASCII is copied whole, a single
// special ASCII byte is escaped, and a multi-byte sequence is decoded first.
void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // DEL (0x7F) is kept out of the plain run because its spelling depends on ensure_ascii; the
    // default case of the switch decides it.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      // Bytes written as they are go out in one piece.
      const std::size_t start = i;
      while (++i < text.size()) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (next < 0x20 || next >= 0x7F || next == '"' || next == '\\') break;
      }
      out.append(text.data() + start, i - start);
      continue;
    }
    if (byte < 0x80) {
      ++i;
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (byte < 0x20 || (byte == 0x7F && ensure_ascii)) {
            append_u_escape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    const std::size_t start = i;
    char32_t cp;
    // decode_at moves i past the sequence, so start must be saved beforehand for a valid sequence
    // to be copied byte for byte.
    const bool valid = unicode::decode_at(text, i, cp);
    if (!ensure_ascii) {
      if (valid) {
        out.append(text.substr(start, i - start));
      } else {
        unicode::append_code_point(out, cp);
      }
    } else if (cp >= 0x10000) {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(const WriteOptions& options) : o_(options) {}

  // level counts the containers around v and matters only for the indent. Text is appended to out
  // and nothing is cleared, so the whole recursion shares one string.
  void write(std::string& out, const Value& v, int level) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        out += "null";
        return;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      // The parser stores non-negative integers as unsigned and negative ones as signed, so both
      // cases occur, and 18446744073709551615 is written without wrapping.
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Value::value_t::number_float: {
        const double d = v.get<double>();
        out += (!std::isfinite(d) && !o_.allow_nan) ? "null" : float_repr(d);
        return;
      }
      case Value::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), o_.ensure_ascii);
        return;
      case Value::value_t::binary:
        // Binary data without the big-integer tag has no JSON spelling here and becomes null.
        out += is_big_integer(v) ? big_integer_digits(v) : "null";
        return;
      case Value::value_t::array:
        write_array(out, v, level);
        return;
      case Value::value_t::object:
        write_object(out, v, level);
        return;
    }
  }

 private:
  // A negative indent writes nothing, which keeps the output on one line. Zero still breaks the
  // line but adds no blanks; an indent of 2 at level 3 adds six.
  void newline(std::string& out, int level) {
    if (o_.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(o_.indent * level), ' ');
  }

  void write_array(std::string& out, const Value& v, int level) {
    // Without this early return, an indented form would put the two brackets of an empty list on
    // separate lines.
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += o_.item_separator;
      first = false;
      newline(out, level + 1);
      write(out, item, level + 1);
    }
    // The closing bracket lines up with the line that opened the list, one level out from the
    // items.
    newline(out, level);
    out += ']';
  }

  void write_object(std::string& out, const Value& v, int level) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    // Sorting pointers leaves the const value untouched and copies no subtree. std::string
    // compares its bytes as unsigned, which for UTF-8 is code-point order.
    std::vector<const std::pair<const std::string, Value>*> members;
    members.reserve(v.size());
    for (const auto& member : v.get_ref<const Value::object_t&>()) members.push_back(&member);
    if (o_.sort_keys) {
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out += o_.item_separator;
      first = false;
      newline(out, level + 1);
      write_string(out, member->first, o_.ensure_ascii);
      out += o_.key_separator;
      write(out, member->second, level + 1);
    }
    newline(out, level);
    out += '}';
  }

  // Held by reference, so the options must outlive the Writer; dumps uses one only within a single
  // call.
  const WriteOptions& o_;
};

}  // namespace

// Only ensure_ascii has an effect here; a lone string has no separators, indent or keys to order.
void append_string(std::string& out, std::string_view text, const WriteOptions& options) {
  write_string(out, text, options.ensure_ascii);
}

std::string dumps(const Value& value, const WriteOptions& options) {
  std::string out;
  Writer(options).write(out, value, 0);
  return out;
}

bool truthy(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // This test also holds for unsigned values. One above the signed maximum turns negative in the
  // conversion but cannot become zero, so the answer stays right.
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  // NaN differs from 0.0 and so counts as true, as in Python; -0.0 equals it and counts as false.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;  // a big integer is never zero
}

// is_binary must come first, because get_binary throws on a value of another type.
bool is_big_integer(const Value& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntegerSubtype;
}

// The subtype is not looked at, and a value that is not binary throws, so call is_big_integer
// first.
std::string big_integer_digits(const Value& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The digits are not checked, and dumps later writes them unquoted, so they must already be the
// text of a JSON integer.
Value make_big_integer(std::string_view digits) {
  return Value::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kBigIntegerSubtype);
}

namespace {

// A recursive-descent reader of what Python's json.loads accepts.
class Parser {
 public:
  // Both views are kept without copying, so their text must outlive the parser. An empty
  // pruned_member turns pruning off.
  Parser(std::string_view text, int max_depth, std::string_view pruned_member = {})
      : s_(text), max_depth_(max_depth), pruned_member_(pruned_member) {}

  // The test for leftover text refuses "1 2", and also "01", where the number ends after the 0.
  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  // pos_ is a byte offset from 0. A routine that has moved ahead puts it back first where the
  // message should point to an earlier place.
  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError(what + ": char " + std::to_string(pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Near the end of the text substr returns a shorter piece, which compares unequal. pos_ moves
  // only on a full match, so the error for a misspelt word points at its start.
  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // depth is the number of containers already open around this value. Only '{' and '[' add to it,
  // and a word that does not match falls out of the switch to the shared error.
  Value parse_value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value");
    const char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': return Value(parse_string());
      case 'n': if (consume("null")) return Value(nullptr); break;
      case 't': if (consume("true")) return Value(true); break;
      case 'f': if (consume("false")) return Value(false); break;
      case 'N': if (consume("NaN")) return Value(std::numeric_limits<double>::quiet_NaN()); break;
      case 'I': if (consume("Infinity")) return Value(std::numeric_limits<double>::infinity()); break;
      case '-':
        // Tried before parse_number, which would refuse a '-' with no digit after it.
        if (consume("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value");
  }

  // The outermost container is level 1, so with a limit of 2, [[1]] passes and [[[1]]] is refused.
  // The check runs before the contents are read, which is what bounds the recursion.
  void enter(int depth) const {
    if (depth > max_depth_) fail("Nesting too deep (more than " + std::to_string(max_depth_) + " levels)");
  }

  Value parse_object(int depth) {
    enter(depth);
    ++pos_;
    // Members are collected with a hash index, so wide objects parse in linear
    // time; a repeated key keeps its first position and takes the last value.
    // Small objects, the common case, look keys up by scan and build no index.
    using Members = std::vector<std::pair<const std::string, Value>>;
    // With up to 16 stored members a key is found by scanning. When 17 are stored, the next key
    // builds the index from them, and later keys use it.
    constexpr std::size_t kScanLimit = 16;
    Value::object_t members;
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // Inside the pruned member of the top-level object, lists are read and dropped.
      const bool prune = depth == 1 && !pruned_member_.empty() && key == pruned_member_;
      // The depth test in prune matters for the reset too: a nested object with the same key would
      // otherwise clear the flag while the outer member is still being read.
      if (prune) pruning_ = true;
      Value value = parse_value(depth);
      if (prune) pruning_ = false;
      // ordered_map derives from this vector type. Appending through the base skips the map's own
      // linear key search, which would make wide objects take quadratic time.
      auto& storage = static_cast<Members&>(members);
      std::size_t found = storage.size();
      if (storage.size() <= kScanLimit) {
        for (std::size_t i = 0; i < storage.size(); ++i) {
          if (storage[i].first == key) {
            found = i;
            break;
          }
        }
      } else {
        // Empty means not built yet: at least 17 members are stored here, so a built index has
        // entries.
        if (index.empty()) {
          for (std::size_t i = 0; i < storage.size(); ++i) index.emplace(storage[i].first, i);
        }
        if (const auto at = index.find(key); at != index.end()) found = at->second;
      }
      if (found < storage.size()) {
        storage[found].second = std::move(value);
      } else {
        // The key must be copied into the index before the next line moves it away; storage.size()
        // is the slot the new member is about to take.
        if (!index.empty()) index.emplace(key, storage.size());
        storage.emplace_back(std::move(key), std::move(value));
      }
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        // The loop now demands a quote, so a comma before the closing brace is refused.
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Value(std::move(members));
      }
      fail("Expecting ',' delimiter");
    }
  }

  Value parse_array(int depth) {
    enter(depth);
    ++pos_;
    Value arr = Value::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      skip_ws();
      // The element is parsed even when it is dropped, because that moves pos_ past it and still
      // reports malformed text. A pruned member that is itself a list comes back empty as well.
      if (pruning_) {
        parse_value(depth);
      } else {
        arr.push_back(parse_value(depth));
      }
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("Expecting ',' delimiter");
    }
  }

  // pos_ moves only after all four digits have passed, so an error points at the first of them.
  unsigned read_hex4() {
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  // Bytes that end a plain run inside a string: the quote, the backslash, control
  // bytes and every byte of a multi-byte sequence (checked one sequence at a time).
  static constexpr std::array<bool, 256> kRunStops = [] {
    std::array<bool, 256> stops{};
    for (std::size_t b = 0; b < 256; ++b) stops[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
    return stops;
  }();

  // Returns the index of the first stop byte at or after from, or the size of the text if there is
  // none, so callers must test for the end before reading there.
  std::size_t plain_run_end(std::size_t from) const {
    const char* data = s_.data();
    // Eight bytes at a time while none of them can be a stop byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (from + 8 <= s_.size()) {
      std::uint64_t word;
      // memcpy allows a read at any alignment. Byte order does not matter, since the test only
      // asks whether some byte in the word stops the run.
      std::memcpy(&word, data + from, 8);
      // XOR turns a matching byte into 0, and taking 1 from 0 sets its high bit: 0x22 ^ 0x22 is 0,
      // and 0 - 1 is 0xFF.
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      // A byte below 0x20, a zero byte of `quote` or `backslash`, or a high bit set;
      // a false alarm only sends the word to the byte loop below.
      if ((((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | word) &
          kHighBits) {
        break;
      }
      from += 8;
    }
    while (from < s_.size() && !kRunStops[static_cast<unsigned char>(data[from])]) ++from;
    return from;
  }

  // The length of the string's source text from `from` to its closing quote (or
  // to the end of the text): an upper bound of its decoded size but for invalid
  // UTF-8, which grows when replaced.
  std::size_t source_length(std::size_t from) const {
    std::size_t at = from;
    while (true) {
      // A quote after an odd number of backslashes is escaped, so \" is passed over while \\" ends
      // the string. The count never looks before from.
      at = s_.find('"', at);
      if (at == std::string_view::npos) return s_.size() - from;
      std::size_t backslashes = 0;
      while (at - backslashes > from && s_[at - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at - from;
      ++at;
    }
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    pos_ = plain_run_end(pos_);
    // Most strings hold no escape and no non-ASCII byte: one copy, one allocation.
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      return std::string(s_.substr(start, pos_ - 1 - start));
    }
    std::string out;
    out.reserve(pos_ - start + source_length(pos_));
    // The plain run found above is carried over, so its bytes are not scanned again.
    out.append(s_.data() + start, pos_ - start);
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at");
      const auto byte = static_cast<unsigned char>(s_[pos_]);
      if (byte == '"') {
        ++pos_;
        return out;
      }
      // A raw newline or tab inside a string is refused; it has to be written as an escape.
      if (byte < 0x20) fail("Invalid control character at");
      if (byte == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) fail("Unterminated string starting at");
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': out_unicode_escape(out); break;
          default: fail("Invalid \\escape");
        }
      } else if (byte < 0x80) {
        const std::size_t run = pos_;
        // The byte at pos_ has already passed the tests above, so the run holds at least that byte
        // and the loop moves forward.
        pos_ = plain_run_end(pos_ + 1);
        out.append(s_.data() + run, pos_ - run);
      } else {
        const std::size_t sequence = pos_;
        char32_t cp;
        if (unicode::decode_at(s_, pos_, cp)) {
          out.append(s_.substr(sequence, pos_ - sequence));
        } else {
          unicode::append_code_point(out, cp);  // U+FFFD for an invalid byte sequence
        }
      }
    }
  }

  // A lone surrogate escape becomes U+FFFD: one code point, as in the source text.
  void out_unicode_escape(std::string& out) {
    unsigned unit = read_hex4();
    if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      const std::size_t save = pos_;
      pos_ += 2;
      const unsigned low = read_hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unicode::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      pos_ = save;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    unicode::append_code_point(out, unit);
  }

  // Takes the longest valid number and leaves the rest to the caller. "1." and "1e+" both stop
  // after the 1, and what remains is then refused as an unexpected character.
  Value parse_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') {
      pos_ = start;
      fail("Expecting value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    bool is_float = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      is_float = true;
      pos_ += 2;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // p looks ahead, and pos_ follows only once a digit is found, so an 'e' without digits stays
      // unread.
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
        pos_ = p;
        is_float = true;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (is_float) {
      // strtod gives the correctly rounded value and +-inf on overflow, like float().
      const std::string copy(text);
      return Value(std::strtod(copy.c_str(), nullptr));
    }
    // Negative values fit down to -9223372036854775808, others up to 18446744073709551615. The
    // text is already known to be an integer, so from_chars can fail only on range, and the digits
    // are then kept as they are.
    if (text[0] == '-') {
      std::int64_t n = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec == std::errc()) return Value(n);
    } else {
      std::uint64_t n = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec == std::errc()) return Value(n);
    }
    return make_big_integer(text);
  }

  std::string_view s_;
  int max_depth_;
  std::string_view pruned_member_;
  // Set while the value of the pruned member is being read; parse_array looks at it for each
  // element.
  bool pruning_ = false;
  std::size_t pos_ = 0;
};

}  // namespace

Value parse_tolerant(std::string_view text, int max_depth) { return Parser(text, max_depth).parse_document(); }

Value parse_tolerant_pruning_lists(std::string_view text, std::string_view member, int max_depth) {
  return Parser(text, max_depth, member).parse_document();
}

}  // namespace tarnel::json
