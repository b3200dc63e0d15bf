#include "common/run_log_view.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "common/unicode.hpp"

namespace tarnel::run_log {
namespace {

// Compiled program size limit for user patterns: enough for any sensible grep,
// small enough that a hostile pattern cannot take the process's memory.
constexpr int64_t kPatternMemoryLimit = 8 << 20;

std::unique_ptr<RE2> compile_grep(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryLimit);
  auto compiled = std::make_unique<RE2>(pattern, options);
  if (!compiled->ok()) throw LogViewError("Invalid regex: " + compiled->error());
  return compiled;
}

// One view entry: a line (by index) or the gap between two groups of lines.
struct Entry {
  std::size_t line = 0;
  bool gap = false;
};

// The entries in order, keeping only the last `limit` when a tail is set.
class EntryList {
 public:
  explicit EntryList(std::optional<std::size_t> limit) : limit_(limit) {}

  void push(Entry entry) {
    entries_.push_back(entry);
    if (limit_ && entries_.size() > *limit_) entries_.pop_front();
  }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::optional<std::size_t> limit_;
  std::deque<Entry> entries_;
};

// Groups of matching lines widened by `context` on each side; a group that starts
// at most one line after the previous one ends joins it.
void collect_matches(const std::vector<std::string_view>& lines, const RE2& pattern, std::size_t context,
                     EntryList& out) {
  const std::size_t last = lines.size() - 1;
  bool open = false;
  bool emitted = false;
  std::size_t start = 0;
  std::size_t end = 0;
  const auto emit_group = [&] {
    if (!open) return;
    if (emitted) out.push(Entry{0, true});
    for (std::size_t i = start; i <= end; ++i) out.push(Entry{i, false});
    emitted = true;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!RE2::PartialMatch(lines[i], pattern)) continue;
    // Saturating: a huge context must clip to the log, never wrap.
    const std::size_t low = i >= context ? i - context : 0;
    const std::size_t high = last - i <= context ? last : i + context;
    if (open && low <= end + 1) {
      end = std::max(end, high);
      continue;
    }
    emit_group();
    open = true;
    start = low;
    end = high;
  }
  emit_group();
}

std::size_t digit_count(std::size_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

std::string format_log_output(std::string_view log_text, const LogViewOptions& options) {
  if (options.tail && *options.tail < 0) throw LogViewError("--tail must be greater than or equal to 0");
  if (options.context < 0) throw LogViewError("--context must be greater than or equal to 0");
  const bool has_grep = options.grep && !options.grep->empty();
  std::unique_ptr<RE2> pattern;
  if (has_grep) pattern = compile_grep(*options.grep);
  if (!has_grep && !options.tail && options.context == 0 && !options.line_numbers) return std::string(log_text);
  if (options.tail && *options.tail == 0) return {};

  const std::vector<std::string_view> lines = unicode::py_splitlines(log_text);
  if (lines.empty()) return {};
  std::optional<std::size_t> limit;
  if (options.tail) limit = static_cast<std::size_t>(*options.tail);
  EntryList view(limit);
  if (has_grep) {
    collect_matches(lines, *pattern, static_cast<std::size_t>(options.context), view);
  } else {
    for (std::size_t i = 0; i < lines.size(); ++i) view.push(Entry{i, false});
  }
  if (view.entries().empty()) return {};

  std::size_t width = 0;
  if (options.line_numbers) {
    std::size_t largest = 0;
    for (const Entry& entry : view.entries()) {
      if (!entry.gap) largest = std::max(largest, entry.line + 1);
    }
    width = digit_count(largest);
  }
  std::string out;
  for (const Entry& entry : view.entries()) {
    if (entry.gap) {
      out += "--";
    } else {
      if (options.line_numbers) {
        const std::string number = std::to_string(entry.line + 1);
        out.append(width - number.size(), ' ');
        out += number;
        out += ": ";
      }
      out += lines[entry.line];
    }
    out += '\n';
  }
  return out;
}

}  // namespace tarnel::run_log
