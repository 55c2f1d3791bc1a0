// A deterministic synthetic A-share market for large backtest tests and
// benchmarks: weekday bars of cent prices from a random walk for `stocks`
// listed stocks (main, ChiNext and STAR boards) plus delisted ones, a
// one-for-one bonus issue on every 50th stock (raw prices halve, the
// back-adjustment factor doubles), a 20-day suspension on every 40th, opens
// at the daily limit on scattered days, ST flags on every 100th, the
// members of SH:000300 and the benchmark's own bars. The same arguments
// give the same rows on every run (no clock, no random device).
//
// Writes through the given database (which must hold the shipped schema);
// not for the backend's own use.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qx::db {
class DuckDB;
}

namespace qx::backtest {

struct SyntheticSpec {
  int stocks = 5000;       // listed stocks; every 200th more is delisted
  std::int32_t first = 0;  // first and last day (days since 1970-01-01); weekdays between
  std::int32_t last = 0;
};

struct SyntheticMarket {
  std::vector<std::string> listed;  // ascending
  std::string benchmark = "SH:000300";
  std::int64_t days = 0;
  std::int64_t bars = 0;   // stock bars written
  std::int32_t bonus_day = 0;  // the ex-date of the bonus issues
};

SyntheticMarket write_synthetic_market(db::DuckDB& duck, const SyntheticSpec& spec);

}  // namespace qx::backtest
