#pragma once
// YAML scalars as Python's YAML reader types them, so that a file written or
// checked here means the same to the recording client. Python reads YAML 1.1:
// an unquoted "yes", "off", "12", "1_000", "2024-01-02" or "~" is not text
// there, while yaml-cpp hands every scalar over as text.
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::yaml_scalar {

// The type Python's reader gives a scalar. `Other` covers numbers, dates,
// collections, merge keys and custom tags: anything that is neither text,
// boolean nor null.
enum class Kind { Null, Bool, Text, Other };

// The kind of an unquoted (plain) scalar with YAML 1.1 implicit typing.
Kind resolve_plain(std::string_view text);

// The kind of a parsed node, honouring quotes and explicit tags ("!!str").
Kind kind_of(const YAML::Node& node);

// The value of a node of kind Bool ("yes", "On", "false", ... ; any case of the
// six YAML 1.1 words). Nullopt for anything else.
std::optional<bool> bool_value(const YAML::Node& node);

// `text` as a scalar that both readers give back unchanged: plain when that is
// unambiguous, else double-quoted with escapes. Invalid UTF-8 is written as
// U+FFFD, which YAML cannot carry otherwise.
std::string quote(std::string_view text);

// The text of a scalar node parsed from `text`. yaml-cpp decodes the escapes
// "\N" and "\_" of a double-quoted scalar to the single bytes 0x85 and 0xA0,
// which are not UTF-8; here they become U+0085 and U+00A0, as Python reads them.
std::string text_value(const YAML::Node& node, std::string_view text);

// yaml-cpp accepts a quoted scalar that is still open at the end of the text
// when a line break precedes the end (a file cut short inside a value); Python
// refuses it. Returns the line (1-based) of the first quoted scalar or key of
// `document` (parsed from `text`) that has no closing quote, or nullopt.
std::optional<int> find_unterminated_quote(const YAML::Node& document, std::string_view text);

}  // namespace tarnel::yaml_scalar
