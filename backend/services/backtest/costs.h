// Trading costs of one fill in the quote currency: A-share commission,
// transfer fee, stamp duty on sales and slippage; US commission and
// slippage. Used by the backtest engine (slippage 0: its slippage is in the
// fill price) and by the screener's preset equity curves (their own rates,
// a minimum of 0).
//
// Stateless; safe from any thread. Dates are days since 1970-01-01.
#pragma once
#include <cstdint>

namespace qx::backtest {

enum class Side { entry, exit };

// 2023-08-28, from which A-share stamp duty on sales is 0.05 % (0.1 % before).
inline constexpr std::int32_t STAMP_CUT = 19597;

// max(amount x commission_bps / 10000, min_commission) + amount x 0.001 %
// transfer fee + stamp duty on exits + amount x slippage_bps / 10000.
double cn_trade_cost(Side side, double amount, std::int32_t fill_date, double commission_bps = 2.5,
                     double min_commission = 5, double slippage_bps = 0);

// max(amount x commission_bps / 10000, min_commission) + amount x slippage_bps / 10000.
double us_trade_cost(Side side, double amount, std::int32_t fill_date, double commission_bps = 0,
                     double min_commission = 0, double slippage_bps = 0);

}  // namespace qx::backtest
