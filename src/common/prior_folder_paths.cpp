/*
 * Splits folder paths at "/", either to list each ancestor of a loosely written path or to test
 * strictly for the canonical form.
 */
#include "common/prior_folder_paths.hpp"

namespace tarnel::prior_paths {

std::vector<std::string> folder_ancestors(std::string_view path) {
  std::vector<std::string> out;
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      prefix.append(path.substr(start, end - start));
      prefix += '/';
      out.push_back(prefix);
    }
    start = end + 1;
  }
  return out;
}

bool is_canonical_prior_path(std::string_view path) {
  if (path.empty()) return true;
  // The required last "/" also guarantees that each search in the loop below finds a slash, so end
  // is never npos.
  if (path.back() != '/' || path.find("..") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = path.find('/', start);
    if (end == start || path[start] == '.') return false;  // empty segment or hidden name
    start = end + 1;
  }
  return true;
}

}  // namespace tarnel::prior_paths
