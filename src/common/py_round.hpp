#pragma once
// Python's round() for floats: half to even on the exact binary value.
namespace tarnel::numbers {

// round(value, ndigits): 2.675 -> 2.67, 0.0625 -> 0.062 (3 digits), 2.5 -> 2.0 (0 digits).
// NaN and infinities come back unchanged.
double py_round(double value, int ndigits);

}  // namespace tarnel::numbers
