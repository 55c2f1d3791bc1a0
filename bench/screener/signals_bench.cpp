// Money-flow signals and preset curves over a synthetic A-share market of
// 5,500 stocks with 420 calendar days of bars: compute_daily of the last day
// (target under 5 s on 2 pinned cores), compute_stats over a year of events,
// and simulate of one preset over 280 trading days with 20 picks a day
// (target under 1 s). A timing program; run by hand:
//   taskset -c 0,1 build/bin/qx_signals_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/app/runtime.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/store/calendar.h"
#include "services/screener/preset_perf.h"
#include "services/screener/signal_stats.h"
#include "services/screener/signals.h"

using namespace qx;
using Steady = std::chrono::steady_clock;

namespace {
double secs_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }
}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("qx-signals-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto rt = std::make_shared<Runtime>();
  rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
  db::migrate_duck(*rt->duck);
  const std::int32_t last = *parse_iso_date("2026-10-16");
  const auto days = trading_days("cn", last - 420, last);
  std::vector<db::Value> dv;
  for (auto d : days) dv.emplace_back(db::DateDays{d});
  auto t = Steady::now();
  rt->duck->execute(
      "INSERT INTO securities (symbol, market, type, board, is_st, delisted) SELECT printf('SZ:%06d', i), 'cn', "
      "'stock', 'main', false, false FROM range(5500) t(i)");
  rt->duck->execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, turnover_pct) "
      "SELECT printf('SZ:%06d', s), d, 10 + sin(s + k / 7.0), 10.3 + sin(s + k / 7.0), 9.7 + sin(s + k / 7.0), "
      "10 + sin(s + (k + 1) / 7.0), 1e6 * (1 + ((s * 31 + k * 17) % 50) / 10.0), 0.5 + ((s + k) % 40) / 10.0 "
      "FROM range(5500) a(s), (SELECT unnest(?::DATE[]) AS d, generate_subscripts(?::DATE[], 1) AS k) b",
      {db::Value(dv), db::Value(dv)});
  rt->duck->execute(
      "INSERT INTO features_daily (symbol, date, market, list_days, is_st, total_mv, holders_dec_periods, "
      "holders_chg_pct, chip_conc90_pct, chip_conc90_chg20_pct, main_pos_days_5, main_net_5d_float_pct, ret_5d_pct, "
      "main_net_5d) SELECT symbol, date, 'cn', 500, false, 1e9 * (1 + hash(symbol) % 100), 2, -6, 15, -20, 4, 0.6, "
      "1, 1e7 FROM bars_daily WHERE date >= ? AND hash(symbol || date) % 50 = 0",
      {db::DateDays{days[days.size() - 280]}});
  rt->duck->execute(
      "INSERT INTO features_daily (symbol, date, market, list_days, is_st, total_mv) SELECT symbol, date, 'cn', 500, "
      "false, 1e9 FROM bars_daily WHERE date = ? ON CONFLICT DO NOTHING",
      {db::DateDays{last}});
  rt->duck->execute(
      "INSERT INTO screen_results SELECT 'value_roe', date, symbol, hash(symbol) % 1000, '[]' FROM "
      "(SELECT date, symbol, row_number() OVER (PARTITION BY date ORDER BY hash(symbol || date)) AS r "
      "FROM bars_daily WHERE date >= ?) WHERE r <= 40",
      {db::DateDays{days[days.size() - 280]}});
  std::printf("seeded %lld bars in %.1f s\n",
              static_cast<long long>(rt->duck->scalar("SELECT count(*) FROM bars_daily").as_int()), secs_since(t));

  t = Steady::now();
  const auto events = screener::compute_daily(*rt, last);
  std::printf("compute_daily, 5,500 stocks: %.2f s (%zu events; target < 5 s)\n", secs_since(t), events.size());
  t = Steady::now();
  const auto filled = screener::fill_forward(*rt, last - 400, last);
  std::printf("fill_forward: %.2f s (%lld events)\n", secs_since(t), static_cast<long long>(filled));
  t = Steady::now();
  screener::compute_stats(*rt);
  std::printf("compute_stats: %.2f s (%lld events)\n", secs_since(t),
              static_cast<long long>(rt->duck->scalar("SELECT count(*) FROM signal_events").as_int()));
  const std::vector<std::int32_t> sim(days.end() - 280, days.end());
  t = Steady::now();
  screener::simulate(*rt, "value_roe", sim);
  std::printf("simulate, one preset over 280 days: %.2f s (target < 1 s over 400)\n", secs_since(t));
  rt->duck.reset();
  std::filesystem::remove_all(dir);
}
