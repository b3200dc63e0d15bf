#include "common/node_display_names.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/constants.hpp"
#include "common/model_name_formatters.hpp"
#include "common/model_name_tables.hpp"
#include "common/unicode.hpp"

namespace tarnel::node_names {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Start of the run of ASCII digits that ends at `end`.
std::size_t digits_start(std::string_view text, std::size_t end) {
  while (end > 0 && is_ascii_digit(text[end - 1])) --end;
  return end;
}

// `text` without a final "-v" N or "-v" N ":" N.
std::string_view without_version_suffix(std::string_view text) {
  std::size_t start = digits_start(text, text.size());
  if (start == text.size()) return text;
  if (start > 0 && text[start - 1] == ':') {
    const std::size_t major = digits_start(text, start - 1);
    if (major == start - 1) return text;
    start = major;
  }
  if (start >= 2 && text.substr(start - 2, 2) == "-v") return text.substr(0, start - 2);
  return text;
}

// `text` without a final "-" N ":" N.
std::string_view without_revision_suffix(std::string_view text) {
  const std::size_t minor = digits_start(text, text.size());
  if (minor == text.size() || minor == 0 || text[minor - 1] != ':') return text;
  const std::size_t major = digits_start(text, minor - 1);
  if (major == minor - 1 || major == 0 || text[major - 1] != '-') return text;
  return text.substr(0, major - 1);
}

std::string_view without_region_prefix(std::string_view name) {
  for (std::string_view region : {"apac.", "eu.", "global.", "us.", "us-gov."}) {
    if (name.starts_with(region)) return name.substr(region.size());
  }
  return name;
}

// One pass of the vendor normaliser: the name that a cloud vendor's model id
// stands for, or none. Apart from the "deepseek." branch, whose result is kept in
// `storage`, the result is a view into `name`, so peeling many stacked prefixes
// stays linear.
std::optional<std::string_view> normalize_vendor_step(std::string_view name, std::string& storage) {
  const std::string_view rest = without_region_prefix(name);
  const bool had_region = rest.size() != name.size();
  if (rest.starts_with("anthropic.")) return without_version_suffix(rest.substr(10));
  if (rest.starts_with("openai.")) return without_revision_suffix(rest.substr(7));
  if (rest.starts_with("deepseek.")) {
    storage = "deepseek-" + std::string(without_version_suffix(rest.substr(9)));
    return std::string_view(storage);
  }
  if (rest.starts_with("qwen.")) {
    const std::string_view id = rest.substr(5);
    if (id == "qwen3-coder-480b-a35b-v1:0") return std::string_view("qwen3-coder-480b-a35b-instruct");
    return without_version_suffix(id);
  }
  for (std::string_view vendor : {"minimax.", "moonshotai.", "moonshot."}) {
    if (rest.starts_with(vendor)) return rest.substr(vendor.size());
  }
  if (had_region) return rest;
  return std::nullopt;
}

// "scheme://netloc/path" read as Python's urlsplit reads it: the host (lower
// case, without user info, port or brackets) followed by the path; none when
// the name has no scheme or no host.
std::optional<std::string> url_label(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(name[0])) return std::nullopt;
  for (char c : name.substr(0, colon)) {
    if (!is_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = name.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t netloc_end = rest.find_first_of("/?#");
  const std::string_view netloc = rest.substr(0, netloc_end);
  std::string_view path = netloc_end == std::string_view::npos ? std::string_view() : rest.substr(netloc_end);
  path = path.substr(0, path.find_first_of("?#"));

  const bool open_bracket = netloc.find('[') != std::string_view::npos;
  const bool close_bracket = netloc.find(']') != std::string_view::npos;
  if (open_bracket != close_bracket) return std::nullopt;  // urlsplit refuses it as an invalid IPv6 URL
  const std::size_t at = netloc.rfind('@');
  std::string_view host = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  if (const std::size_t bracket = host.find('['); bracket != std::string_view::npos) {
    host = host.substr(bracket + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return unicode::py_lower(host) + std::string(path);
}

bool is_letter(char32_t cp) { return (U_GET_GC_MASK(cp) & U_GC_L_MASK) != 0; }

std::string title_case_letter(char32_t cp) {
  icu::UnicodeString text{static_cast<UChar32>(cp)};
  text.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Each letter that starts the text or follows a character that is not a letter
// in title case, every other letter in lower case; other characters unchanged.
std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t cp;
    unicode::decode_at(text, i, cp);
    if (!is_letter(cp)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    out += title_case_letter(cp);
    const std::size_t rest = i;
    std::size_t next = i;
    while (next < text.size()) {
      std::size_t probe = next;
      char32_t following;
      unicode::decode_at(text, probe, following);
      if (!is_letter(following)) break;
      next = probe;
    }
    out += unicode::py_lower(text.substr(rest, next - rest));
    i = next;
  }
  return out;
}

// Step 5 of the label: URLs become host and path; anything else has "-" between
// digits turned into ".", "_" and other "-" into blanks, and title case.
std::string generic_label(std::string_view name) {
  if (auto url = url_label(name)) return *url;
  std::string spaced(name);
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    if (spaced[i] == '_') {
      spaced[i] = ' ';
    } else if (spaced[i] == '-') {
      const bool between_digits =
          i > 0 && is_ascii_digit(name[i - 1]) && i + 1 < name.size() && is_ascii_digit(name[i + 1]);
      spaced[i] = between_digits ? '.' : ' ';
    }
  }
  return title_case(spaced);
}

bool has_unusable_character(std::string_view label) {
  return label.find_first_of("{[<>%$#@") != std::string_view::npos;
}

std::string compute_label(std::string_view name) {
  if (name.empty()) return std::string(constants::NO_LABEL);
  // A loop rather than recursion: a name of many stacked prefixes takes one pass
  // each. Every pass shortens the name, except "deepseek." -> "deepseek-", which
  // no later pass takes.
  std::string storage;
  while (const auto normalized = normalize_vendor_step(name, storage)) {
    if (normalized->empty()) break;
    name = *normalized;
  }
  if (const auto exact = exact_model_display_name(name)) return std::string(*exact);
  if (auto family = format_model_family(name)) return std::move(*family);
  std::string label = generic_label(name);
  if (has_unusable_character(label)) return std::string(constants::NO_LABEL);
  return label;
}

// Names are recorded data, so the memo is bounded: long names are not kept, and
// the table starts afresh when it is full.
class LabelMemo {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxNameBytes = 256;

  std::string label(std::string_view name) {
    if (name.size() > kMaxNameBytes) return compute(name);
    {
      std::shared_lock lock(mutex_);
      if (const auto it = labels_.find(std::string(name)); it != labels_.end()) return it->second;
    }
    std::string label = compute(name);
    std::unique_lock lock(mutex_);
    if (labels_.size() >= kMaxEntries) labels_.clear();
    labels_.emplace(std::string(name), label);
    return label;
  }

 private:
  static std::string compute(std::string_view name) {
    if (unicode::is_valid_utf8(name)) return compute_label(name);
    return compute_label(unicode::replace_invalid_utf8(name));
  }

  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> labels_;
};

}  // namespace

std::string sanitize_node_name_for_display(std::string_view name) {
  static auto& memo = *new LabelMemo();  // never destroyed: workers may label during exit
  return memo.label(name);
}

std::string_view clean_model_name(std::string_view model_name) {
  const std::size_t slash = model_name.rfind('/');
  return slash == std::string_view::npos ? model_name : model_name.substr(slash + 1);
}

std::optional<std::string> get_tool_name_for_url(std::string_view url) {
  if (const auto name = tool_display_name_for_url(url)) return std::string(*name);
  return std::nullopt;
}

void warm_naming_tables() {
  // Inputs that reach every table: the exact rows, the family formatters with
  // their token patterns, and the tool URL set. Nothing is memoised.
  exact_model_display_name("warm-up");
  format_model_family("gpt-4o-mini-preview-01-01");
  format_tail("70b-preview-01-01", true);
  tool_display_name_for_url("https://warm-up.invalid/");
}

}  // namespace tarnel::node_names
