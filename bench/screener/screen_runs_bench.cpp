// Screen runs over a synthetic feature table of 400 days of 5,500 A-share and
// 600 US stocks: run_dsl of a five-condition document with a two-item
// ranking (targets p50 < 50 ms, p99 < 100 ms on 2 pinned cores), of a
// 30-leaf document with three rank items (p50 < 100 ms), and validate plus
// compile_dsl of the 30-leaf document (< 0.2 ms). Timed in process, without
// the HTTP layer. Run by hand: taskset -c 0,1 build/bin/qx_screen_runs_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "schemas/screener.h"
#include "services/screener/screen_lang.h"
#include "services/screener/screen_runs.h"

using namespace qx;
using Steady = std::chrono::steady_clock;

namespace {

// Seeds a DuckDB store with generated features and signal events, then times the screener against
// it and prints the median and 99th percentile of each step. Two documents, a small and a large
// one, go through run_dsl as a whole and then through its phases one by one, so a slow total can
// be traced to a step. A last loop times validation and compilation without touching the database.
// Seeding, date lookups and compilation share one fixed last date, which lets a kept store be used
// again.
double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. Ranks are whole-number
// indexes: 200 samples use positions 100 and 198, and 3 samples use 1 and 2. At least one sample
// is required, as an empty list has no element to read.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms  (n=%zu)\n", what, v[v.size() / 2], v[v.size() * 99 / 100],
              v.size());
}

// Mixes plain comparisons, a flag, a list and a percentile condition, with one ranking item that
// leaves its order out and one that sets it.
Json doc5() {
  return parse_json_or_throw(R"({"where": {"all": [
      {"field": "pe_ttm", "op": "<", "value": 30},
      {"field": "ret_20d_pct", "op": "between", "value": [-5, 20]},
      {"field": "ma_bull_align", "op": "is_true"},
      {"field": "sw_l1_name", "op": "in", "value": ["银行", "电子", "医药生物"]},
      {"field": "amount", "op": "top_pct", "value": 50}]},
    "rank": {"by": [{"field": "amount"}, {"field": "pe_ttm", "order": "asc"}]}})",
                             "bench document");
}

// The list gets 22 + 6 plain conditions and one any group holding two more, which makes 30 leaves
// in 29 entries.
Json doc30() {
  Json leaves = Json::array();
  // Seeded pe_ttm values end at 99.9, so bounds from 100 to 121 let each row through. They add
  // work to the query without shrinking its result.
  for (int i = 0; i < 22; ++i) leaves.push_back({{"field", "pe_ttm"}, {"op", "<"}, {"value", 100 + i}});
  leaves.push_back({{"field", "amount"}, {"op", "top_pct"}, {"value", 80}});
  leaves.push_back({{"field", "ret_20d_pct"}, {"op", "bottom_pct"}, {"value", 90}});
  leaves.push_back({{"field", "close"}, {"op", ">", }, {"ref", "ma20"}, {"mult", 0.5}});
  leaves.push_back({{"field", "sw_l1_name"}, {"op", "not_in"}, {"value", {"综合"}}});
  leaves.push_back({{"field", "ma_bull_align"}, {"op", "not_null"}});
  // The null leaves the upper end of the range without a number.
  leaves.push_back({{"field", "total_mv"}, {"op", "between"}, {"value", {0, nullptr}}});
  leaves.push_back({{"any", {{{"signal", "S4"}, {"within_days", 20}}, {{"field", "pe_ttm"}, {"op", "not_null"}}}}});
  return {{"where", {{"all", leaves}}},
          {"rank", {{"by", {{{"field", "amount"}}, {{"field", "pe_ttm"}, {"order", "asc"}}, {{"field", "ret_20d_pct"}}}}}}};
}

// Feature days and rounds: a few at the smallest size (bench/common/smoke.h).
const int kDays = qx::bench::sized(400, 40), kRuns = qx::bench::sized(200, 3), kPhases = qx::bench::sized(50, 3),
          kCompiles = qx::bench::sized(2000, 20);

// 400 days of 5,500 cn and 600 us stocks, and a year of signal events (about
// one event per ten stock-days of S4, fewer of the others).
void seed(Runtime& rt, std::int32_t last) {
  // These symbols must be spelled as in the feature rows below, SZ:000000 to SZ:005499, or the
  // universe would match no features.
  rt.duck->execute(
      "INSERT INTO securities (symbol, market, type, is_st, delisted) SELECT printf('SZ:%06d', i), 'cn', 'stock', "
      "false, false FROM range(5500) t(i)");
  // The US stocks are entered as group members only and get no row in securities.
  rt.duck->execute(
      "INSERT INTO group_members (taxonomy, group_code, symbol) SELECT 'gics', '10', printf('US:T%04d', i) "
      "FROM range(600) t(i)");
  // Rows are computed from stock number s and day offset d, so a new seeding gives the same data.
  // For s = 1 and d = 0, pe_ttm is 919 / 10 = 91.9, ret_20d_pct is 3.1 - 20 = -16.9, and the
  // sector is the second name, since DuckDB lists count from 1. Numbers from 5500 up become US
  // stocks, so 5500 is US:T0000. Dates run back from the last day by calendar day, weekends
  // included.
  rt.duck->execute(
      "INSERT INTO features_daily (symbol, date, market, close, ma20, pe_ttm, ret_20d_pct, ma_bull_align, sw_l1_name, "
      "amount, total_mv, list_days, is_st) "
      "SELECT CASE WHEN s < 5500 THEN printf('SZ:%06d', s) ELSE printf('US:T%04d', s - 5500) END, ? - CAST(d AS INTEGER), "
      "CASE WHEN s < 5500 THEN 'cn' ELSE 'us' END, 10 + (s % 50), 10 + (s % 47), (s * 7919 % 1000) / 10.0, "
      "((s + d) * 31 % 400) / 10.0 - 20, (s + d) % 3 = 0, (['银行', '电子', '医药生物', '综合'])[1 + s % 4], "
      "1e6 * (1 + (s * 104729 + d) % 5000), 1e9 * (1 + s % 900), 500, false "
      "FROM range(6100) a(s), range(?) b(d)",
      {db::DateDays{last}, std::int64_t{kDays}});
  // The filter keeps one stock-day in ten: stock 0 has events at d = 0, 10, 20 and so on. The span
  // is 365 days whatever kDays is.
  rt.duck->execute(
      "INSERT INTO signal_events (signal_id, symbol, date, score, reason) "
      "SELECT 'S' || (1 + (s + d) % 6), printf('SZ:%06d', s), ? - CAST(d AS INTEGER), 0.6, 'bench' "
      "FROM range(5500) a(s), range(365) b(d) WHERE (s * 13 + d * 7) % 10 = 0",
      {db::DateDays{last}});
}

// The phases of one run, to see where its time goes.
void phases(Runtime& rt, const Json& doc, std::int32_t last) {
  // Validated once before the loop, so its cost appears in none of the four figures.
  const Json norm = screener::validate(doc);
  std::vector<double> latest, universe, count, query;
  for (int i = 0; i < kPhases; ++i) {
    auto t = Steady::now();
    screener::resolve_date(rt, "cn", std::nullopt);
    latest.push_back(ms_since(t));
    t = Steady::now();
    const auto symbols = screener::resolve_universe(rt, "all", "cn");
    universe.push_back(ms_since(t));
    // Compiling sits between two clock readings and is left out of both. The key 20 is the
    // within_days value used in the larger document, paired with a date 27 calendar days before
    // the last.
    const auto c = screener::compile_dsl(norm, symbols, last, std::nullopt, {{20, last - 27}});
    // Restarting the clock here keeps the compile step out of the base count.
    t = Steady::now();
    rt.duck->scalar(c.base_sql, c.base_params);
    count.push_back(ms_since(t));
    t = Steady::now();
    rt.duck->df(c.sql, c.params);
    query.push_back(ms_since(t));
  }
  report("  latest date", latest);
  report("  universe", universe);
  report("  base count", count);
  report("  screen query", query);
}

}  // namespace

int main() {
  // QX_SCREEN_BENCH_DIR keeps the seeded folder between runs.
  const char* keep = std::getenv("QX_SCREEN_BENCH_DIR");
  // The process id keeps temporary folders of simultaneous runs apart.
  const auto dir = keep != nullptr ? std::filesystem::path(keep)
                                   : std::filesystem::temp_directory_path() / ("qx-screen-bench-" + std::to_string(::getpid()));
  // Must be checked before the database is opened, because opening creates the file. A kept folder
  // is not seeded again, so it retains the day count it was first built with.
  const bool seeded = keep != nullptr && std::filesystem::exists(dir / "market.duckdb");
  std::filesystem::create_directories(dir);
  auto rt = std::make_shared<Runtime>();
  rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
  // Also runs on a kept store, and has to precede seeding, which needs the tables.
  db::migrate_duck(*rt->duck);
  const std::int32_t last = *parse_iso_date("2026-10-16");
  auto t = Steady::now();
  if (!seeded) seed(*rt, last);
  std::printf("%lld feature rows, %lld signal events (seeding %.1f s)\n",
              static_cast<long long>(rt->duck->scalar("SELECT count(*) FROM features_daily").as_int()),
              static_cast<long long>(rt->duck->scalar("SELECT count(*) FROM signal_events").as_int()),
              ms_since(t) / 1000);
  const Json d5 = doc5(), d30 = doc30();
  // Pointers avoid copying the documents, and std::pair turns both names into plain character
  // pointers, so the list elements share one type.
  for (const auto& [name, doc] : {std::pair{"run_dsl, five conditions", &d5}, std::pair{"run_dsl, 30 leaves", &d30}}) {
    std::vector<double> v;
    for (int i = 0; i < 5; ++i) screener::run_dsl(*rt, *doc);  // warm-up
    for (int i = 0; i < kRuns; ++i) {
      t = Steady::now();
      // The result lives until the end of the round, so freeing its rows falls outside the
      // measured time.
      const auto r = screener::run_dsl(*rt, *doc);
      v.push_back(ms_since(t));
      if (i == 0) std::printf("%s: %zu rows of %lld\n", name, r.rows.size(), static_cast<long long>(r.total_universe));
    }
    report(name, v);
    phases(*rt, *doc, last);
  }
  std::vector<double> v;
  // One symbol repeated is enough: compiling gets a list as long as the real universe, and the
  // resulting SQL is not run.
  const std::vector<std::string> universe(5500, "SZ:000001");
  for (int i = 0; i < kCompiles; ++i) {
    t = Steady::now();
    // Works on the raw document in each round, since validation is part of what is timed here.
    const Json norm = screener::validate(d30);
    const auto c = screener::compile_dsl(norm, universe, last, std::nullopt, {{20, last - 27}});
    v.push_back(ms_since(t));
  }
  report("validate + compile_dsl, 30 leaves", v);
  // Lets go of the database before its folder is deleted.
  rt->duck.reset();
  if (keep == nullptr) std::filesystem::remove_all(dir);
}
