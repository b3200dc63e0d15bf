/*
 * Compares py_round with results of Python's round, including ties, negative zero and NaN.
 */
#include "common/py_round.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnel::numbers {
namespace {

// 2.675 is stored slightly below its decimal form and gives 2.67, while 0.0625 is an exact tie and
// goes to the even 0.062.
TEST(PyRound, HalfToEvenOnTheExactBinaryValue) {
  // Expected values are CPython's round(value, ndigits).
  const struct {
    double value;
    int ndigits;
    double expected;
  } cases[] = {
      {2.675, 2, 2.67}, {0.0625, 3, 0.062}, {2.5, 0, 2.0},  {3.5, 0, 4.0},        {7.1234, 3, 7.123},
      {22.0, 3, 22.0},  {80.8, 3, 80.8},    {-1.5, 0, -2.0}, {1e-05, 3, 0.0}, {123456.7895, 3, 123456.789},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.value, c.ndigits), c.expected) << c.value << " " << c.ndigits;
  // Negative zero equals zero and NaN equals nothing, so EXPECT_EQ could not check these two.
  EXPECT_TRUE(std::signbit(py_round(-0.0004, 3)));
  EXPECT_TRUE(std::isnan(py_round(NAN, 3)));
}

}  // namespace
}  // namespace tarnel::numbers
