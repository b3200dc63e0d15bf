#pragma once
// Keys that display views of recorded payloads hide.
//
// The list comes from the packaged file edit_io_exclude_patterns.json: a JSON
// array of {"pattern": expression, "flags": optional letters, only "i" (ignore
// case)}. A key is excluded when any expression matches from the key's first
// character; the match need not reach the key's end. The Python client compiles
// the same file with its `re` module, so the expressions stay in the subset both
// engines read alike (see the file's test).
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::payload {

inline constexpr std::string_view kExcludePatternsFile = "edit_io_exclude_patterns.json";

// The file is missing, is not such an array, or holds an expression RE2 cannot
// compile. The message names the entry.
struct ExcludePatternsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class KeyExclusionList {
 public:
  // Compiles the file's text, in file order. Throws ExcludePatternsError.
  static KeyExclusionList parse(std::string_view text);

  // True when one of the expressions matches from the key's first character.
  // Safe to call from any thread.
  bool excludes(std::string_view key) const;

  // The expressions in file order, as written in the file.
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  struct Matcher;
  std::vector<std::string> patterns_;
  std::shared_ptr<const Matcher> matcher_;
};

// The packaged list, read and compiled on first use and kept for the life of the
// process. Throws ExcludePatternsError when the file is missing or bad; the
// server calls it while starting, so a bad file stops the start.
const KeyExclusionList& compiled_to_show_exclude_patterns();

// compiled_to_show_exclude_patterns().excludes(key).
bool should_exclude_key(std::string_view key);

}  // namespace tarnel::payload
