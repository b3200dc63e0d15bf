#pragma once
// Values bound to SQL parameters and rows read back from SQLite.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_text.hpp"

namespace tarnel::storage::sqlite {

using Blob = std::vector<std::uint8_t>;

// One bound parameter: NULL, INTEGER, REAL, TEXT or BLOB. Implicit constructors
// keep call sites short: `{run_id, nullptr, 3.5, std::optional<std::string>{}}`.
class SqlValue {
 public:
  using Storage = std::variant<std::nullptr_t, long long, double, std::string, Blob>;

  SqlValue() : value_(nullptr) {}
  SqlValue(std::nullptr_t) : value_(nullptr) {}
  SqlValue(bool value) : value_(static_cast<long long>(value ? 1 : 0)) {}
  SqlValue(int value) : value_(static_cast<long long>(value)) {}
  SqlValue(long value) : value_(static_cast<long long>(value)) {}
  SqlValue(long long value) : value_(value) {}
  SqlValue(unsigned value) : value_(static_cast<long long>(value)) {}
  // Sizes and counts; a value beyond the 64-bit signed range throws std::out_of_range.
  SqlValue(unsigned long value) : value_(checked(value)) {}
  SqlValue(unsigned long long value) : value_(checked(value)) {}
  SqlValue(double value) : value_(value) {}
  SqlValue(const char* value) : value_(std::string(value)) {}
  SqlValue(std::string value) : value_(std::move(value)) {}
  SqlValue(std::string_view value) : value_(std::string(value)) {}
  SqlValue(Blob value) : value_(std::move(value)) {}
  template <class T>
  SqlValue(const std::optional<T>& value) : SqlValue(value ? SqlValue(*value) : SqlValue(nullptr)) {}

  const Storage& storage() const { return value_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }

 private:
  static long long checked(unsigned long long value) {
    if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      throw std::out_of_range("Integer too large for an SQLite parameter: " + std::to_string(value));
    }
    return static_cast<long long>(value);
  }

  Storage value_;
};

using Params = std::vector<SqlValue>;

// A row read from SQLite: a JSON object from column name (in select order) to
// the value by its storage class, as Python's sqlite3 gives it: INTEGER as a
// 64-bit integer, REAL as a double, TEXT as a string (bytes as stored), BLOB as
// a binary value, NULL as null. The declared column type plays no part.
using Row = json::Value;

}  // namespace tarnel::storage::sqlite
