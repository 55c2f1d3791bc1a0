// Small helpers shared by the signal analyzers' sources (not a public API).
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "services/analysis/analyzer.h"
#include "services/analysis/event_study.h"
#include "services/analysis/format.h"

namespace qx::analysis::detail {

inline Bias bias_of(std::string_view b) {
  if (b == "bull") return Bias::bull;
  if (b == "bear") return Bias::bear;
  if (b == "watch") return Bias::watch;
  return Bias::neutral;
}

inline bool finite(double v) { return std::isfinite(v); }

// The event study of the given bars of the analysed series (weekly bars
// counted from their week's last trading day).
inline schemas::HistoryStats study(const AnalysisContext& ctx, const std::vector<std::size_t>& bars,
                                   std::string signal, int dedupe = 5) {
  const auto dates = week_end_dates(ctx, bars);
  return event_study(&ctx.history_daily(), dates, std::move(signal), DEFAULT_HORIZONS, dedupe);
}

// The price rounded to the drawing precision, written without trailing zeros
// (12.5, not 12.50).
inline std::string shortest_price(double value, int precision) {
  std::string s = fmt_fixed(value, precision);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace qx::analysis::detail
