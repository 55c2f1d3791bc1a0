// The four result tables of a run (series, trades, holdings, rejected) in
// the column layout the run store writes as Parquet, from one simulation's
// output or from the chained output of consecutive test windows. Dates are
// timestamps without zone (the trading day at 00:00). Stateless.
#pragma once
#include <string>
#include <vector>

#include "core/base/table.h"
#include "services/backtest/engine.h"

namespace qx::backtest {

struct Frames {
  Table series, trades, holdings, rejected;
};

// symbols: the matrices' columns that holdings and refusals refer to.
Frames frames_of(const Output& out, const std::vector<std::string>& symbols);

}  // namespace qx::backtest
