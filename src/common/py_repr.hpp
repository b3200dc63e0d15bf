#pragma once
// Python's repr() of a text, for messages that write a value "as a literal":
// single quotes unless the text holds ' and no ", backslash escapes for the quote,
// "\\", \t \n \r, \xNN / \uNNNN / \UNNNNNNNN for characters that are not
// printable (str.isprintable), every printable character kept as is.
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace tarnel::text {

std::string py_repr(std::string_view text);

// repr() and str() of the value Python's json module reads from `value`:
// {'a': [1, 2.0, True, None]}; str() of a text is the text itself.
std::string py_repr_of(const json::Value& value);
std::string py_str_of(const json::Value& value);

}  // namespace tarnel::text
