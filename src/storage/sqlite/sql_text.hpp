#pragma once
// Small builders of SQL text. Only fixed fragments and "?" markers are ever
// pasted into statements; values are always bound.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "storage/sqlite/sql_value.hpp"

namespace tarnel::storage::sqlite {

// "?, ?, ?" for `count` markers ("" for none).
std::string placeholders(std::size_t count);

// Appends every text of `values` to `params`.
void append_texts(Params& params, const std::vector<std::string>& values);

// The texts in their first-occurrence order, without repeats.
std::vector<std::string> unique_in_order(const std::vector<std::string>& values);

// Statements with an IN list are cut into chunks of at most this many values.
inline constexpr std::size_t IN_LIST_CHUNK = 500;

// Calls `each` with consecutive slices of `ids` of at most IN_LIST_CHUNK texts.
template <class Each>
void for_each_chunk(const std::vector<std::string>& ids, Each&& each) {
  for (std::size_t start = 0; start < ids.size(); start += IN_LIST_CHUNK) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + IN_LIST_CHUNK));
    each(std::vector<std::string>(first, last));
  }
}

class ConnectionPool;

// Runs `prefix + "(?, ?, ...)" + suffix` once per IN_LIST_CHUNK slice of the
// distinct `ids`, binding `leading` before the ids, and returns all rows in
// slice order (each slice ordered by its own ORDER BY).
std::vector<Row> query_in_chunks(ConnectionPool& pool, const std::string& prefix, const std::string& suffix,
                                 const Params& leading, const std::vector<std::string>& ids);

}  // namespace tarnel::storage::sqlite
