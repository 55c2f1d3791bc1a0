#include "core/base/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qx {

double round_half_even(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value, ties to even, like the reference.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

std::optional<double> r6(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return round_half_even(x, 6);
}

std::optional<double> fnum(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace qx
