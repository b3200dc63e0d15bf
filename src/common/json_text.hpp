#pragma once
// JSON values and their exact text forms.
//
// Values are nlohmann::ordered_json (insertion order kept). Every text form that
// another process compares byte for byte (the Python client, stored rows, hashes)
// is written by `dumps` with the options of that form; never by `Value::dump`,
// which cannot write Python's one-line ", " / ": " form, Python float repr,
// NaN/Infinity tokens or big integers.
//
// `parse_tolerant` reads what Python's json.loads reads: NaN, Infinity and
// -Infinity (kept as doubles), 1E400 (infinity), lone surrogate escapes (each
// becomes U+FFFD, one code point, so sizes stay equal), integers beyond 64 bits
// (kept with their exact digits, see `is_big_integer`), duplicate keys (last value
// at the first key's position). Invalid UTF-8 inside strings is replaced by U+FFFD.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnel::json {

using Value = nlohmann::ordered_json;

struct WriteOptions {
  // Python's item and key separators. One-line default: ", " and ": ".
  // With an indent, the item separator is "," at a line end, as Python writes.
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  int indent = -1;            // -1: one line; >= 0: that many blanks per level
  bool ensure_ascii = true;   // \uXXXX (lower-case hex, surrogate pairs) for non-ASCII and DEL
  bool sort_keys = false;     // keys in code-point order (UTF-8 byte order)
  bool allow_nan = true;      // NaN/Infinity/-Infinity tokens; false writes null (strict JSON)
};

// The forms of the system (letters as the developer notes name them).
WriteOptions form_default();              // json.dumps(v)
WriteOptions form_sorted();               // sort_keys=True
WriteOptions form_sorted_unicode();       // sort_keys=True, ensure_ascii=False
WriteOptions form_compact();              // separators=(",", ":")
WriteOptions form_compact_sorted();       // sort_keys=True, separators=(",", ":")
WriteOptions form_compact_unicode();      // separators=(",", ":"), ensure_ascii=False
WriteOptions form_indent2();              // indent=2 (the `tarnel` output)
WriteOptions form_indent2_sorted_unicode();
WriteOptions form_indent2_unicode();
WriteOptions form_unicode();              // ensure_ascii=False, default separators

// Writes `value` in the given form. Never throws on string content: invalid UTF-8
// is written as U+FFFD.
std::string dumps(const Value& value, const WriteOptions& options = form_default());

// Appends `text` as a JSON string literal, escaped as `dumps` writes strings in
// the given form, for callers that write a fixed shape without building a value.
void append_string(std::string& out, std::string_view text, const WriteOptions& options);

// Python repr of a double as json.dumps writes it: shortest round-trip digits,
// "1.0", "1e-05", "1e+16", "-0.0"; "NaN", "Infinity", "-Infinity".
std::string float_repr(double value);

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON document as Python's json.loads does (see above). Throws
// ParseError naming the position on malformed text. Nesting deeper than
// `max_depth` is refused with ParseError rather than exhausting the stack
// (Python itself gives up near 1,000 levels).
Value parse_tolerant(std::string_view text, int max_depth = 2000);

// The same, except that every list below the top-level object's member
// `member` is read (and checked like the rest) but comes back empty: for a
// caller that needs only the maps and scalars of that member, so that a long
// list it repeats from elsewhere in the document is not built.
Value parse_tolerant_pruning_lists(std::string_view text, std::string_view member, int max_depth = 2000);

// Integers beyond the 64-bit range keep their exact decimal digits: they are held
// as a binary value of subtype `kBigIntegerSubtype` whose bytes are the digits
// (with a leading "-" when negative), and `dumps` writes the digits back.
inline constexpr std::uint64_t kBigIntegerSubtype = 0x42;
bool is_big_integer(const Value& value);
std::string big_integer_digits(const Value& value);
Value make_big_integer(std::string_view digits);

// Python truthiness of a value, as the stored flags and error objects were first
// written with: null, false, 0, "" and empty lists and maps are false.
bool truthy(const Value& value);

}  // namespace tarnel::json
