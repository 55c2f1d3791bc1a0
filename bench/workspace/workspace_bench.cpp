// Benchmarks of the daily report and the recorded views over real databases
// in temporary folders, no outside request:
// - build_report cn/post over 5,300 A-shares x 30 sessions, 31 industries,
//   200 watchlist stocks, 50,000 news rows and 500 signal events (target
//   under 150 ms on 2 pinned cores);
// - evaluate_due over 2,000 open views of 300 symbols with current bars
//   (target under 1 s; the views are reopened between iterations, untimed);
// - stats over 10,000 views (target under 20 ms).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "../common/gbench_main.h"
#include "../common/store_args.h"
#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "services/market/watchlists.h"
#include "services/workspace/alert_service.h"
#include "services/workspace/decisions.h"
#include "services/workspace/reports.h"

namespace {

using namespace qx;

// A Shanghai wall-clock time in March 2026 as a system time: china(13, 16, 50) is 08:50 UTC. The
// result of make_local is dereferenced unchecked, so pass only days and times that exist.
SysTime china(unsigned d, unsigned h, unsigned m = 0) {
  return tz::from_local(*tz::make_local(2026, 3, d, h, m), tz::Zone::Shanghai);
}

// A migrated folder with both databases; the clock stands at 2026-03-13
// 16:50 China time, after the last of the 30 sessions from 2026-02-02.
struct Bed {
  std::filesystem::path dir = bench::temp_dir("qx-workspace-bench");
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  // Repositories are not built here; each derived bed builds them after it has filled its market
  // tables.
  Bed() {
    set_calendar(nullptr);
    // A clock that stands still keeps the report day and the due dates the same whenever the
    // benchmark is run.
    rt->clock = std::make_shared<ManualClock>(china(13, 16, 50));
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>();
  }
  ~Bed() {
    // Both databases are released before their folder is deleted. A derived bed must first let go
    // of whatever refers to the runtime.
    rt.reset();
    std::filesystem::remove_all(dir);
  }
  // Daily bars of `count` symbols "<prefix><first + i>" on every weekday of
  // the 30 sessions, a slow walk per symbol.
  void bars(const std::string& prefix, int first, int count) const {
    // The end of the range is excluded, so the last bar is 2026-03-13, and six weeks of Monday to
    // Friday give the 30 sessions. The close depends only on s and the day of the year: s = 3 on
    // day 61 is 10 + 3 + 0.01 x (82 % 23) = 13.13. ViewBed repeats this formula in its own SQL, so
    // change both together.
    rt->duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, source) "
        "SELECT ? || CAST(? + s AS VARCHAR), d::DATE, c, c * 1.01, c * 0.99, c, 1e6, c * 1e6, 'bench' FROM ("
        "  SELECT s, d, 10 + (s % 50) + 0.01 * ((s * 7 + EXTRACT(doy FROM d)) % 23) AS c"
        "  FROM range(?) t(s), range(DATE '2026-02-02', DATE '2026-03-14', INTERVAL 1 DAY) r(d)"
        "  WHERE dayofweek(d) BETWEEN 1 AND 5)",
        {prefix, first, count});
  }
};

// Fills the market tables in DuckDB, then builds the repositories and watchlists, and last writes
// the watchlist and news rows to SQLite. The generated stock codes all start at 300000, which lets
// the tables refer to the same stocks.
struct ReportBed : Bed {
  ReportBed() {
    auto& duck = *rt->duck;
    // Stock s belongs to industry 801010 + s % 31, so s = 40 is SZ:300040 in 801019. The groups
    // and group_daily rows below use the same codes and must keep matching.
    duck.execute(
        "INSERT INTO securities (symbol, market, code, type, name, sw_l1_code, sw_l1_name) "
        "SELECT 'SZ:' || CAST(300000 + s AS VARCHAR), 'cn', CAST(300000 + s AS VARCHAR), 'stock', '股票' || s, "
        "CAST(801010 + s % 31 AS VARCHAR), '行业' || (s % 31) FROM range(5300) t(s)");
    duck.execute(
        "INSERT INTO securities (symbol, market, type, name) VALUES ('SH:000001', 'cn', 'index', '上证指数'), "
        "('SZ:399001', 'cn', 'index', '深证成指'), ('SZ:399006', 'cn', 'index', '创业板指'), "
        "('SH:000300', 'cn', 'index', '沪深300')");
    bars("SZ:", 300000, 5300);
    for (const char* index : {"SH:000001", "SZ:399001", "SZ:399006", "SH:000300"})
      duck.execute(
          "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, source) "
          "SELECT ?, d::DATE, 3000, 3030, 2970, 3000 + EXTRACT(doy FROM d), 1e9, 4e11, 'bench' "
          "FROM range(DATE '2026-02-02', DATE '2026-03-14', INTERVAL 1 DAY) r(d) WHERE dayofweek(d) BETWEEN 1 AND 5",
          {std::string(index)});
    duck.execute(
        "INSERT INTO market_breadth_daily (market, date, up, down, flat, limit_up, limit_down, broken, max_streak, "
        "temperature) SELECT 'cn', d::DATE, 3000, 2200, 100, 60, 5, 20, 4, 55.5 "
        "FROM range(DATE '2026-02-02', DATE '2026-03-14', INTERVAL 1 DAY) r(d) WHERE dayofweek(d) BETWEEN 1 AND 5");
    duck.execute(
        "INSERT INTO groups (taxonomy, code, name) SELECT 'sw_l1', CAST(801010 + s AS VARCHAR), '行业' || s "
        "FROM range(31) t(s)");
    // The change runs from -3.0 for s = 0 through 0 for s = 15 to 3.0 for s = 30, and the money
    // flow has the same sign. No two industries tie on a day, so their ranking is fixed.
    duck.execute(
        "INSERT INTO group_daily (taxonomy, group_code, date, change_pct, main_net) "
        "SELECT 'sw_l1', CAST(801010 + s AS VARCHAR), d::DATE, (s - 15) * 0.2, (s - 15) * 1e8 "
        "FROM range(31) t(s), range(DATE '2026-02-02', DATE '2026-03-14', INTERVAL 1 DAY) r(d) "
        "WHERE dayofweek(d) BETWEEN 1 AND 5");
    // The same 60 stocks appear in each session, twelve for each streak length from 1 to 5.
    duck.execute(
        "INSERT INTO zt_pool_daily (date, pool, symbol, name, streak) "
        "SELECT d::DATE, 'zt', 'SZ:' || CAST(300000 + s AS VARCHAR), '股票' || s, 1 + s % 5 "
        "FROM range(60) t(s), range(DATE '2026-02-02', DATE '2026-03-14', INTERVAL 1 DAY) r(d) "
        "WHERE dayofweek(d) BETWEEN 1 AND 5");
    // Event 13 is signal S5 on SZ:300091, dated 2026-03-10 with score 0.3. The highest code is
    // SZ:303493, still inside the 5,300 stocks, and the dates reach back nine days from the report
    // day.
    duck.execute(
        "INSERT INTO signal_events (signal_id, symbol, date, score, reason) "
        "SELECT 'S' || (s % 8), 'SZ:' || CAST(300000 + s * 7 AS VARCHAR), DATE '2026-03-13' - CAST(s % 10 AS INTEGER), "
        "0.1 * (s % 10), '主力流入' FROM range(500) t(s)");
    // Eight events on each day from 2026-03-14 to 2026-03-18, all after the report day.
    duck.execute(
        "INSERT INTO events_calendar (id, type, date, time, title, importance, source) "
        "SELECT 'm' || s, 'macro', DATE '2026-03-14' + CAST(s % 5 AS INTEGER), '20:30', '数据' || s, 1 + s % 3, 'bench' "
        "FROM range(40) t(s)");
    build_repositories(*rt);
    build_watchlists(*rt);
    auto conn = rt->sqlite->connect();
    // One transaction covers both inserts, so they are committed together.
    db::tx(conn, [&] {
      // Counting from 0 while i < 199 yields 200 rows, up to SZ:302587. The news rows below use
      // the same step of 13 over i % 200, so each item names a watchlist stock and each of those
      // stocks gets 250 items.
      conn.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
          "INSERT INTO watchlist_items (group_id, symbol, sort, added_at) "
          "SELECT 1, 'SZ:' || (300000 + i * 13), i, '2026-02-01T00:00:00+00:00' FROM n");
      // 50,000 news over the 30 days, one every 70 seconds or so.
      conn.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
          "INSERT INTO news (id, source, published_at, title, content, symbols, cluster_id, heat, src_important, "
          "created_at) SELECT 'n' || i, 'cls', t, '消息' || i, '正文', "
          "'[\"SZ:' || (300000 + (i % 200) * 13) || '\"]', 'n' || i, i % 100, i % 50 = 0, t FROM ("
          "SELECT i, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-02-12', '+' || (i * 52) || ' seconds') AS t FROM n)");
    });
  }
};

void BM_BuildReportCnPost(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; a
  // static bed is filled only once.
  static ReportBed bed;
  // The last stored session, and the day on which the bed's clock stands.
  const std::int32_t date = days_from_civil(2026, 3, 13);
  for (auto _ : state) benchmark::DoNotOptimize(reports::build_report(*bed.rt, "cn", "post", date));
}
BENCHMARK(BM_BuildReportCnPost)->Unit(benchmark::kMillisecond);

// 300 stocks and the default index with bars through 2026-03-13, and
// `views` views on them dated 2026-03-02 at that day's stored close (the
// walk of bars() on day 61 of the year), due 2026-03-09; all open or all
// judged.
struct ViewBed : Bed {
  ViewBed(int views, bool open) {
    rt->duck->execute(
        "INSERT INTO securities (symbol, market, code, type, name) SELECT 'SH:' || CAST(600000 + s AS VARCHAR), "
        "'cn', CAST(600000 + s AS VARCHAR), 'stock', '股票' || s FROM range(300) t(s)");
    rt->duck->execute(
        "INSERT INTO securities (symbol, market, type, name) VALUES ('SH:000300', 'cn', 'index', '沪深300')");
    bars("SH:", 600000, 300);
    // The number is appended without leading zeros, so the prefix carries them: "SH:000" and 300
    // make SH:000300, the benchmark named in each view.
    bars("SH:000", 300, 1);
    build_repositories(*rt);
    // View i takes stock i % 300 and repeats the close of bars() for day 61: view 303 is SH:600003
    // at 13.13. The flag is bound three times, once for each outcome column, and leaves all three
    // NULL when the views are open.
    rt->sqlite->execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
        "INSERT INTO decisions (symbol, date, view, horizon_days, confidence, price, benchmark, tags, due_date, "
        "outcome_ret_pct, correct, evaluated_at, created_at) SELECT 'SH:' || (600000 + i % 300), '2026-03-02', "
        "CASE i % 3 WHEN 0 THEN 'bull' WHEN 1 THEN 'bear' ELSE 'neutral' END, 5, 1 + i % 5, "
        "10 + i % 300 % 50 + 0.01 * ((i % 300 * 7 + 61) % 23), 'SH:000300', "
        "'[\"标签' || (i % 20) || '\",\"短线\"]', '2026-03-09', CASE WHEN ? THEN NULL ELSE 1.5 END, "
        "CASE WHEN ? THEN NULL ELSE i % 2 END, CASE WHEN ? THEN NULL ELSE '2026-03-10T00:00:00+00:00' END, "
        "'2026-03-02T00:00:00+00:00' FROM n",
        {views, open ? 1 : 0, open ? 1 : 0, open ? 1 : 0});
    // The real engine, so the one desktop notice of a judged batch is counted.
    rt->bus = std::make_shared<EventBus>();
    // Built after the bus is set, since it receives the runtime. The callback stands in for the
    // desktop notice and only answers "ok", so nothing appears on screen.
    engine = std::make_shared<alerts::AlertService>(*rt, [](const std::string&, const std::optional<std::string>&) {
      return std::string("ok");
    });
    engine->reload();
    rt->alerts = engine;
  }
  // The engine was built on a reference to the runtime, so both owners release it here, before the
  // base destructor lets the runtime go.
  ~ViewBed() {
    rt->alerts.reset();
    engine.reset();
  }
  std::shared_ptr<alerts::AlertService> engine;
  // A copy would share the folder, and the first of the two to be destroyed would delete it under
  // the other.
  ViewBed(const ViewBed&) = delete;
  ViewBed& operator=(const ViewBed&) = delete;
  // Clears the outcome columns of every row, so that the next iteration again has all views to
  // judge; otherwise only the first would do the work.
  void reopen() const {
    rt->sqlite->execute(
        "UPDATE decisions SET outcome_ret_pct = NULL, outcome_excess_pct = NULL, correct = NULL, evaluated_at = NULL");
  }
};

void BM_EvaluateDue(benchmark::State& state) {
  static ViewBed bed(2000, true);
  for (auto _ : state) {
    state.PauseTiming();
    bed.reopen();
    state.ResumeTiming();
    const auto counts = decisions::evaluate_due(*bed.rt);
    // All 2,000 views fell due four days before the bed's clock. A smaller count would mean the
    // time was measured over less work, so the run is marked as failed.
    if (counts.evaluated != 2000) state.SkipWithError("not every view was judged");
  }
}
BENCHMARK(BM_EvaluateDue)->Unit(benchmark::kMillisecond);

void BM_Stats(benchmark::State& state) {
  // These views are stored as already judged, half of them correct, so nothing has to be reset
  // between iterations.
  static ViewBed bed(10000, false);
  for (auto _ : state) benchmark::DoNotOptimize(decisions::stats(*bed.rt));
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qx::bench::run_benchmarks(argc, argv); }
