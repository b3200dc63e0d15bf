// Python's repr() and str() of the values the json module reads.
#include <gtest/gtest.h>

#include "common/py_repr.hpp"

namespace tarnel::text {
namespace {

TEST(PyRepr, JsonValuesAsPythonPrintsThem) {
  // The two forms differ for a string at the top level alone: str drops the quotes of "plain",
  // while strings inside a list or dict keep them. The 20-digit integer is above the signed 64-bit
  // maximum and must not turn into a float.
  const struct {
    const char* json;
    const char* repr;
    const char* str;
  } cases[] = {
      {R"({"a": [1, 2.0, true, null, "it's"], "b": {}, "c": 1e16, "d": -0.0})",
       R"({'a': [1, 2.0, True, None, "it's"], 'b': {}, 'c': 1e+16, 'd': -0.0})",
       R"({'a': [1, 2.0, True, None, "it's"], 'b': {}, 'c': 1e+16, 'd': -0.0})"},
      {"[]", "[]", "[]"},
      {R"("plain")", "'plain'", "plain"},
      {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
      {"1.5e-7", "1.5e-07", "1.5e-07"},
  };
  for (const auto& c : cases) {
    const json::Value value = json::parse_tolerant(c.json);
    EXPECT_EQ(py_repr_of(value), c.repr) << c.json;
    EXPECT_EQ(py_str_of(value), c.str) << c.json;
  }
}

}  // namespace
}  // namespace tarnel::text
