#include "common/priors_fields.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "common/unicode.hpp"

namespace tarnel::priors_fields {
namespace {

struct FieldPattern {
  const char* text;
  bool prompt_bearing;
};

// Rows in table order; the order decides the grouping of extracted keys.
constexpr FieldPattern kFieldPatterns[] = {
    {R"(^(?:body\.)?system$)", true},
    {R"(^(?:body\.)?system\.\d+\.text$)", true},
    {R"(^(?:body\.)?instructions$)", true},
    {R"(^(?:body\.)?input$)", true},
    {R"(^(?:body\.)?input\.\d+\.content$)", true},
    {R"(^(?:body\.)?messages\.\d+\.content$)", true},
    {R"(^(?:body\.)?(?:input|messages)\.\d+\.content\.\d+\.text$)", true},
    {R"(^(?:body\.)?system_instruction\.parts\.\d+\.text$)", true},
    {R"(^(?:body\.)?systemInstruction\.parts\.\d+\.text$)", true},
    {R"(^(?:body\.)?contents\.\d+\.parts\.\d+\.text$)", true},
    {R"(^(?:body\.)?(?:input|messages)\.\d+\.content\.\d+\.image_url\.(?:url|detail)$)", false},
};

bool is_digits(std::string_view segment) {
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// All field patterns in one automaton: one pass over a key tells every row it
// matches.
const RE2::Set& compiled_patterns() {
  static const RE2::Set* compiled = [] {
    auto* set = new RE2::Set(RE2::DefaultOptions, RE2::ANCHOR_BOTH);
    for (const auto& pattern : kFieldPatterns) set->Add(pattern.text, nullptr);
    set->Compile();
    return set;
  }();
  return *compiled;
}

// The rows whose patterns match `key`, as a bit mask. Keys of one request
// differ mostly in their list positions ("body.messages.17.content"); since no
// pattern holds a literal digit and every "\d+" stands for a whole segment, a
// segment of ASCII digits matches exactly where any other such segment would.
// So the masks are remembered per key shape, with each such segment written
// "0"; the memo is per thread and starts over when it grows large.
std::uint32_t matching_rows(std::string_view key) {
  thread_local std::unordered_map<std::string, std::uint32_t> by_shape;
  thread_local std::string shape;
  shape.clear();
  for (std::size_t start = 0; start <= key.size();) {
    const std::size_t end = std::min(key.find('.', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    if (start > 0) shape += '.';
    if (is_digits(segment)) {
      shape += '0';
    } else {
      shape.append(segment);
    }
    start = end + 1;
  }
  if (const auto found = by_shape.find(shape); found != by_shape.end()) return found->second;
  std::vector<int> rows;
  std::uint32_t mask = 0;
  if (compiled_patterns().Match(shape, &rows)) {
    for (const int row : rows) mask |= std::uint32_t{1} << row;
  }
  if (by_shape.size() >= 4096) by_shape.clear();
  by_shape.emplace(shape, mask);
  return mask;
}

// The first row (in table order) whose pattern matches `key`, among the rows
// that count; none when no such row matches.
std::optional<std::size_t> first_matching_row(std::string_view key, bool content) {
  const std::uint32_t rows = matching_rows(key);
  for (std::size_t index = 0; index < std::size(kFieldPatterns); ++index) {
    if ((rows >> index & 1) == 0) continue;
    if (!content && !kFieldPatterns[index].prompt_bearing) continue;
    return index;
  }
  return std::nullopt;
}

constexpr std::string_view kGate = "<tarnel-priors>";
constexpr std::string_view kOpenTag = "<tarnel-priors";
constexpr std::string_view kCloseTag = "</tarnel-priors>";
constexpr std::string_view kClaudeCodeApiType = "claude_code.messages";
constexpr std::string_view kClaudeCodeVolatileKey = "body.system.0.text";
constexpr std::string_view kClaudeCodeVolatilePrefix = "x-anthropic-billing-header:";

// Compares two digit strings as numbers of any size.
int compare_numbers(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const std::string_view x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y);
}

bool ascii_iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::size_t ascii_ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t pos = from; pos + word.size() <= text.size(); ++pos) {
    if (ascii_iequals_at(text, pos, word)) return pos;
  }
  return std::string_view::npos;
}

bool is_word_code_point(char32_t cp) {
  if (cp == U'_') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The end of the block that starts exactly at `pos`, or npos. A block is
// "<tarnel-priors" ending at a word boundary, anything but ">" up to ">", then
// the shortest text up to "</tarnel-priors>"; letter case is ignored.
std::size_t block_end_at(std::string_view text, std::size_t pos) {
  if (!ascii_iequals_at(text, pos, kOpenTag)) return std::string_view::npos;
  std::size_t i = pos + kOpenTag.size();
  if (i < text.size()) {
    std::size_t probe = i;
    char32_t cp = 0;
    unicode::decode_at(text, probe, cp);
    if (is_word_code_point(cp)) return std::string_view::npos;
  }
  const std::size_t tag_close = text.find('>', i);
  if (tag_close == std::string_view::npos) return std::string_view::npos;
  const std::size_t close = ascii_ifind(text, kCloseTag, tag_close + 1);
  if (close == std::string_view::npos) return std::string_view::npos;
  return close + kCloseTag.size();
}

std::size_t skip_py_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t cp = 0;
    unicode::decode_at(text, next, cp);
    if (!unicode::is_py_space(cp)) break;
    pos = next;
  }
  return pos;
}

bool starts_with_at(std::string_view text, std::size_t pos, std::string_view word) {
  return text.substr(pos).starts_with(word);
}

// The [start, end) ranges of the text's leading blocks: after a block (and one
// "\n\n"), spaces, tabs, carriage returns and single line feeds may separate it
// from the next, but not a second "\n\n" or another kind of blank.
std::vector<std::pair<std::size_t, std::size_t>> leading_blocks(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::size_t pos = skip_py_space(text, 0);
  while (true) {
    const std::size_t end = block_end_at(text, pos);
    if (end == std::string_view::npos) break;
    blocks.emplace_back(pos, end);
    pos = end;
    if (starts_with_at(text, pos, "\n\n")) pos += 2;
    while (pos < text.size() && !starts_with_at(text, pos, "\n\n")) {
      const char c = text[pos];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos;
    }
  }
  return blocks;
}

// The object text of the block's manifest "<!--", blanks, "{...}", blanks, "-->"
// (the shortest object that is followed by the closing comment), or nullopt.
std::optional<std::string_view> manifest_text(std::string_view block) {
  for (std::size_t open = block.find("<!--"); open != std::string_view::npos; open = block.find("<!--", open + 1)) {
    const std::size_t brace = skip_py_space(block, open + 4);
    if (brace >= block.size() || block[brace] != '{') continue;
    for (std::size_t close = block.find('}', brace + 1); close != std::string_view::npos;
         close = block.find('}', close + 1)) {
      const std::size_t after = skip_py_space(block, close + 1);
      if (starts_with_at(block, after, "-->")) return block.substr(brace, close - brace + 1);
    }
  }
  return std::nullopt;
}

void add_unique(std::vector<std::string>& ids, std::set<std::string>& seen, const std::string& id) {
  if (seen.insert(id).second) ids.push_back(id);
}

void collect_manifest_ids(std::string_view text, std::vector<std::string>& ids, std::set<std::string>& seen) {
  for (const auto& [start, end] : leading_blocks(text)) {
    const auto manifest = manifest_text(text.substr(start, end - start));
    if (!manifest) continue;
    json::Value decoded;
    try {
      decoded = json::parse_tolerant(*manifest);
    } catch (const json::ParseError&) {
      continue;
    }
    if (!decoded.is_object() || !decoded.contains("priors") || !decoded["priors"].is_array()) continue;
    for (const auto& prior : decoded["priors"]) {
      if (!prior.is_object() || !prior.contains("prior_id")) continue;
      const auto& id = prior["prior_id"];
      if (id.is_string() && !id.get_ref<const std::string&>().empty()) add_unique(ids, seen, id.get<std::string>());
    }
  }
}

std::vector<std::string> matching_keys(const json::Value& flattened, bool content) {
  // Each text-valued key joins the group of the first pattern it matches; keys
  // are in key order within a group.
  std::vector<std::pair<std::size_t, std::string>> matched;
  if (!flattened.is_object()) return {};
  for (const auto& [key, value] : flattened.items()) {
    if (!value.is_string()) continue;
    if (const auto row = first_matching_row(key, content)) matched.emplace_back(*row, key);
  }
  std::stable_sort(matched.begin(), matched.end(),
                   [](const auto& a, const auto& b) { return key_less(a.second, b.second); });
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(matched.size());
  for (auto& [row, key] : matched) out.push_back(std::move(key));
  return out;
}

Pairs pairs_of(const json::Value& flattened, const std::vector<std::string>& keys) {
  Pairs pairs;
  pairs.reserve(keys.size());
  for (const auto& key : keys) pairs.push_back({key, flattened[key].get<std::string>()});
  return pairs;
}

}  // namespace

const std::vector<std::string>& get_prompt_bearing_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const auto& pattern : kFieldPatterns) {
      if (pattern.prompt_bearing) out.emplace_back(pattern.text);
    }
    return out;
  }();
  return patterns;
}

const std::vector<std::string>& get_system_prompt_bearing_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const auto& text : get_prompt_bearing_patterns()) {
      if (text.find("system") != std::string::npos) out.push_back(text);
    }
    return out;
  }();
  return patterns;
}

bool key_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i <= a.size() && j <= b.size()) {
    const std::size_t a_end = std::min(a.find('.', i), a.size());
    const std::size_t b_end = std::min(b.find('.', j), b.size());
    const std::string_view x = a.substr(i, a_end - i), y = b.substr(j, b_end - j);
    const bool x_digits = is_digits(x), y_digits = is_digits(y);
    int order = 0;
    if (x_digits && y_digits) {
      order = compare_numbers(x, y);
      if (order == 0) order = x.compare(y);  // "01" against "1": still a total order
    } else if (x_digits != y_digits) {
      order = x_digits ? -1 : 1;
    } else {
      order = x.compare(y);
    }
    if (order != 0) return order < 0;
    i = a_end + 1;
    j = b_end + 1;
  }
  // One key ran out of segments: it is the shorter one unless both did.
  return i > a.size() && j <= b.size();
}

std::vector<std::string> extract_prompt_bearing_keys(const json::Value& flattened, std::string_view) {
  return matching_keys(flattened, false);
}

std::vector<std::string> extract_content_bearing_keys(const json::Value& flattened, std::string_view api_type) {
  auto keys = matching_keys(flattened, true);
  if (api_type == kClaudeCodeApiType) {
    std::erase_if(keys, [&](const std::string& key) {
      return key == kClaudeCodeVolatileKey &&
             flattened[key].get_ref<const std::string&>().starts_with(kClaudeCodeVolatilePrefix);
    });
  }
  return keys;
}

Pairs extract_prompt_bearing_pairs(const json::Value& flattened, std::string_view api_type) {
  return pairs_of(flattened, extract_prompt_bearing_keys(flattened, api_type));
}

Pairs extract_content_bearing_pairs(const json::Value& flattened, std::string_view api_type) {
  return pairs_of(flattened, extract_content_bearing_keys(flattened, api_type));
}

BearingPairs extract_bearing_pairs(const json::Value& flattened, std::string_view api_type) {
  if (!flattened.is_object()) return {};
  std::vector<TextField> fields;
  for (const auto& [key, value] : flattened.items()) {
    if (value.is_string()) fields.push_back({key, &value.get_ref<const std::string&>()});
  }
  return extract_bearing_pairs(std::move(fields), api_type);
}

BearingPairs extract_bearing_pairs(std::vector<TextField> fields, std::string_view api_type) {
  // (row, key) of every text value that matches a content-bearing pattern; the
  // prompt-bearing rows are a subset, so the first content row of a key is also
  // its first prompt row whenever it has one.
  struct Match {
    std::size_t row;
    std::string key;
    const std::string* value;
  };
  std::vector<Match> matched;
  for (auto& field : fields) {
    if (const auto row = first_matching_row(field.key, true)) matched.push_back({*row, std::move(field.key), field.value});
  }
  // Grouped by row, in key order within a row. A request's fields usually come
  // in that order already.
  const auto before = [](const Match& a, const Match& b) {
    return a.row != b.row ? a.row < b.row : key_less(a.key, b.key);
  };
  if (!std::is_sorted(matched.begin(), matched.end(), before)) {
    std::stable_sort(matched.begin(), matched.end(),
                     [](const Match& a, const Match& b) { return key_less(a.key, b.key); });
    std::stable_sort(matched.begin(), matched.end(), [](const Match& a, const Match& b) { return a.row < b.row; });
  }
  BearingPairs out;
  for (const auto& [row, key, value_text] : matched) {
    const std::string& value = *value_text;
    if (kFieldPatterns[row].prompt_bearing) out.prompt.push_back({key, value});
    const bool volatile_header = api_type == kClaudeCodeApiType && key == kClaudeCodeVolatileKey &&
                                 value.starts_with(kClaudeCodeVolatilePrefix);
    if (!volatile_header) out.content.push_back({key, value});
  }
  return out;
}

bool is_gated(std::string_view text) { return text.find(kGate) != std::string_view::npos; }

std::string strip_priors_blocks_exact(std::string_view text) {
  std::size_t pos = skip_py_space(text, 0);
  bool passed = false;
  for (std::size_t end = block_end_at(text, pos); end != std::string_view::npos; end = block_end_at(text, pos)) {
    passed = true;
    pos = end;
    if (starts_with_at(text, pos, "\n\n")) pos += 2;
  }
  return passed ? std::string(text.substr(pos)) : std::string(text);
}

std::vector<std::string> parse_inherited_prior_ids(std::string_view text) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  collect_manifest_ids(text, ids, seen);
  return ids;
}

StrippedPayload strip_priors_from_flattened(json::Value flattened) {
  StrippedPayload out{std::move(flattened), {}};
  if (!out.flattened.is_object()) return out;
  std::set<std::string> seen;
  for (auto& [key, value] : out.flattened.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (!is_gated(text) || leading_blocks(text).empty()) continue;
    collect_manifest_ids(text, out.inherited_prior_ids, seen);
    value = strip_priors_blocks_exact(text);
  }
  return out;
}

}  // namespace tarnel::priors_fields
