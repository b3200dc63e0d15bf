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

}  // namespace tarnel::prior_paths
