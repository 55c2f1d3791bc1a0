// Paper trading and today's hits over real databases in a temporary folder:
// one version over 300 symbols a year after its freeze (a one-day advance,
// and the whole 250-day catch-up), and the hits of a block strategy over
// 5,000 A-shares. The data is written once; each iteration puts the account
// back where it was before the timed run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/app/schema.h"
#include "core/base/clock.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "services/backtest/hits.h"
#include "services/backtest/job.h"
#include "services/backtest/paper.h"
#include "services/backtest/strategies.h"
#include "services/backtest/versions.h"
#include "services/strategy_code/worker_process.h"
#include "bench/common/gbench_main.h"

namespace {

using namespace qx;
namespace fs = std::filesystem;

const char* kStrategy = R"({"version":1,
  "entry":{"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  "exit":{"cross":"down","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  "filters":{"min_list_days":0}})";

SysTime china(std::int32_t d, int hour) {
  return tz::at_local(d, std::chrono::hours(hour), tz::Zone::Shanghai);
}

// 5,000 A-shares (the first 300 a paper universe) with zigzag closes on
// every weekday of 2023-01-02 .. 2024-12-31, and a flat benchmark.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("qx_paper_bench_" + std::to_string(::getpid()));
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::int32_t freeze = days_from_civil(2024, 1, 5), last = days_from_civil(2024, 12, 31);
  std::int64_t version = 0, strategy = 0;

  Bench() {
    // Pooled signals start the backend built beside this program.
    auto self = fs::read_symlink("/proc/self/exe");
    strategy::set_worker_executable((self.parent_path() / "quibex-backend").string());
    fs::remove_all(dir);
    DataPaths paths{dir};
    paths.ensure();
    rt->paths = paths;
    db::migrate_sqlite(paths.sqlite_path());
    rt->sqlite = std::make_shared<db::SQLite>(paths.sqlite_path());
    rt->duck = std::make_shared<db::DuckDB>(paths.duck_path());
    db::migrate_duck(*rt->duck, db::shipped_migrations("duck"));
    rt->settings = std::make_shared<config::SettingsStore>();
    rt->clock = clock;
    rt->securities = std::make_shared<SecuritiesRepo>(rt->duck);
    rt->groups = std::make_shared<GroupsRepo>(rt->duck);
    const auto from = days_from_civil(2023, 1, 2);
    // 5,000 A-shares; 400 at the smallest size (bench/common/smoke.h), more
    // than the 300 the strategy trades.
    const std::int64_t shares = bench::sized(5000, 400);
    rt->duck->execute(
        "INSERT INTO securities (symbol, market, type, name, board, is_st, list_date) "
        "SELECT 'SZ:' || lpad(CAST(i AS VARCHAR), 6, '0'), 'cn', 'stock', 'S' || i, 'main', false, DATE '2010-01-04' "
        "FROM range(1, ? + 1) t(i)",
        {shares});
    rt->duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
        "SELECT 'SZ:' || lpad(CAST(i AS VARCHAR), 6, '0'), CAST(d AS DATE), c, c * 1.01, c * 0.99, c, 1e6, c * 1e6, 1 "
        "FROM (SELECT i, d, round(10 + 2 * sin(epoch(d) / 86400 / (3 + i % 7)), 2) AS c "
        "FROM range(1, ? + 1) t(i), generate_series(CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), INTERVAL 1 DAY) s(d) "
        "WHERE isodow(d) <= 5)",
        {shares, db::DateDays{from}, db::DateDays{last}});
    rt->duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume) "
        "SELECT 'SH:000300', CAST(d AS DATE), 3500, 3500, 3500, 3500, 1e6 "
        "FROM generate_series(CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), INTERVAL 1 DAY) s(d) WHERE isodow(d) <= 5",
        {db::DateDays{from}, db::DateDays{last}});
    set_calendar(std::make_shared<TradingCalendar>());

    Json symbols = Json::array();
    for (int i = 1; i <= 300; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "SZ:%06d", i);
      symbols.push_back(buf);
    }
    schemas::StrategyIn in;
    in.name = "bench";
    in.mode = "blocks";
    in.definition = parse_json(kStrategy);
    strategy = backtest::StrategyService(*rt).create(in).id;
    Json settings{{"start", "2023-06-01"}, {"end", "2024-01-05"}, {"universe", {{"kind", "list"}, {"symbols", symbols}}}};
    auto store = backtest::run_store(*rt);
    const std::string run = backtest::RunStore::new_run_id();
    store->create(run, strategy, std::nullopt, "single",
                  backtest::settings_json(schema::from_json<schemas::BacktestSettings>(settings)), std::nullopt,
                  "succeeded");
    clock->set(china(freeze, 17));
    version = backtest::VersionService(*rt).freeze(strategy, run, std::nullopt).id;
  }
  ~Bench() {
    rt.reset();
    fs::remove_all(dir);
  }
  void reset_account(std::optional<std::int32_t> last_date) {
    const std::string cut = last_date ? iso_date(*last_date) : "0000-00-00";
    rt->sqlite->execute("DELETE FROM paper_orders WHERE signal_date > ?", {cut});
    rt->sqlite->execute("UPDATE paper_orders SET status = 'pending', exec_date = NULL, qty = NULL, price = NULL "
                        "WHERE exec_date > ?",
                        {cut});
    rt->sqlite->execute("DELETE FROM paper_equity WHERE date > ?", {cut});
    rt->sqlite->execute("UPDATE paper_accounts SET last_date = ?",
                        {last_date ? db::Value(iso_date(*last_date)) : db::Value()});
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_PaperOneDayAdvance(benchmark::State& state) {
  Bench& b = bench();
  b.clock->set(china(b.last, 17));
  b.reset_account(std::nullopt);
  backtest::paper::run_version(*b.rt, b.version);  // a year of days once
  for (auto _ : state) {
    state.PauseTiming();
    b.reset_account(prev_trading_day("cn", b.last));
    state.ResumeTiming();
    benchmark::DoNotOptimize(backtest::paper::run_version(*b.rt, b.version));
  }
}
BENCHMARK(BM_PaperOneDayAdvance)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PaperCatchUp250Days(benchmark::State& state) {
  Bench& b = bench();
  const std::int32_t end = next_trading_day("cn", b.freeze, 250);
  b.clock->set(china(end, 17));
  for (auto _ : state) {
    state.PauseTiming();
    b.reset_account(std::nullopt);
    state.ResumeTiming();
    benchmark::DoNotOptimize(backtest::paper::run_version(*b.rt, b.version));
  }
}
BENCHMARK(BM_PaperCatchUp250Days)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_HitsOver5000Shares(benchmark::State& state) {
  Bench& b = bench();
  b.clock->set(china(b.last, 17));
  b.rt->sqlite->execute("UPDATE strategies SET settings = ? WHERE id = ?",
                        {dump_json(Json{{"universe", {{"kind", "all"}}}}), b.strategy});
  for (auto _ : state) benchmark::DoNotOptimize(backtest::today_hits(*b.rt, b.strategy));
}
BENCHMARK(BM_HitsOver5000Shares)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return qx::bench::run_benchmarks(argc, argv); }
