/*
 * Copies one simulation's output into typed columns, one block per result table, and moves the
 * finished columns into that table. Each loop pass pushes a value or a null into every column of
 * its block, so the columns stay equally long; a branch that skipped a push would shift later rows
 * against each other. Holdings and refusals carry a column index, which is turned into text
 * through the symbols argument, so that list must be in the same order as the matrices the run
 * used.
 */
#include "services/backtest/frames.h"

#include "services/backtest/metrics.h"

namespace qx::backtest {

namespace {
// Instant columns are filled in microseconds while the output counts whole days, so day 1 becomes
// 86400000000; the LL keeps the product in 64 bits.
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;

Column instants(std::string name) { return Column(std::move(name), ColType::Instant); }

// An absent day, such as the exit date of a trade without one, becomes a null rather than day 0.
void push_day(Column& c, std::optional<std::int32_t> day) {
  if (day) c.push_int(*day * kMicrosPerDay);
  else c.push_null();
}

void push_opt(Column& c, std::optional<double> v) {
  if (v) c.push(*v);
  else c.push_null();
}
}  // namespace

Frames frames_of(const Output& out, const std::vector<std::string>& symbols) {
  Frames f;
  {
    Column date = instants("date");
    for (auto d : out.dates) push_day(date, d);
    std::vector<std::int64_t> positions(out.positions.begin(), out.positions.end());
    std::vector<double> bench = out.benchmark;
    // Table columns need one value per date, so a benchmark shorter than the dates is padded with
    // NaN at its end: 3 values for 5 dates leave the last two NaN.
    bench.resize(out.dates.size(), std::numeric_limits<double>::quiet_NaN());
    f.series = Table({std::move(date), Column::of_f64("equity", out.equity), Column::of_f64("cash", out.cash),
                      Column::of_f64("benchmark", std::move(bench)),
                      Column::of_f64("drawdown_pct", drawdown_pct(out.equity)),
                      Column::of_f64("exposure_pct", out.exposure_pct), Column::of_i64("positions", positions)});
  }
  {
    Column id("id", ColType::I64), symbol("symbol", ColType::Text), entry_date = instants("entry_date"),
        entry_price("entry_price", ColType::F64), exit_date = instants("exit_date"),
        exit_price("exit_price", ColType::F64), qty("qty", ColType::F64), pnl("pnl", ColType::F64),
        ret("ret_pct", ColType::F64), hold("holding_days", ColType::I64), fees("fees", ColType::F64),
        entry_reason("entry_reason", ColType::Text), exit_reason("exit_reason", ColType::Text);
    std::int64_t n = 0;
    for (const auto& t : out.trades) {
      // Ids are positions in the trade list counted from 1, so they are unique within this one
      // output only and change if the trades are reordered.
      id.push_int(++n);
      symbol.push_text(t.symbol);
      push_day(entry_date, t.entry_date);
      entry_price.push(t.entry_price);
      push_day(exit_date, t.exit_date);
      push_opt(exit_price, t.exit_price);
      qty.push(t.qty);
      push_opt(pnl, t.pnl);
      push_opt(ret, t.ret_pct);
      if (t.holding_days) hold.push_int(*t.holding_days);
      else hold.push_null();
      fees.push(t.fees);
      entry_reason.push_text(t.entry_reason);
      if (t.exit_reason) exit_reason.push_text(*t.exit_reason);
      else exit_reason.push_null();
    }
    f.trades = Table({std::move(id), std::move(symbol), std::move(entry_date), std::move(entry_price),
                      std::move(exit_date), std::move(exit_price), std::move(qty), std::move(pnl), std::move(ret),
                      std::move(hold), std::move(fees), std::move(entry_reason), std::move(exit_reason)});
  }
  {
    Column date = instants("date"), symbol("symbol", ColType::Text), qty("qty", ColType::F64),
           price("price", ColType::F64), value("value", ColType::F64);
    for (const auto& h : out.holdings) {
      push_day(date, h.date);
      // The checked look-up throws for an index outside the list; a negative one becomes a huge
      // unsigned number in the cast and so throws too.
      symbol.push_text(symbols.at(static_cast<std::size_t>(h.col)));
      qty.push(h.qty);
      price.push(h.price);
      value.push(h.value);
    }
    f.holdings = Table({std::move(date), std::move(symbol), std::move(qty), std::move(price), std::move(value)});
  }
  {
    Column date = instants("date"), symbol("symbol", ColType::Text), side("side", ColType::Text),
           reason("reason", ColType::Text);
    for (const auto& r : out.rejected) {
      push_day(date, r.date);
      symbol.push_text(symbols.at(static_cast<std::size_t>(r.col)));
      side.push_text(r.side == Side::entry ? "entry" : "exit");
      reason.push_text(std::string(r.reason));
    }
    f.rejected = Table({std::move(date), std::move(symbol), std::move(side), std::move(reason)});
  }
  return f;
}

}  // namespace qx::backtest
