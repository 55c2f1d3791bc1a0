// Indicator spec strings: the short text in which a chart asks for its
// indicators ("MA(5,10,20);MACD(12,26,9)"), as the `ind` parameter of the bar
// route and of live bar subscriptions and inside saved chart layouts.
// Parsing validates against REGISTRY with Chinese messages; format_spec gives
// the canonical text that the bar cache uses as a key; compute_indicators
// evaluates a parsed list over a bar frame.
// Stateless; safe to call from any thread.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "services/analysis/indicators.h"

namespace qx::indicators {

// One requested indicator: the upper-case id and every parameter after the
// defaults were filled in (variadic: the distinct periods in written order).
struct IndSpec {
  std::string id;
  std::vector<double> params;
  bool operator==(const IndSpec&) const = default;
};

// The most periods a variadic indicator (MA, EMA, RSI, BIAS) may carry.
inline constexpr int MAX_VARIADIC = 6;

// The specs of `text` in written order; an empty text (or one of separators
// and whitespace only) gives none. Every whitespace character (full-width
// spaces too) is ignored; ids are case-insensitive; digits of any script are
// read by their value.
// Raises QxError BAD_REQUEST with the message of the first failing item and
// detail {"spec": text as given}; no partial result.
std::vector<IndSpec> parse_spec(std::string_view text);

// Canonical text: specs sorted by id, "ID(p1,p2)" joined by ";", whole
// numbers without a decimal point. Texts differing only in case, spacing,
// order, repeated periods or omitted defaults give the same canonical text.
std::string format_spec(std::span<const IndSpec> specs);

// "ID.output" to series (each of the frame's length), for each spec in order
// and each output in its registry order. Raises BAD_REQUEST only for an id
// that is not in the registry or a period below 1 (parse_spec never gives
// either).
SeriesMap compute_indicators(const BarFrame& frame, std::span<const IndSpec> specs);

}  // namespace qx::indicators
