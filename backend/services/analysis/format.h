// Text forms shared by the analyzers' reading lines, and the event record.
// Stateless; safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "schemas/analysis.h"

namespace qx::analysis {

// Fixed point with `precision` decimals ("12.30" at 2), rounded half to even
// on the binary value as printf does. Every number form here writes a value
// that is not finite (a missing price, a ratio to zero) as "—".
std::string fmt_price(double value, int precision);
// Fixed point with `digits` decimals, a leading "+" or "-" when `sign`, and
// "%": "+1.5%", "-0.3%", "0.0%" (no sign for exact zero when !sign).
std::string fmt_pct(double value, int digits = 1, bool sign = true);
// Fixed point with `digits` decimals, signed: "+2.4", "-0.3" ("signed, one
// decimal" in the templates).
std::string fmt_signed(double value, int digits = 1);
// Rounded to a whole number, half to even ("no decimals").
std::string fmt_int(double value);
// Fixed point with `digits` decimals, no sign.
std::string fmt_fixed(double value, int digits);
// The UTC calendar date of a millisecond timestamp, "YYYY-MM-DD".
std::string fmt_date(std::int64_t ts_ms);
// Days since 1970-01-01 of a millisecond timestamp (floor).
std::int32_t day_of(std::int64_t ts_ms);

// An event record (timestamp, kind, label, bias, price).
schemas::AnalysisEvent event(std::int64_t ts, std::string kind, std::string label, Bias bias, double price);

// Bars ago of bar i in a series of n bars: n - 1 - i.
inline std::int64_t bars_ago(std::size_t n, std::size_t i) {
  return static_cast<std::int64_t>(n) - 1 - static_cast<std::int64_t>(i);
}

}  // namespace qx::analysis
