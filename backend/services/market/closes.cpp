#include "services/market/closes.h"

#include <cmath>

#include "core/app/runtime.h"
#include "data/store/adjust.h"
#include "data/store/bars_repo.h"
#include "data/symbols.h"

namespace qx {

CloseSeries closes_qfq(Runtime& rt, std::string_view symbol, std::int64_t days, std::int32_t today) {
  CloseSeries out;
  if (!rt.bars_repo || days <= 0) return out;
  const std::string sym(symbol);
  Table bars = rt.bars_repo->last_bars({sym}, days);
  if (bars.empty()) return out;
  if (data::is_valid_symbol(symbol)) {
    std::string prefix = data::exchange_of(symbol);
    if (prefix == "SH" || prefix == "SZ" || prefix == "BJ") {
      Table factors = rt.bars_repo->factors(sym);
      if (!factors.empty()) bars = apply_adjust(bars, &factors, Adjust::qfq, today);
    }
  }
  const Column& date = bars.col("date");
  const Column& close = bars.col("close");
  for (std::size_t i = 0; i < bars.rows(); ++i) {
    auto d = date.integer(i);
    double c = close.number(i);
    if (!d || !std::isfinite(c)) continue;
    out.dates.push_back(static_cast<std::int32_t>(*d));
    out.closes.push_back(c);
  }
  return out;
}

}  // namespace qx
