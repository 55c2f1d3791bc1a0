/*
 * Adds up the charges of a single fill, each a fraction of the traded amount, with the minimum
 * applied to the commission alone.
 */
#include "services/backtest/costs.h"

#include <algorithm>

namespace qx::backtest {

double cn_trade_cost(Side side, double amount, std::int32_t fill_date, double commission_bps, double min_commission,
                     double slippage_bps) {
  double commission = std::max(amount * commission_bps / 10000, min_commission);
  double transfer = amount * 0.00001;
  // The date matters for exits only: selling 100000 costs 100 before STAMP_CUT and 50 from that
  // day on.
  double stamp = side == Side::exit ? amount * (fill_date < STAMP_CUT ? 0.001 : 0.0005) : 0.0;
  double slippage = amount * slippage_bps / 10000;
  return commission + transfer + stamp + slippage;
}

double us_trade_cost(Side, double amount, std::int32_t, double commission_bps, double min_commission,
                     double slippage_bps) {
  return std::max(amount * commission_bps / 10000, min_commission) + amount * slippage_bps / 10000;
}

}  // namespace qx::backtest
