#pragma once
// Argument and environment lists as the exec and spawn calls take them.
#include <string>
#include <vector>

namespace tarnel::cli {

// Pointers into `words` (which must outlive them), ending with a null pointer.
inline std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace tarnel::cli
