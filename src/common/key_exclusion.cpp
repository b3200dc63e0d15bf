/*
 * Decides whether a payload key is hidden by matching it against a packaged list of expressions.
 * KeyExclusionList::parse checks each entry, compiles it alone, adds it to one of two RE2 sets by
 * its flag, and compiles the sets once all entries are in. excludes then asks the case-sensitive
 * set first and the case-insensitive one second. should_exclude_key goes through a single list
 * that is loaded on first use.
 */
#include "common/key_exclusion.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include "common/assets.hpp"
#include "common/json_text.hpp"

namespace tarnel::payload {

// Two RE2::Sets anchored at the start answer "does any expression match", one
// pass each: the case-sensitive expressions, and the case-insensitive ones as
// (?i:...). Python's case-insensitive matching, which the recording client
// uses, also takes the dotted capital I and the dotless small i for an "i";
// RE2's does not, so the second set reads the key with those two as "i".
struct KeyExclusionList::Matcher {
  Matcher() : exact(options(), RE2::ANCHOR_START), folded(options(), RE2::ANCHOR_START) {}
  static RE2::Options options() {
    RE2::Options result;
    // RE2's own logging is off because failures are reported through ExcludePatternsError.
    result.set_log_errors(false);
    return result;
  }
  RE2::Set exact;
  RE2::Set folded;
  // These flags guard Compile and Match: a set with no expression is never compiled, and a set
  // must be compiled before it can match.
  bool has_exact = false;
  bool has_folded = false;
};

namespace {

// U+0130 and U+0131 in UTF-8 both start with this byte.
constexpr char kTurkishILead = '\xC4';

std::string with_turkish_i_as_i(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The second byte must be checked as well, since other letters share this lead byte: C4 81 is
    // copied unchanged, while C4 B0 and C4 B1 each shrink to one "i".
    if (key[i] == kTurkishILead && i + 1 < key.size() && (key[i + 1] == '\xB0' || key[i + 1] == '\xB1')) {
      out += 'i';
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

std::string entry_name(std::size_t index) {
  return std::string(kExcludePatternsFile) + " entry " + std::to_string(index);
}

// Missing flags and an empty string both mean case-sensitive; a repeated letter such as "ii" is
// accepted and means the same as "i".
bool ignore_case_flag(const json::Value& entry, const std::string& where) {
  if (!entry.contains("flags")) return false;
  const json::Value& flags = entry.at("flags");
  if (!flags.is_string()) throw ExcludePatternsError(where + " has flags that are not text");
  const std::string& letters = flags.get_ref<const std::string&>();
  for (const char letter : letters) {
    if (letter != 'i') throw ExcludePatternsError(where + " has flags '" + letters + "'; the only flag letter is 'i'");
  }
  return !letters.empty();
}

}  // namespace

KeyExclusionList KeyExclusionList::parse(std::string_view text) {
  json::Value entries;
  try {
    entries = json::parse_tolerant(text);
  } catch (const json::ParseError& error) {
    throw ExcludePatternsError(std::string(kExcludePatternsFile) + " is not valid JSON: " + error.what());
  }
  if (!entries.is_array()) throw ExcludePatternsError(std::string(kExcludePatternsFile) + " must hold a JSON array");

  KeyExclusionList list;
  auto matcher = std::make_shared<Matcher>();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const json::Value& entry = entries[index];
    const std::string where = entry_name(index);
    if (!entry.is_object()) throw ExcludePatternsError(where + " is not an object");
    // Unknown members are refused, so a misspelt "flag" cannot silently leave an expression
    // case-sensitive.
    for (const auto& member : entry.items()) {
      if (member.key() != "pattern" && member.key() != "flags") {
        throw ExcludePatternsError(where + " has the unknown member '" + member.key() + "'");
      }
    }
    if (!entry.contains("pattern") || !entry.at("pattern").is_string()) {
      throw ExcludePatternsError(where + " has no text member 'pattern'");
    }
    const std::string& pattern = entry.at("pattern").get_ref<const std::string&>();
    const bool ignore_case = ignore_case_flag(entry, where);

    RE2::Options options = Matcher::options();
    options.set_case_sensitive(!ignore_case);
    // The expression is compiled alone before it is wrapped. "a)(b" is unbalanced, yet "(?i:a)(b)"
    // would compile, so the set by itself would let it through.
    const RE2 compiled(pattern, options);
    if (!compiled.ok()) {
      throw ExcludePatternsError(where + ": pattern '" + pattern + "' does not compile: " + compiled.error());
    }
    std::string set_error;
    RE2::Set& set = ignore_case ? matcher->folded : matcher->exact;
    // A set's options are fixed when it is created, so case is ignored through the group, which
    // also covers alternatives as in "a|b". A negative result means the expression was not added.
    if (set.Add(ignore_case ? "(?i:" + pattern + ")" : pattern, &set_error) < 0) {
      throw ExcludePatternsError(where + ": pattern '" + pattern + "' does not compile: " + set_error);
    }
    (ignore_case ? matcher->has_folded : matcher->has_exact) = true;
    list.patterns_.push_back(pattern);
  }
  // Compile comes after the last Add, since a compiled set takes no more expressions. An empty
  // array compiles nothing and excludes no key.
  if ((matcher->has_exact && !matcher->exact.Compile()) || (matcher->has_folded && !matcher->folded.Compile())) {
    throw ExcludePatternsError(std::string(kExcludePatternsFile) + ": the expressions together exceed RE2's memory limit");
  }
  list.matcher_ = std::move(matcher);
  return list;
}

bool KeyExclusionList::excludes(std::string_view key) const {
  // A default-constructed list has no matcher and excludes nothing.
  if (!matcher_) return false;
  if (matcher_->has_exact && matcher_->exact.Match(key, nullptr)) return true;
  if (!matcher_->has_folded) return false;
  // Most keys lack this byte and are matched without a copy. The case-sensitive set above has
  // already seen the key unchanged.
  if (key.find(kTurkishILead) == std::string_view::npos) return matcher_->folded.Match(key, nullptr);
  return matcher_->folded.Match(with_turkish_i_as_i(key), nullptr);
}

namespace {

KeyExclusionList load_packaged_list() {
  std::string text;
  try {
    text = assets::read_asset_text(kExcludePatternsFile);
  } catch (const std::runtime_error& error) {
    throw ExcludePatternsError(std::string("Cannot load the key-exclusion list: ") + error.what());
  }
  return KeyExclusionList::parse(text);
}

}  // namespace

const KeyExclusionList& compiled_to_show_exclude_patterns() {
  // The static is initialized once even when threads race to it. If loading throws, it stays
  // uninitialized and the next call tries again.
  static const KeyExclusionList list = load_packaged_list();
  return list;
}

bool should_exclude_key(std::string_view key) { return compiled_to_show_exclude_patterns().excludes(key); }

}  // namespace tarnel::payload
