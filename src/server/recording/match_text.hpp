#pragma once
// The text side of content matching: which strings of a payload take part, how
// they split into fragments, how a fragment becomes words, and when an output
// fragment's words count as found in an input fragment's words.
//
// Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::server::recording {

// The shortest common run of words that counts on its own.
inline constexpr std::size_t MIN_MATCH_WORDS = 3;
// The share of an output fragment that the common run must cover.
inline constexpr double MIN_OUTPUT_COVERAGE = 0.8;
// (m / o) x (m / i) must be above this for near-identical short texts.
inline constexpr double COVERAGE_PRODUCT_THRESHOLD = 0.7;
// Share of a node's output that must lie inside another node's input for the
// direct edge between them to be redundant.
inline constexpr double CONTAINMENT_THRESHOLD = 0.9;

// Whether the value under a flattened key takes part in matching: keys ending
// in tool_call_id or tool_calls.<n>.id always do; keys ending in one of the
// excluded endings ("id", "model", "status", "type", ...) do not.
bool is_matchable_key(std::string_view flattened_key);

// The text leaves of a display view (`to_show`) that take part in matching, in
// document order: flattened with "." (list items by index), kept by key, with
// leading priors blocks stripped, trimmed, empty ones dropped. A view that is
// not an object has no strings (and the reason is logged).
std::vector<std::string> recording_strings(const json::Value& to_show);
// The same strings as views into `to_show`, valid while it lives unchanged.
std::vector<std::string_view> recording_string_views(const json::Value& to_show);

// The pieces of `text` between tags ("<[^>]+>"), trimmed, empty ones dropped;
// text without a tag is its own single piece; empty text has none.
std::vector<std::string> split_html_content(std::string_view text);

// The texts of a piece: when the trimmed piece starts with "{" or "[" and parses
// as JSON, every non-blank string inside it (trimmed, depth first; keys are not
// collected), or the trimmed piece when there is none; otherwise the trimmed
// piece. Empty text has none.
std::vector<std::string> json_strings_of_piece(std::string_view piece);

// The fragments of one string: every JSON text of every HTML piece.
std::vector<std::string> text_fragments(std::string_view text);

// Tags become blanks, the text is lower-cased (full Unicode), every character
// that is neither a word character (letter, number or "_") nor white space is
// deleted, and the rest is split on white space: "Don't <b>stop</b>" gives
// ["dont", "stop"].
std::vector<std::string> tokenize(std::string_view text);

// A word character: a letter or number in the Unicode sense, or "_".
bool is_word_character(char32_t code_point);

// A fragment that holds "://" or "www.".
bool is_url_like(std::string_view text);

// True when "\n"-joining `text` with later strings could make a tag that spans
// the join: a "<" after the text's last ">". Such a string must be tokenized
// together with what follows it.
bool has_unclosed_tag_start(std::string_view text);

// The match rule on lengths: m the longest common run, o and i the numbers of
// output and input words.
bool is_content_match_lengths(std::size_t m, std::size_t o, std::size_t i, bool url_like);

// Longest common contiguous run of words (0 when either is empty), by dynamic
// programming; the reference that the fast matcher is checked against.
template <class Word>
std::size_t compute_longest_match(const std::vector<Word>& output_words, const std::vector<Word>& input_words) {
  if (output_words.empty() || input_words.empty()) return 0;
  std::vector<std::size_t> previous(input_words.size() + 1, 0), current(input_words.size() + 1, 0);
  std::size_t best = 0;
  for (std::size_t a = 1; a <= output_words.size(); ++a) {
    for (std::size_t b = 1; b <= input_words.size(); ++b) {
      current[b] = output_words[a - 1] == input_words[b - 1] ? previous[b - 1] + 1 : 0;
      if (current[b] > best) best = current[b];
    }
    std::swap(previous, current);
  }
  return best;
}

template <class Word>
bool is_content_match(const std::vector<Word>& output_words, const std::vector<Word>& input_words, bool url_like) {
  return is_content_match_lengths(compute_longest_match(output_words, input_words), output_words.size(),
                                  input_words.size(), url_like);
}

}  // namespace tarnel::server::recording
