// Money-flow signals and preset curves over a synthetic A-share market of
// 5,500 stocks. A timing program; run by hand:
//   taskset -c 0,1 build/bin/qx_signals_bench [--no-history] [--perf-backfill]
// The day: compute_daily of the last session with its feature and
// dragon-tiger rows (target under 5 s on 2 pinned cores), fill_forward and
// simulate of one preset over 400 feature days with 20 of 40 picks a day
// (price book included; target under 1 s). With --perf-backfill also the
// whole perf_backfill of the eight presets (no target: reported; it screens
// every preset on each of the 400 days, some three minutes on 2 cores, most
// of it a fixed cost per day, so it stays out of the default run and of the
// bench_smoke test). The history (skipped with --no-history):
// the ten-year signal backfill over about 14.6 M bars (target under 4 min)
// and compute_stats over its events (target under 30 s); seeding its store
// takes about as long as the backfill.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/args.h"
#include "../common/smoke.h"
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

// 200 at the smallest size (bench/common/smoke.h).
const int kStocks = qx::bench::sized(5500, 200);

double secs_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

long long count(Runtime& rt, const char* sql) { return static_cast<long long>(rt.duck->scalar(sql).as_int()); }

// A fresh store under `dir` with 5,500 listed stocks and their bars on the
// trading days of `calendar_days` up to `last`; the trading days, ascending.
std::vector<std::int32_t> seed_market(Runtime& rt, const std::filesystem::path& dir, std::int32_t last,
                                      int calendar_days) {
  std::filesystem::create_directories(dir);
  rt.duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
  db::migrate_duck(*rt.duck);
  const auto days = trading_days("cn", last - calendar_days, last);
  std::vector<db::Value> dv;
  for (auto d : days) dv.emplace_back(db::DateDays{d});
  const auto t = Steady::now();
  rt.duck->execute(
      "INSERT INTO securities (symbol, market, type, board, is_st, delisted) SELECT printf('SZ:%06d', i), 'cn', "
      "'stock', 'main', false, false FROM range(?) t(i)",
      {std::int64_t{kStocks}});
  rt.duck->execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, turnover_pct) "
      "SELECT printf('SZ:%06d', s), d, 10 + sin(s + k / 7.0), 10.3 + sin(s + k / 7.0), 9.7 + sin(s + k / 7.0), "
      "10 + sin(s + (k + 1) / 7.0), 1e6 * (1 + ((s * 31 + k * 17) % 50) / 10.0), 0.5 + ((s + k) % 40) / 10.0 "
      "FROM range(?) a(s), (SELECT unnest(?::DATE[]) AS d, generate_subscripts(?::DATE[], 1) AS k) b",
      {std::int64_t{kStocks}, db::Value(dv), db::Value(dv)});
  rt.duck->execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume) SELECT 'SH:000300', d, 4000, 4010, "
      "3990, 4000 + k, 1e9 FROM (SELECT unnest(?::DATE[]) AS d, generate_subscripts(?::DATE[], 1) AS k)",
      {db::Value(dv), db::Value(dv)});
  std::printf("seeded %lld bars over %zu trading days in %.1f s\n", count(rt, "SELECT count(*) FROM bars_daily"),
              days.size(), secs_since(t));
  return days;
}

// Feature rows of the last `n` days (one stock in 50 with the feature
// signals' fields, every stock on the last day) and the last day's
// dragon-tiger rows.
void seed_features(Runtime& rt, const std::vector<std::int32_t>& days, std::size_t n) {
  const std::int32_t first = days[days.size() - n], last = days.back();
  rt.duck->execute(
      "INSERT INTO features_daily (symbol, date, market, list_days, is_st, total_mv, holders_dec_periods, "
      "holders_chg_pct, chip_conc90_pct, chip_conc90_chg20_pct, main_pos_days_5, main_net_5d_float_pct, ret_5d_pct, "
      "main_net_5d) SELECT symbol, date, 'cn', 500, false, 1e9 * (1 + hash(symbol) % 100), 2, -6, 15, -20, 4, 0.6, "
      "1, 1e7 FROM bars_daily WHERE symbol LIKE 'SZ:%' AND date >= ? AND hash(symbol || date) % 50 = 0",
      {db::DateDays{first}});
  rt.duck->execute(
      "INSERT INTO features_daily (symbol, date, market, list_days, is_st, total_mv) SELECT symbol, date, 'cn', 500, "
      "false, 1e9 FROM bars_daily WHERE symbol LIKE 'SZ:%' AND date = ? ON CONFLICT DO NOTHING",
      {db::DateDays{last}});
  rt.duck->execute(
      "INSERT INTO lhb_inst_daily (date, symbol, inst_buy_count, inst_net, market_amount, reason) SELECT ?, "
      "printf('SZ:%06d', i), 1 + i % 4, 1e7 * (i % 9), 2e8, '日涨幅偏离值达7%' FROM range(0, ?, 80) t(i)",
      {db::DateDays{last}, std::int64_t{kStocks}});
}

void day_section(const std::filesystem::path& dir, std::int32_t last, bool perf_backfill) {
  const auto owner = std::make_shared<Runtime>();
  Runtime& rt = *owner;
  // About 430 trading days of bars: the daily signals read their own window
  // of it, the preset curve 400 feature days and their prices.
  const auto days = seed_market(rt, dir, last, 600);
  seed_features(rt, days, 400);
  rt.duck->execute(
      "INSERT INTO screen_results SELECT 'value_roe', date, symbol, hash(symbol) % 1000, '[]' FROM "
      "(SELECT date, symbol, row_number() OVER (PARTITION BY date ORDER BY hash(symbol || date)) AS r "
      "FROM bars_daily WHERE symbol LIKE 'SZ:%' AND date >= ?) WHERE r <= 40",
      {db::DateDays{days[days.size() - 400]}});

  auto t = Steady::now();
  const auto events = screener::compute_daily(rt, last);
  std::printf("compute_daily, %d stocks: %.2f s (%zu events; target < 5 s)\n", kStocks, secs_since(t), events.size());
  t = Steady::now();
  const auto filled = screener::fill_forward(rt, last - 70, last);
  std::printf("fill_forward: %.2f s (%lld events)\n", secs_since(t), static_cast<long long>(filled));

  const auto feature_days = screener::feature_days(rt);
  t = Steady::now();
  const auto rows = screener::simulate(rt, "value_roe", feature_days);
  std::printf("simulate, one preset over %zu feature days: %.2f s (target < 1 s)\n", rows.size(), secs_since(t));
  if (perf_backfill) {
    t = Steady::now();
    const auto curves = screener::perf_backfill(rt);
    std::printf("perf_backfill, %zu presets over %zu feature days: %.1f s (reported, no target)\n", curves.size(),
                feature_days.size(), secs_since(t));
  }
  rt.duck.reset();
}

void history_section(const std::filesystem::path& dir, std::int32_t last) {
  const auto owner = std::make_shared<Runtime>();
  Runtime& rt = *owner;
  const auto days = seed_market(rt, dir, last, 3653 + 60);
  seed_features(rt, days, 400);
  auto t = Steady::now();
  const auto written = screener::backfill(rt, last, 10);
  std::printf("backfill, 10 years: %.1f s (%lld events; target < 240 s)\n", secs_since(t),
              static_cast<long long>(written));
  t = Steady::now();
  const auto rows = screener::compute_stats(rt);
  std::printf("compute_stats over %lld events: %.1f s (%lld rows; target < 30 s)\n",
              count(rt, "SELECT count(*) FROM signal_events"), secs_since(t), static_cast<long long>(rows));
  t = Steady::now();
  const auto events = screener::compute_daily(rt, last);
  std::printf("compute_daily over the ten-year store: %.2f s (%zu events; target < 5 s)\n", secs_since(t),
              events.size());
  rt.duck.reset();
}

}  // namespace

int main(int argc, char** argv) {
  bool history = true, perf_backfill = false;
  qx::bench::Args args(argc, argv, "usage: qx_signals_bench [--no-history] [--perf-backfill]");
  while (auto a = args.next()) {
    if (*a == "--no-history") history = false;
    else if (*a == "--perf-backfill") perf_backfill = true;
    else args.unknown(*a);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qx-signals-bench-" + std::to_string(::getpid()));
  const std::int32_t last = *parse_iso_date("2026-10-16");
  day_section(dir / "day", last, perf_backfill);
  if (history) history_section(dir / "history", last);
  std::filesystem::remove_all(dir);
}
