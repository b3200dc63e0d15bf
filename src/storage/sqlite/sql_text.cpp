#include "storage/sqlite/sql_text.hpp"

#include <unordered_set>

namespace tarnel::storage::sqlite {

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

void append_texts(Params& params, const std::vector<std::string>& values) {
  for (const auto& value : values) params.emplace_back(value);
}

std::vector<std::string> unique_in_order(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& value : values) {
    if (seen.insert(value).second) out.push_back(value);
  }
  return out;
}

}  // namespace tarnel::storage::sqlite
