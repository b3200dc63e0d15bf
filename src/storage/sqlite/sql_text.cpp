/*
 * Helpers for IN lists of bound values, including a query that splits a long id list over several
 * statements.
 */
#include "storage/sqlite/sql_text.hpp"

#include <unordered_set>

#include "storage/sqlite/pool.hpp"

namespace tarnel::storage::sqlite {

// A count of 3 gives "?, ?, ?"; 0 gives an empty text.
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

// Duplicates are removed first, since an id in two chunks would return its rows twice. The leading
// values are bound again for each chunk, ahead of the ids. An ORDER BY in `suffix` sorts only
// within a chunk.
std::vector<Row> query_in_chunks(ConnectionPool& pool, const std::string& prefix, const std::string& suffix,
                                 const Params& leading, const std::vector<std::string>& ids) {
  std::vector<Row> rows;
  for_each_chunk(unique_in_order(ids), [&](const std::vector<std::string>& chunk) {
    Params params = leading;
    append_texts(params, chunk);
    for (Row& row : pool.query_all(prefix + "(" + placeholders(chunk.size()) + ")" + suffix, params)) {
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

}  // namespace tarnel::storage::sqlite
