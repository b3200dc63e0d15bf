/*
 * Turns the strings of a recorded payload into words and decides when two runs of words count as a
 * match. recording_string_views walks the JSON, building each leaf's flattened key, and
 * is_matchable_key decides from that key whether the leaf counts. text_fragments then cuts a
 * string at its tags and opens JSON held in the pieces, and tokenize makes the words whose common
 * run is_content_match_lengths judges. Splitting and tokenizing both find tags with find_tag, so
 * they agree on what a tag is. The one shared state is the table of key endings, built once and
 * then read only.
 */
#include "server/recording/match_text.hpp"

#include <array>
#include <charconv>

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>

#include "common/unicode.hpp"
#include "server/recording/priors_strip.hpp"
#include "storage/main_server_log.hpp"

namespace tarnel::server::recording {

namespace {

// Key endings whose values never take part in matching: ids, model settings,
// bookkeeping. Plain text endings, not whole key segments.
constexpr std::array<std::string_view, 56> kExcludedKeyEndings = {
    "id", "object", "created_at", "completed_at", "responseId", "previous_response_id", "prompt_cache_key",
    "safety_identifier", "signature", "model", "modelVersion", "role", "type", "status", "background",
    "temperature", "top_p", "top_k", "top_logprobs", "frequency_penalty", "presence_penalty",
    "max_output_tokens", "max_tokens", "max_tool_calls", "service_tier", "store", "truncation", "tool_choice",
    "tools", "parallel_tool_calls", "stop_reason", "stop_sequence", "stop", "finish_reason", "finishReason",
    "usage", "usageMetadata", "billing", "error", "incomplete_details", "metadata", "user", "index", "logprobs",
    "annotations", "payer", "verbosity", "format", "effort", "prompt_cache_retention", "cache_creation",
    "cache_creation_input_tokens", "cache_read_input_tokens", "reasoning_effort", "native_finish_reason",
    "provider"};

// A response's echo of its request, at the top of an HTTP call's view: the address
// it was sent to and the method. Matching the address against the next request to
// it would join every call of a run to every later one. Only these whole keys: a
// tool's "method" or "payment_method" is data like any other.
bool is_request_echo(std::string_view key) { return key == "request_url" || key == "method"; }

// The excluded endings grouped by their last byte, so a key is compared with
// the few that can end it.
const std::array<std::vector<std::string_view>, 256>& excluded_endings_by_last_byte() {
  // Built on the first call; the language makes this initialization thread-safe. The views point
  // to string literals, so they stay valid.
  static const auto table = [] {
    std::array<std::vector<std::string_view>, 256> grouped;
    // Needs non-empty endings, because of back(). The cast keeps a byte above 127 from becoming a
    // negative index.
    for (const auto ending : kExcludedKeyEndings) grouped[static_cast<unsigned char>(ending.back())].push_back(ending);
    return grouped;
  }();
  return table;
}

bool is_decimal_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// The part of a key that ".*<ending>$" sees: ".*" stops at a line feed, and "$"
// also matches before one final line feed. Keys with any other line feed never
// match.
std::optional<std::string_view> matchable_key_body(std::string_view key) {
  // Removes one line feed at most: "model\n" becomes "model", while "model\n\n" still holds one
  // and gives none.
  if (!key.empty() && key.back() == '\n') key.remove_suffix(1);
  if (key.find('\n') != std::string_view::npos) return std::nullopt;
  return key;
}

// Ends with "tool_calls.<decimal digits>.id".
bool ends_with_tool_call_item_id(std::string_view key) {
  if (!key.ends_with(".id")) return false;
  // For "tool_calls.12.id" this leaves "tool_calls.12"; the loop takes off "2" and "1", stops at
  // the dot, and "tool_calls." remains.
  std::string_view rest = key.substr(0, key.size() - 3);
  // Walk back over decimal digits (any script), one code point at a time.
  std::size_t digits = 0;
  while (!rest.empty()) {
    std::size_t start = rest.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) --start;
    // decode_at moves its index forward, so it gets a copy; start is still needed to cut the digit
    // off.
    std::size_t i = start;
    char32_t cp = 0;
    unicode::decode_at(rest, i, cp);
    if (!is_decimal_digit(cp)) break;
    rest = rest.substr(0, start);
    ++digits;
  }
  // Without the digit count, "tool_calls..id" would pass as well.
  return digits > 0 && rest.ends_with("tool_calls.");
}

// On success, end is one past the ">". When there is no tag, end keeps its old value, so callers
// must test start first.
void find_tag(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end) {
  // Leftmost "<[^>]+>" at or after `from`; start = npos when there is none.
  for (std::size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    const std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no later "<" can close either
    // An empty "<>" is no tag, and the search goes on: "<><b>" gives start 2 and end 5. A "<"
    // inside a tag is allowed, so in "a < b <i>" the tag runs from 2 to 9.
    if (gt > lt + 1) {
      start = lt;
      end = gt + 1;
      return;
    }
  }
  start = std::string_view::npos;
}

// The key is one buffer shared by the whole walk: each child appends its part and the length is
// put back afterwards, so siblings start from the same prefix. The string "x" in {"a": {"b":
// ["x"]}} is seen under "a.b.0".
void collect_strings(const json::Value& value, std::string& key, std::vector<std::string_view>& out, int depth) {
  const auto visit_child = [&](std::string_view part, const json::Value& child) {
    const std::size_t mark = key.size();
    if (mark) key += '.';
    key += part;
    collect_strings(child, key, out, depth + 1);
    key.resize(mark);
  };
  // The depth limit bounds the recursion. A container at the limit, like an empty one, falls
  // through to the string test below and adds nothing.
  if (depth < 2100 && value.is_object() && !value.empty()) {
    for (auto it = value.begin(); it != value.end(); ++it) visit_child(it.key(), it.value());
    return;
  }
  if (depth < 2100 && value.is_array() && !value.empty()) {
    // Room for the 20 digits of the largest 64-bit index; to_chars writes no terminator, so the
    // length comes from its end pointer.
    char index[24];
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto written = std::to_chars(index, index + sizeof index, i);
      visit_child(std::string_view(index, static_cast<std::size_t>(written.ptr - index)), value[i]);
    }
    return;
  }
  if (!value.is_string() || !is_matchable_key(key)) return;
  // Must stay a reference to the stored string: a copy would leave the collected views dangling.
  std::string_view text = value.get_ref<const std::string&>();
  // The search spares strings without the marker the stripping call. What comes back must still be
  // a view into the same string, since it is handed out to the caller.
  if (text.find("<tarnel-priors>") != std::string_view::npos) text = strip_priors_blocks_exact(text);
  text = unicode::py_strip(text);
  if (!text.empty()) out.emplace_back(text);
}

// Unlike collect_strings, this applies no key filter: in JSON embedded in a text, the value of an
// "id" counts like any other.
void collect_json_texts(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const std::string_view text = unicode::py_strip(value.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_json_texts(it.value(), out);
  } else if (value.is_array()) {
    for (const auto& item : value) collect_json_texts(item, out);
  }
}

}  // namespace

bool is_matchable_key(std::string_view flattened_key) {
  const auto body = matchable_key_body(flattened_key);
  if (!body) return true;  // neither list can match such a key
  // Must come before the excluded endings, since both forms end in "id" and would be refused
  // there.
  if (body->ends_with("tool_call_id") || ends_with_tool_call_item_id(*body)) return true;
  // Protects the back() below, which needs at least one character.
  if (body->empty()) return true;
  if (is_request_echo(*body)) return false;
  for (const auto ending : excluded_endings_by_last_byte()[static_cast<unsigned char>(body->back())]) {
    // A plain suffix test: "messages.0.role" is refused for "role", and "grid" for "id". A short
    // new ending can therefore shut out many keys.
    if (body->ends_with(ending)) return false;
  }
  return true;
}

// Copies the views, so the result may outlive to_show.
std::vector<std::string> recording_strings(const json::Value& to_show) {
  const auto views = recording_string_views(to_show);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string_view> recording_string_views(const json::Value& to_show) {
  std::vector<std::string_view> out;
  if (!to_show.is_object()) {
    if (auto logger = storage::main_server_logger()) {
      logger->error("Error extracting recording strings: {}", "the display view is not a JSON object");
    }
    return out;
  }
  std::string key;
  collect_strings(to_show, key, out, 0);
  return out;
}

std::vector<std::string> split_html_content(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0, end = 0;
  find_tag(text, 0, start, end);
  if (start == std::string_view::npos) {
    // Kept untrimmed, even when blank; json_strings_of_piece trims it later.
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t from = 0;
  while (true) {
    // Once no tag is left, this takes the tail after the last one, and the loop ends after that.
    // "a<b>c</b> " gives "a" and "c"; its blank tail is dropped.
    const std::string_view piece =
        unicode::py_strip(text.substr(from, start == std::string_view::npos ? std::string_view::npos : start - from));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (start == std::string_view::npos) break;
    from = end;
    find_tag(text, from, start, end);
  }
  return pieces;
}

std::vector<std::string> json_strings_of_piece(std::string_view piece) {
  std::vector<std::string> out;
  if (piece.empty()) return out;
  const std::string_view trimmed = unicode::py_strip(piece);
  // The first character decides whether a parse is tried, so a bare number or quoted string stays
  // as text.
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    try {
      collect_json_texts(json::parse_tolerant(trimmed), out);
    } catch (const json::ParseError&) {
      out.clear();
    }
  }
  // Also reached when the JSON parsed but held no text, as with [1, 2], which is then kept as
  // written. A piece of blanks gives one empty string, from which tokenize makes no words.
  if (out.empty()) out.emplace_back(trimmed);
  return out;
}

// Tags are cut before JSON is parsed, so a tag inside a JSON string splits the JSON too, and each
// part is then tried on its own.
std::vector<std::string> text_fragments(std::string_view text) {
  std::vector<std::string> fragments;
  for (const auto& piece : split_html_content(text)) {
    for (auto& value : json_strings_of_piece(piece)) fragments.push_back(std::move(value));
  }
  return fragments;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  std::string untagged;
  // Enough for the whole loop: a tag has at least three bytes and is replaced by one blank.
  untagged.reserve(text.size());
  std::size_t from = 0, start = 0, end = 0;
  for (find_tag(text, 0, start, end); start != std::string_view::npos; find_tag(text, from, start, end)) {
    untagged.append(text.substr(from, start - from));
    // The blank keeps neighbours apart: "a<br>b" gives two words, not "ab".
    untagged += ' ';
    from = end;
  }
  untagged.append(text.substr(from));
  const std::string lowered = unicode::py_lower(untagged);
  std::string word;
  std::size_t i = 0;
  while (i < lowered.size()) {
    // decode_at moves i past the character, so the bytes from at to i are that character and can
    // be copied without encoding it again.
    const std::size_t at = i;
    char32_t cp = 0;
    unicode::decode_at(lowered, i, cp);
    // Only white space ends a word. Other characters that are not word characters vanish without a
    // break, so "well-known" becomes "wellknown".
    if (unicode::is_py_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
    } else if (is_word_character(cp)) {
      word.append(lowered, at, i - at);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Combining marks are in neither group, so an accent stored as its own code point is deleted by
// tokenize.
bool is_word_character(char32_t code_point) {
  return code_point == U'_' || (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_url_like(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.find("www.") != std::string_view::npos;
}

// Comparing the last "<" with the last ">" is enough: "a <b" gives true, "a <b>" false and "a <b>
// c <" true again.
bool has_unclosed_tag_start(std::string_view text) {
  const std::size_t lt = text.rfind('<');
  if (lt == std::string_view::npos) return false;
  const std::size_t gt = text.rfind('>');
  return gt == std::string_view::npos || gt < lt;
}

bool is_content_match_lengths(std::size_t m, std::size_t o, std::size_t i, bool url_like) {
  const double output_share = o > 0 ? static_cast<double>(m) / static_cast<double>(o) : 0.0;
  // With m = 4, o = 5 and i = 100 the share is 0.8 and the run has three words or more, so it
  // matches however long the input is. A URL passes with a shorter run, because it may tokenize to
  // a single word.
  if (o > 0 && output_share >= MIN_OUTPUT_COVERAGE && (m >= MIN_MATCH_WORDS || (url_like && m > 0))) return true;
  const double input_share = i > 0 ? static_cast<double>(m) / static_cast<double>(i) : 0.0;
  // Lets short texts match when both sides are nearly the same: m = 2, o = 2, i = 2 gives 1.0 and
  // passes, while i = 3 gives about 0.67 and fails. With no words on either side the product is 0,
  // which is no match.
  return output_share * input_share > COVERAGE_PRODUCT_THRESHOLD;
}

}  // namespace tarnel::server::recording
