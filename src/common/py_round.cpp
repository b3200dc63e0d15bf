#include "common/py_round.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnel::numbers {

double py_round(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value with ties to even, as CPython does.
  const int size = std::snprintf(nullptr, 0, "%.*f", ndigits, value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", ndigits, value);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace tarnel::numbers
