/*
 * Turns model ids into display names by trying an ordered list of family patterns. Each row pairs
 * a regular expression with a function that builds the name from the captured groups, mostly
 * through format_token for single words and format_tail for the text after the family. The
 * patterns are compiled once, on first use, and kept with pointers to their rows.
 * format_model_family returns the name of the first row that matches the whole id, or nullopt so
 * that the caller can tell that no family applied.
 */
#include "common/model_name_formatters.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/model_name_tables.hpp"
#include "common/unicode.hpp"

namespace tarnel::node_names {
namespace {

// Captured groups of a match; a group that did not take part is empty.
using Groups = std::vector<std::string_view>;

// Groups are counted from zero, so g[0] is the first parenthesis of the pattern. A display
// function must not index past the groups its own pattern has; adding or removing a capture shifts
// the indexes after it.
struct Formatter {
  const char* pattern;
  std::function<std::string(const Groups&)> display;
};

// Version: digits with an optional "." and digits.
#define V "([0-9]+(?:\\.[0-9]+)?)"
// Word characters (letters and numbers of any script, "_") and ".".
#define W "[\\pL\\pN_.]"
// Any text after the family and a "-".
#define TAIL "(?:-(.*))?"

std::string bare(std::string_view text) { return std::string(text); }

// A family whose name is its "-"-separated parts, each formatted as a token.
std::string family_parts(std::string_view family) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = family.find('-', start);
    if (!out.empty()) out += ' ';
    // For the last part `dash` is npos, which as a length means the rest of the text. "tiny-aya"
    // is formatted as "tiny" and then "aya".
    out += format_token(family.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

// A tail ending in a date "-YYYY-MM-DD" loses it, unless the tail is only that date.
std::string_view without_final_date(std::string_view tail) {
  constexpr std::string_view kShape = "-dddd-dd-dd";
  // The shape has 11 characters including its leading "-". A bare "2024-12-17" has 10 and is kept,
  // while "preview-2024-12-17" is cut to "preview".
  if (tail.size() <= kShape.size()) return tail;
  const std::string_view end = tail.substr(tail.size() - kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = end[i] >= '0' && end[i] <= '9';
    if (kShape[i] == 'd' ? !digit : end[i] != '-') return tail;
  }
  return tail.substr(0, tail.size() - kShape.size());
}

// Families in order; the first whose pattern matches the whole id wins.
const std::vector<Formatter>& formatter_rows() {
  // Specific rows must stay above general ones. "gpt-5-chat-latest" also fits the later
  // version-and-tail row, which would treat "chat-latest" as an ordinary tail. Likewise "gemma3"
  // must meet the row that splits off the digits before the one that takes the whole word as a
  // single token.
  static const auto& rows = *new std::vector<Formatter>{
      {"(?:chatgpt-)?gpt-4o(-mini)?((?:-[a-z0-9]+)*)",
       [](const Groups& g) { return "GPT-4o" + std::string(g[0].empty() ? "" : " Mini") + format_tail(g[1]); }},
      {"(?:openai/)?gpt-" V "-chat-latest", [](const Groups& g) { return "GPT-" + bare(g[0]) + " Chat"; }},
      {"(?:openai/)?gpt-(realtime|audio|image)(?:-([a-z0-9.]+(?:-[a-z0-9.]+)*))?",
       [](const Groups& g) { return "GPT " + format_token(g[0]) + format_tail(without_final_date(g[1])); }},
      {"(?:openai/)?gpt-" V TAIL, [](const Groups& g) { return "GPT-" + bare(g[0]) + format_tail(g[1]); }},
      {"(?:openai/)?gpt-oss-([0-9]+[a-z])", [](const Groups& g) { return "GPT-OSS " + unicode::py_upper(g[0]); }},
      {"(?:openai/)?o([0-9]+)(-mini)?-deep-research",
       [](const Groups& g) { return "o" + bare(g[0]) + (g[1].empty() ? "" : " Mini") + " Deep Research"; }},
      {"(?:openai/)?o([0-9]+)(?:-(mini|pro|preview))?",
       [](const Groups& g) { return "o" + bare(g[0]) + (g[1].empty() ? "" : " " + format_token(g[1])); }},
      {"claude-(opus|sonnet|haiku)-([0-9]+)(?:-([0-9]{1,2}))?(?:-([0-9]{8}|latest))?",
       [](const Groups& g) {
         // The minor version has at most two digits, so an eight-digit date cannot be taken for
         // it: "claude-opus-4-1-20250805" gives version "4.1" and "claude-opus-4-20250514" gives
         // "4". The date is matched but not shown.
         return "Claude " + format_token(g[0]) + " " + bare(g[1]) + (g[2].empty() ? "" : "." + bare(g[2]));
       }},
      {"claude-([0-9]+)(?:-([0-9]{1,2}))?-(opus|sonnet|haiku)(?:-([0-9]{8}|latest|v[0-9]))?",
       [](const Groups& g) {
         // Here the version comes before the tier in the id but after-tier order is not used in
         // the name: "claude-3-5-sonnet-20241022" gives "3.5" and then the formatted "sonnet".
         return "Claude " + bare(g[0]) + (g[1].empty() ? "" : "." + bare(g[1])) + " " + format_token(g[2]);
       }},
      {"gemini-" V TAIL, [](const Groups& g) { return "Gemini " + bare(g[0]) + format_tail(g[1], true); }},
      {"(?:[a-z]+\\.)?amazon\\.nova-(micro|lite|pro|premier|sonic|canvas|reel)-v[0-9]+:[0-9]+",
       [](const Groups& g) { return "Amazon Nova " + format_token(g[0]); }},
      {"ernie" TAIL, [](const Groups& g) { return "ERNIE" + format_tail(g[0]); }},
      {"grok" TAIL, [](const Groups& g) { return "Grok" + format_tail(g[0]); }},
      {"doubao" TAIL, [](const Groups& g) { return "Doubao" + format_tail(g[0]); }},
      {"harrier" TAIL, [](const Groups& g) { return "Harrier" + format_tail(g[0]); }},
      {"minimax" TAIL, [](const Groups& g) { return format_token("minimax") + format_tail(g[0]); }},
      {"(qwq|qwen" W "*)" TAIL, [](const Groups& g) { return format_token(g[0]) + format_tail(g[1]); }},
      {"llama" TAIL, [](const Groups& g) { return "Llama" + format_tail(g[0]); }},
      {"((?:glm|chatglm)" W "*)" TAIL, [](const Groups& g) { return format_token(g[0]) + format_tail(g[1]); }},
      {"((?:kimi|moonlight)" W "*)" TAIL, [](const Groups& g) { return format_token(g[0]) + format_tail(g[1]); }},
      {"deepseek" TAIL, [](const Groups& g) { return "DeepSeek" + format_tail(g[0]); }},
      {"(gemma|medgemma|t5gemma)([0-9]" W "*)(?:[-:](.*))?",
       [](const Groups& g) { return format_token(g[0]) + " " + format_token(g[1]) + format_tail(g[2]); }},
      {"((?:gemma|medgemma|t5gemma)" W "*)" TAIL,
       [](const Groups& g) { return format_token(g[0]) + format_tail(g[1]); }},
      {"phi" TAIL, [](const Groups& g) { return "Phi" + format_tail(g[0]); }},
      {"(command|aya|tiny-aya)" TAIL, [](const Groups& g) { return family_parts(g[0]) + format_tail(g[1]); }},
      {"granite" TAIL, [](const Groups& g) { return "Granite" + format_tail(g[0]); }},
      {"(?:labs-)?(open-mistral|open-mixtral|mistral|mixtral|ministral|magistral|devstral|codestral|pixtral|voxtral|"
       "leanstral)" TAIL,
       [](const Groups& g) { return family_parts(g[0]) + format_tail(g[1]); }},
  };
  return rows;
}

#undef V
#undef W
#undef TAIL

// No family pattern captures more parts than this.
constexpr int kMaxGroups = 4;

// `formatter` points into the vector of formatter_rows, which is const and never freed, so the
// pointer stays valid for the whole process.
struct CompiledFormatter {
  std::unique_ptr<RE2> pattern;
  const Formatter* formatter;
};

const std::vector<CompiledFormatter>& compiled_formatters() {
  // Lives for the whole process, like every compiled naming table.
  static const auto& compiled = *new std::vector<CompiledFormatter>([] {
    RE2::Options options;
    // Ids match in any letter case, but the captured groups keep their own case, which the token
    // rules then see.
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    std::vector<CompiledFormatter> out;
    for (const Formatter& row : formatter_rows()) {
      auto pattern = std::make_unique<RE2>(row.pattern, options);
      // The group limit guards the fixed-size arrays in format_model_family. A broken row throws
      // on the first use of the table instead of being passed over.
      if (!pattern->ok() || pattern->NumberOfCapturingGroups() > kMaxGroups) {
        throw std::logic_error(std::string("bad naming pattern ") + row.pattern + ": " + pattern->error());
      }
      out.push_back(CompiledFormatter{std::move(pattern), &row});
    }
    return out;
  }());
  return compiled;
}

// Patterns of step 3 of token formatting, tried on the lower-case token.
const RE2& upper_case_token_pattern() {
  static const RE2& pattern = *new RE2(
      "[0-9]+(?:\\.[0-9]+)?[a-z]+"        // 70b, 3.5b
      "|[a-z][0-9]+(?:\\.[0-9]+)?[a-z]*"  // a35b, e4b
      "|[0-9]+x[0-9]+[a-z]+"              // 8x7b
      "|q[0-9]+_[a-z0-9]+");              // q4_k
  return pattern;
}

const RE2& preview_date_pattern() {
  // Text and a "-" are required before the marker, so "pro-preview-05-06" keeps "pro-preview",
  // while a tail of just "preview-05-06" does not match and stays whole.
  static const RE2& pattern = *new RE2("(?i)(.*-(?:preview|exp))-[0-9]{2}-[0-9]{2,4}");
  return pattern;
}

// Python's str.isupper: at least one cased character and none in lower case.
bool is_all_upper(std::string_view token) {
  // The second test rules out tokens without letters: "123" equals its own upper case but also its
  // lower case, so it does not count.
  return unicode::py_upper(token) == token && unicode::py_lower(token) != token;
}

}  // namespace

std::string format_token(std::string_view token) {
  if (token.empty()) return {};
  const std::string lower = unicode::py_lower(token);
  // Overrides are looked up by the lower-case form and come before every rule, so a table entry
  // can replace what the patterns would produce.
  if (const auto override = token_override(lower)) return std::string(*override);
  // Size-like tokens are raised as a whole: without an override, "8x7b" becomes "8X7B". The
  // general rule at the end would leave it unchanged, since its first character is a digit.
  if (RE2::FullMatch(lower, upper_case_token_pattern())) return unicode::py_upper(token);
  if (is_all_upper(token)) return std::string(token);
  const std::string_view first = unicode::prefix(token, 1);
  // The first character can take several bytes, so the remainder starts at first.size() and not at
  // 1. Its case is kept: without an override, "miniLM" becomes "MiniLM".
  return unicode::py_upper(first) + std::string(token.substr(first.size()));
}

// The result carries its own leading space, and an empty tail gives an empty text, so callers
// append it directly to the family name.
std::string format_tail(std::string_view tail, bool drop_preview_date) {
  if (tail.empty()) return {};
  re2::StringPiece kept;
  // `kept` is a view into the same characters as `tail`, so nothing is copied and the caller's
  // text must outlive the call.
  if (drop_preview_date && RE2::FullMatch(tail, preview_date_pattern(), &kept)) tail = kept;
  std::string out = " ";
  bool first = true;
  std::size_t start = 0;
  while (start <= tail.size()) {
    std::size_t end = tail.find_first_of("-:", start);
    if (end == std::string_view::npos) end = tail.size();
    // Empty segments are skipped, so a leading "-" or a doubled separator adds no extra space. The
    // first row of the table depends on this, as its captured tail begins with "-".
    if (end > start) {
      if (!first) out += ' ';
      out += format_token(tail.substr(start, end - start));
      first = false;
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> format_model_family(std::string_view model_id) {
  for (const CompiledFormatter& row : compiled_formatters()) {
    const int count = row.pattern->NumberOfCapturingGroups();
    std::array<re2::StringPiece, kMaxGroups> pieces;
    std::array<RE2::Arg, kMaxGroups> args;
    // RE2 takes an array of pointers to Arg, each of which points to the piece it fills. All three
    // arrays must therefore live until the match is done.
    std::array<const RE2::Arg*, kMaxGroups> arg_pointers;
    for (int i = 0; i < count; ++i) {
      args[i] = &pieces[i];
      arg_pointers[i] = &args[i];
    }
    if (!RE2::FullMatchN(model_id, *row.pattern, arg_pointers.data(), count)) continue;
    Groups groups;
    for (int i = 0; i < count; ++i) {
      // An optional group that took no part has a null data pointer and is passed on as "". The
      // other views point into model_id, which stays alive during display, and display returns its
      // own string.
      groups.emplace_back(pieces[i].data() ? std::string_view(pieces[i].data(), pieces[i].size()) : "");
    }
    return row.formatter->display(groups);
  }
  return std::nullopt;
}

}  // namespace tarnel::node_names
