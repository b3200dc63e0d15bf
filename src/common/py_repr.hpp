#pragma once
// Python's repr() of a text, for messages that write a value "as a literal":
// single quotes unless the text holds ' and no ", backslash escapes for the quote,
// "\\", \t \n \r, \xNN / \uNNNN / \UNNNNNNNN for characters that are not
// printable (str.isprintable), every printable character kept as is.
#include <string>
#include <string_view>

namespace tarnel::text {

std::string py_repr(std::string_view text);

}  // namespace tarnel::text
