#pragma once
// POSIX shell quoting of one word, as Python's shlex.quote writes it: a word of
// only [A-Za-z0-9_@%+=:,./-] stays bare, the empty word is '', anything else
// is single-quoted with each ' written as '"'"'.
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::shell {

std::string quote(std::string_view word);

// Each word quoted, joined by single blanks.
std::string join(const std::vector<std::string>& words);

}  // namespace tarnel::shell
