#pragma once
// The canonical retrieval context: {"prefix": [...], "suffix": [...]} with
// entries {"key", "text"}. "suffix" is the new part of a request, "prefix" what
// earlier calls already sent. Written compact (",", ":"), "prefix" before
// "suffix" and "key" before "text", non-ASCII characters as they are.
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::retrieval_context {

inline constexpr std::string_view kManualContextKey = "manual.context";

struct Entry {
  std::string key;
  std::string text;
};

// Takes the entries by value: a caller that is done with them moves them in.
std::string render_structured_raw_context(std::vector<Entry> prefix, std::vector<Entry> suffix);
std::string render_suffix_only_raw_context(std::string_view text, std::string_view key = kManualContextKey);

// True when `text` decodes to an object whose "prefix" and "suffix" are lists of
// objects with text "key" and "text" members.
bool is_canonical(std::string_view text);

// "" for blank text; the trimmed text when it is canonical; otherwise the
// suffix-only context of the trimmed text.
std::string normalize_raw_context(std::string_view text);

}  // namespace tarnel::retrieval_context
