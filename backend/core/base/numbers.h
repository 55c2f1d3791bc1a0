// Number helpers whose results must match the reference behaviour exactly:
// rounding is half-to-even on the exact binary value of the double (so 2.675
// rounds to 2.67, because its binary value lies below the half).
#pragma once
#include <optional>

namespace qx {

// x rounded to `digits` decimals; NaN and infinities stay as they are.
double round_half_even(double x, int digits);
// 6 decimals; nullopt for NaN and infinities.
std::optional<double> r6(double x);
// nullopt for NaN and infinities.
std::optional<double> fnum(double x);

}  // namespace qx
