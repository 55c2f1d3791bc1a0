#include "services/analysis/format.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/numbers.h"

namespace qx::analysis {

namespace {
// A value that is missing (or a ratio to zero) reads as a dash, never "nan".
constexpr const char* kDash = "—";
}  // namespace

std::string fmt_price(double value, int precision) {
  if (!std::isfinite(value)) return kDash;
  return fmt::format("{:.{}f}", value, precision < 0 ? 0 : precision);
}

std::string fmt_fixed(double value, int digits) {
  if (!std::isfinite(value)) return kDash;
  return fmt::format("{:.{}f}", value, digits < 0 ? 0 : digits);
}

std::string fmt_signed(double value, int digits) {
  if (!std::isfinite(value)) return kDash;
  return fmt::format("{:+.{}f}", value, digits < 0 ? 0 : digits);
}

std::string fmt_pct(double value, int digits, bool sign) {
  return (sign ? fmt_signed(value, digits) : fmt_fixed(value, digits)) + "%";
}

std::string fmt_int(double value) {
  if (!std::isfinite(value)) return kDash;
  return fmt::format("{:.0f}", value);
}

std::int32_t day_of(std::int64_t ts_ms) {
  std::int64_t d = ts_ms / 86'400'000;
  if (ts_ms % 86'400'000 < 0) --d;
  return static_cast<std::int32_t>(d);
}

std::string fmt_date(std::int64_t ts_ms) {
  // Civil date from days since the epoch (proleptic Gregorian).
  std::int64_t z = day_of(ts_ms) + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

schemas::AnalysisEvent event(std::int64_t ts, std::string kind, std::string label, Bias bias, double price) {
  schemas::AnalysisEvent e;
  e.timestamp = ts;
  e.kind = std::move(kind);
  e.label = std::move(label);
  e.bias = bias;
  e.price = price;
  return e;
}

}  // namespace qx::analysis
