// Indicator states: a plain-language reading of 17 indicators of one bar
// series (a state such as golden cross, overbought or squeeze, its Chinese
// label, a direction and a sentence with the numbers behind it, plus the
// indicator's latest values), grouped into five categories with the
// directions counted.
//
// Callers: the stock detail views (on the bar service's series, with the
// security's market and price precision). Nothing raises for short or gappy
// data: an indicator that cannot be judged is reported as insufficient and
// the others are still judged.
//
// RULES is immutable; evaluate_states is stateless and thread-safe.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "services/analysis/bar_frame.h"

namespace qx::analysis {

// Per indicator: the fewest bars it is judged on, and the parameters of its
// rule and of its reported values.
struct StateRule {
  std::string_view id;
  std::size_t min_bars;
  std::array<double, 4> params;
  std::size_t n_params;
  std::span<const double> param_span() const { return {params.data(), n_params}; }
};
extern const std::array<StateRule, 17> RULES;
inline constexpr std::string_view INSUFFICIENT_TEXT = "上市时间较短，数据不足以判断";

struct StateItem {
  std::string id;
  std::string name;  // registry name, as "MA 移动平均线"
  std::string category;
  // Output name to last value; none when missing or infinite.
  std::vector<std::pair<std::string, std::optional<double>>> values;
  std::string state, state_label, bias, text;
};

struct StateCategory {
  std::string category, name;
  std::vector<StateItem> items;
};

struct IndicatorStates {
  std::string period;
  std::optional<std::string> date;  // the last bar's date (UTC), none for an empty frame
  int bull = 0, bear = 0, neutral = 0;
  std::vector<StateCategory> categories;
};

// The states of the frame's indicators. TURN is left out (not reported)
// when `market` is not "cn". `price_precision` is the decimals of the SAR
// value in its sentence.
IndicatorStates evaluate_states(const BarFrame& frame, std::string_view market, std::string_view period,
                                int price_precision = 2);

// The answer's JSON: period, date, summary {bull, bear, neutral}, categories
// [{category, name, items [{id, name, category, values, state, state_label,
// bias, text}]}].
Json states_json(const IndicatorStates& states);

}  // namespace qx::analysis
