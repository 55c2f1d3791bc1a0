// The screener's market views over synthetic stores of full size:
// build_sectors "20d" (31 industries, 5,500 members, 3 years of industry
// closes, the spot table cached), build_rrg weekly over 10 years, the event
// calendar's query (scope key, 92 days of 30,000 stored events; repeated, and
// first after a write) and the consensus of 20 institutions with 8 periods of
// 500 positions each.
// Run by hand: taskset -c 0,1 build/bin/qx_screener_views_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../common/gbench_main.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/runtime_store.h"
#include "services/market/tests/stub_sources.h"
#include "services/screener/calendar.h"
#include "services/screener/holdings.h"
#include "services/screener/rotation.h"
#include "services/screener/sectors.h"

namespace qx::screener {
namespace {

using ::qx::Column;

// Day number used by the clock, the calendar window and the test write. The seed SQL spells the
// same day out as DATE '2026-10-14', so both must be changed together. It is a Wednesday, so the
// weekday filter in seed_sectors keeps it as the last bar.
const std::int32_t TODAY = days_from_civil(2026, 10, 14);

// One temporary market and user database plus a runtime wired to them, shared by the benchmarks
// below through world(). The clock is manual and nothing here advances it, so the age of cached
// answers does not depend on how long a run takes.
struct World {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  // 16:00 China time: after the close, so the spot answer stays cached.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      from_micros((static_cast<std::int64_t>(TODAY) * 86400 + 8 * 3600) * 1'000'000LL));

  // The order matters: schemas are migrated before anything is inserted, and build_repositories
  // runs once both databases are set and before seed_events, which writes through rt->groups.
  World() {
    set_calendar(nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-screener-bench-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer.
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    build_repositories(*rt);
    rt->clock = clock;
    seed_sectors();
    seed_events();
    seed_13f();
    // One handler answers both capabilities with the same 5,500-row table and ignores the
    // parameters. The table is built once, when the lambda captures it, so a fetch costs a copy
    // and not a rebuild.
    rt->router = market_test::stub_router(
        {"cn.spot", "cn.quote"}, [spot = spot_table()](const std::string&, const Json&) -> RawAnswer { return spot; },
        clock);
  }
  // The router stops before the database closes, and the directory goes last, once the market file
  // is no longer open.
  ~World() {
    rt->router->shutdown();
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }

  // Symbols SZ:300000 to SZ:305499. The seed SQL builds the same strings as 300000 + i, so the
  // count and the base must stay equal in both places.
  std::vector<std::string> members() const {
    std::vector<std::string> out;
    for (int i = 0; i < 5500; ++i) out.push_back("SZ:" + std::to_string(300000 + i));
    return out;
  }
  // Prices are constant, but change_pct follows a sine between -5 and 5 and the market values rise
  // from 1e9 to 6.499e9, so rankings and weighted averages have distinct values to work on.
  Table spot_table() const {
    const auto syms = members();
    const std::size_t n = syms.size();
    std::vector<double> chg(n), mv(n);
    for (std::size_t i = 0; i < n; ++i) {
      chg[i] = std::sin(static_cast<double>(i)) * 5;
      mv[i] = 1e9 + static_cast<double>(i) * 1e6;
    }
    return Table({Column::of_text("symbol", syms), Column::of_text("name", syms),
                  Column::of_f64("price", std::vector<double>(n, 10)), Column::of_f64("change_pct", chg),
                  Column::of_f64("prev_close", std::vector<double>(n, 9.9)),
                  Column::of_f64("volume", std::vector<double>(n, 1e6)),
                  Column::of_f64("amount", std::vector<double>(n, 1e7)), Column::of_f64("float_mv", mv),
                  Column::of_f64("total_mv", mv)});
  }
  // Later statements read what earlier ones wrote: the bars, flows and metrics select from
  // group_members, and the daily series from the temporary table days.
  void seed_sectors() {
    auto& d = *rt->duck;
    d.execute("INSERT INTO groups (taxonomy, code, name) SELECT 'sw_l1', 'G' || lpad(i::VARCHAR, 2, '0'), "
              "'行业' || i FROM range(31) t(i)");
    // Members are dealt out in turn by i % 31. As 5,500 = 31 * 177 + 13, G00 to G12 get 178
    // members and the rest 177. The padding must match the group codes above, or members would
    // belong to no group.
    d.execute("INSERT INTO group_members (taxonomy, group_code, symbol) SELECT 'sw_l1', 'G' || lpad((i % 31)::VARCHAR, "
              "2, '0'), 'SZ:' || (300000 + i) FROM range(5500) t(i)");
    d.execute("INSERT INTO securities (symbol, market, type, name, is_st, list_date) SELECT 'SZ:' || (300000 + i), "
              "'cn', 'stock', '股票' || i, false, DATE '2015-01-05' FROM range(5500) t(i)");
    // Weekdays of the last 3 years (industries) and 10 years (benchmark, for the rotation chart).
    d.execute("CREATE TEMP TABLE days AS SELECT CAST(x AS DATE) AS d FROM generate_series(DATE '2016-10-14', "
              "DATE '2026-10-14', INTERVAL 1 DAY) g(x) WHERE dayofweek(x) BETWEEN 1 AND 5");
    // Each industry gets a row for every weekday in days, 2,609 of them, so about 81,000 rows in
    // all. The hash of the code shifts the phase of the sine, which keeps the industries from all
    // moving in step.
    d.execute("INSERT INTO group_daily (taxonomy, group_code, date, close, change_pct) SELECT 'sw_l1', g.code, "
              "days.d, 1000 + 100 * sin(epoch(days.d) / 86400 / 30 + hash(g.code) % 7), sin(epoch(days.d) / 86400 + "
              "hash(g.code) % 11) FROM days, groups g WHERE g.taxonomy = 'sw_l1'");
    // The benchmark index covers the same weekdays as the industries, so each industry close has a
    // benchmark close to be compared with.
    d.execute("INSERT INTO bars_daily (symbol, date, close, amount) SELECT 'SH:000300', d, 3000 + 200 * "
              "cos(epoch(d) / 86400 / 40), 1e11 FROM days");
    // Member bars of the last 60 days (returns, turnover) and flows of the last 30.
    d.execute("INSERT INTO bars_daily (symbol, date, close, amount) SELECT m.symbol, days.d, 10 + (hash(m.symbol) % "
              "100) / 10.0, 1e7 FROM days, group_members m WHERE days.d > DATE '2026-07-15'");
    // Flows are multiples of 1,000 from 0 to 999,000. Hashing symbol and day together makes them
    // differ from day to day as well as between members.
    d.execute("INSERT INTO fund_flow_daily (symbol, date, main_net) SELECT m.symbol, days.d, (hash(m.symbol || "
              "days.d::VARCHAR) % 1000) * 1000.0 FROM days, group_members m WHERE days.d > DATE '2026-09-01'");
    d.execute("INSERT INTO daily_metrics (symbol, date, total_mv) SELECT symbol, DATE '2026-10-14', 1e9 FROM "
              "group_members");
  }
  // Event i falls i % 180 days after 2026-10-14, so the first 120 days hold 167 events each and
  // the others 166. The first 92 days hold 15,364. As 180 is a multiple of 5, all events of one
  // day share a type; macro events carry a region and no symbol.
  void seed_events() {
    rt->duck->execute(
        "INSERT INTO events_calendar (id, type, date, time, symbol, title, importance, payload, source, updated_at) "
        "SELECT 'e' || i, CASE i % 5 WHEN 0 THEN 'earnings' WHEN 1 THEN 'unlock' WHEN 2 THEN 'dividend' WHEN 3 THEN "
        "'ipo' ELSE 'macro' END, DATE '2026-10-14' + CAST(i % 180 AS INTEGER), NULL, CASE WHEN i % 5 = 4 THEN NULL "
        "ELSE 'SZ:' || (300000 + i % 5500) END, '事件' || i, 1, '{\"region\":\"中国\"}', 'em', now() FROM "
        "range(30000) t(i)");
    const auto all = members();
    // The first 300 members, SZ:300000 to SZ:300299, become the constituents of SH:000300, so that
    // only part of the stored events concern index members.
    Table index({Column::of_text("symbol", std::vector<std::string>(all.begin(), all.begin() + 300))});
    rt->groups->replace_index_members("SH:000300", index);
  }
  // 20 filers with 8 periods of 500 positions make 80,000 rows. CUSIP numbers are (i * 7 + g * 13)
  // % 2000: 7 shares no factor with 2000, so a filer never repeats one within a period, while the
  // shift makes filers overlap. Filer 0 at i = 13 and filer 7 at i = 0 both hold C00000091.
  void seed_13f() {
    for (int g = 0; g < 20; ++g) {
      const std::string cik = fmt::format("{:010d}", 1000 + g);
      // The same ten-digit text, such as 0000001000, goes into both stores as the filer's key.
      rt->sqlite->execute("INSERT INTO gurus (kind, name, key, enabled) VALUES ('us13f', ?, ?, 1)",
                          {std::string("机构") + std::to_string(g), cik});
      rt->duck->execute(
          "INSERT INTO us13f_holdings (cik, period, cusip, put_call, issuer, value, shares) SELECT ?, "
          "DATE '2024-12-31' - INTERVAL (3 * p) MONTH, 'C' || lpad(((i * 7 + ?) % 2000)::VARCHAR, 8, '0'), '', "
          "'ISSUER ' || i, 1000 + i, 100 + i + p FROM range(8) a(p), range(500) b(i)",
          {cik, g * 13});
    }
  }
};

// Built on the first call and kept until exit. The benchmarks call it before their loops, so
// seeding is never timed.
World& world() {
  static World w;
  return w;
}

void BM_BuildSectors20d(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(sectors::build_sectors(*w.rt, "sw_l1", "20d"));
}
// Real time is measured because DuckDB may run a query on its own worker threads, whose work the
// default CPU time of the calling thread would miss.
BENCHMARK(BM_BuildSectors20d)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildRrgWeekly10y(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(rotation::build_rrg(*w.rt, "sw_l1", "SH:000300", "weekly", 8));
}
BENCHMARK(BM_BuildRrgWeekly10y)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarKey92Days(benchmark::State& state) {
  auto& w = world();
  calendar::QueryArgs a;
  a.start = TODAY;
  a.end = TODAY + 92;
  a.today = TODAY;
  for (auto _ : state) benchmark::DoNotOptimize(calendar::query(*w.rt, a));
}
BENCHMARK(BM_CalendarKey92Days)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first query after a write (untimed, outside the range), which reads the
// store again; the one above repeats a query and is answered from its cache.
void BM_CalendarKey92DaysAfterWrite(benchmark::State& state) {
  auto& w = world();
  calendar::QueryArgs a;
  a.start = TODAY;
  a.end = TODAY + 92;
  a.today = TODAY;
  calendar::EventRow r;
  r.type = "earnings";
  // Lies past the last seeded event (TODAY + 179) and past the end of the query (TODAY + 92), so
  // the write does not change the rows the query has to find.
  r.date = TODAY + 200;
  r.symbol = "SZ:300001";
  r.title = "写入";
  r.source = "bench";
  r.id = "bench-write";
  for (auto _ : state) {
    state.PauseTiming();
    // The window is the single day of r, with its type and source, so each pass replaces the row
    // of the pass before and the table does not grow with the iteration count.
    calendar::replace_window(*w.rt, r.type, r.source, r.date, r.date, {r});
    state.ResumeTiming();
    benchmark::DoNotOptimize(calendar::query(*w.rt, a));
  }
}
BENCHMARK(BM_CalendarKey92DaysAfterWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Consensus20Filers(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(holdings::consensus(*w.rt, std::nullopt, 2));
}
BENCHMARK(BM_Consensus20Filers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qx::screener

QX_BENCHMARK_MAIN()
