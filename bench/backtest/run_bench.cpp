// Backtest runs over a synthetic A-share market of 5,000 stocks and ten
// years of bars (about 12.6 M): a block strategy (average cross, RSI and
// volume) POSTed to the real backend and followed to `succeeded` with its
// files written (target under 10 s on 2 pinned cores); one symbol's ten-year
// run in process (target under 20 ms), with the time to write its files and
// the peak memory; the live heap each backtest job leaves in the process
// (500 small runs through the job manager after 50, target at most 32 KiB a
// run; see live_heap_per_run for what it counts); and the whole
// universe's signals and simulation on data held in memory, against a plain
// pandas reference of the same rules (target at least 10x faster), which
// first reproduces our equity curve on a small market (largest difference
// reported).
// A timing program; run by hand while nothing else runs on the two cores:
//   taskset -c 0,1 build/bin/qx_backtest_run_bench [stocks] [--no-pandas]
//       [--no-post] [--runs N] [--keep DIR] [--heap-runs N]
// --no-pandas skips the reference (the in-memory run still runs), --no-post
// the backend, --runs repeats the in-memory run (median and min reported),
// --heap-runs sets the runs the live heap is measured over (500),
// --keep DIR keeps the market database in DIR (reused by the next run) and
// leaves the exported data there (bars.bin, symbols.txt, days.bin), so that
// any other implementation of the rules can be run on the same bars.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../common/args.h"
#include "../common/smoke.h"
#include "core/base/json.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/jobs/job_manager.h"
#include "core/testing/backend_process.h"
#include "services/backtest/day_math.h"
#include "services/backtest/job.h"
#include "services/backtest/metrics.h"
#include "services/backtest/run_store.h"
#include "services/backtest/runner.h"
#include "services/backtest/synthetic_market.h"

using namespace qx;
using namespace qx::backtest;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double peak_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

const char* kStrategy = R"({"version":1,"entry":{"all":[
  {"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  {"op":"<","left":{"ind":"RSI","params":[14]},"right":70},
  {"op":">","left":{"field":"volume"},"right":{"op":"*","args":[1.5,{"fn":"MA","args":[{"field":"volume"},20]}]}}]},
  "exit":{"cross":"down","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  "filters":{"min_list_days":0}})";

strategy::StrategySpec spec() {
  strategy::StrategySpec s;
  s.mode = "blocks";
  s.definition = std::make_shared<const Json>(parse_json(kStrategy));
  return s;
}

schemas::BacktestSettings settings(const std::string& start, const std::string& end, const Json& universe) {
  return schema::from_json<schemas::BacktestSettings>(Json{{"start", start}, {"end", end}, {"universe", universe}});
}

// The loaded data as flat binary columns for the pandas reference:
// bars.bin holds, for R rows, sym (int32), date (int32), then open, close,
// volume, amount, f (float64), column after column; symbols.txt one line
// per symbol "symbol is_st limit_pct" (0: none); days.bin the day axis.
void export_data(const Prepared& p, const fs::path& dir) {
  std::vector<std::int32_t> sym, date;
  std::vector<double> cols[5];
  std::ofstream names(dir / "symbols.txt");
  for (std::size_t k = 0; k < p.data.symbols.size(); ++k) {
    const SymbolData& s = p.data.symbols[k];
    names << s.symbol << ' ' << (s.is_st ? 1 : 0) << ' ' << limit_pct_of(p.data.market, s).value_or(0) << '\n';
    for (std::size_t i = 0; i < s.date.size(); ++i) {
      sym.push_back(static_cast<std::int32_t>(k));
      date.push_back(s.date[i]);
      cols[0].push_back(s.open[i]);
      cols[1].push_back(s.close[i]);
      cols[2].push_back(s.volume[i]);
      cols[3].push_back(s.amount[i]);
      cols[4].push_back(s.f[i]);
    }
  }
  std::ofstream bars(dir / "bars.bin", std::ios::binary);
  bars.write(reinterpret_cast<const char*>(sym.data()), static_cast<std::streamsize>(sym.size() * 4));
  bars.write(reinterpret_cast<const char*>(date.data()), static_cast<std::streamsize>(date.size() * 4));
  for (const auto& c : cols) bars.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size() * 8));
  std::ofstream days(dir / "days.bin", std::ios::binary);
  days.write(reinterpret_cast<const char*>(p.data.days.data()), static_cast<std::streamsize>(p.data.days.size() * 4));
}

int pandas(const fs::path& dir, const std::string& extra) {
  const fs::path script = fs::path(QX_BENCH_SOURCE_DIR) / "pandas_reference.py";
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + dir.string() + " " + extra;
  std::fflush(stdout);
  return std::system(cmd.c_str());
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Signals and simulation of the prepared universe in this thread; ms. The
// parts and this thread's CPU time are printed too: on a shared machine the
// CPU time is the steadier figure.
double in_memory_run(Prepared& p, Output* out = nullptr, bool verbose = false) {
  auto t = Steady::now();
  const double cpu = thread_cpu_ms();
  Signals sig = compute_signals(p, {}, nullptr);
  const double signals_ms = ms_since(t);
  Output o = simulate(sim_input(p, sig));
  const double ms = ms_since(t);
  if (verbose)
    std::printf("  in memory: %.3f s (signals and matrices %.3f s, simulation %.3f s), thread CPU %.3f s\n", ms / 1000,
                signals_ms / 1000, (ms - signals_ms) / 1000, (thread_cpu_ms() - cpu) / 1000);
  if (out) *out = std::move(o);
  return ms;
}

// Bytes the allocator has handed out and not had back (both its arenas and
// its own mappings).
std::size_t live_heap() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Backtest jobs one after another as the backend runs them (a run row, the
// job through a started job manager that keeps every job's record in memory,
// the run's files and its finish), on the shared market and user databases.
// Returns the live heap each run leaves behind: the growth over `runs` runs
// after `warmup` runs, divided by `runs`. It counts the job record that the
// manager keeps for the life of the process (about 1.3 KiB: its parameters
// and the run's headline figures) and DuckDB's queues of buffers it has
// freed: each freed buffer's handle stays allocated (about 200 bytes) until
// DuckDB sweeps its eight queues, which it does only past 32,768 entries
// each, so over the first thousands of runs these add some 20 KiB a run and
// then level off at some 50 MB. The target is set above that, so that what it
// catches is a run keeping its own data: its loaded bars, signals or result
// tables are tens of KiB even for this small run.
double live_heap_per_run(const std::shared_ptr<db::DuckDB>& duck, const std::shared_ptr<db::SQLite>& sqlite,
                         const fs::path& backtests, const std::vector<std::string>& symbols, int warmup, int runs) {
  auto store = std::make_shared<RunStore>(sqlite, duck, backtests, [] { return std::chrono::system_clock::now(); });
  jobs::JobManagerOptions jo;
  jo.store = jobs::make_sqlite_job_store(sqlite);
  jobs::JobManager manager(std::move(jo));
  manager.start();
  const auto s = settings("2022-01-04", "2024-12-31", Json{{"kind", "list"}, {"symbols", symbols}});
  const Json snapshot{{"mode", "blocks"}, {"definition", parse_json(kStrategy)}, {"code", nullptr}};
  auto one = [&] {
    const std::string id = RunStore::new_run_id();
    store->create(id, std::nullopt, std::nullopt, "single", settings_json(s), std::nullopt, "queued", &snapshot);
    auto fn = [&](jobs::JobContext& ctx) { return run_single(*duck, spec(), s, symbols, run_options(ctx)); };
    const std::string job_id = manager.submit("backtest", job(store, id, fn), Json{{"run_id", id}, {"kind", "single"}});
    store->set_job(id, job_id);
    // A hang guard only: a run here takes milliseconds.
    if (!manager.wait_ended(job_id, std::chrono::minutes(5)) || store->get(id).status != "succeeded")
      throw std::runtime_error("backtest job " + job_id + " did not succeed");
  };
  for (int i = 0; i < warmup; ++i) one();
  const std::size_t before = live_heap();
  for (int i = 0; i < runs; ++i) one();
  const std::size_t after = live_heap();
  return (static_cast<double>(after) - static_cast<double>(before)) / runs;
}

// The pandas reference against our equity curve on a small market.
void reproduce(const fs::path& root) {
  const fs::path dir = root / "small";
  fs::create_directories(dir);
  db::DuckDB duck(dir / "market.duckdb");
  db::migrate_duck(duck, db::shipped_migrations("duck"));
  SyntheticMarket m = write_synthetic_market(duck, {40, days_from_civil(2021, 1, 4), days_from_civil(2023, 12, 29)});
  Prepared p = prepare(duck, spec(), settings("2021-01-04", "2023-12-29", Json{{"kind", "all"}}), m.listed);
  Output out;
  in_memory_run(p, &out);
  export_data(p, dir);
  {
    std::ofstream eq(dir / "ours.txt");
    eq.precision(17);
    for (double e : out.equity) eq << e << '\n';
  }
  std::printf("small market (40 stocks, 3 years, %zu trades): ", out.trades.size());
  pandas(dir, "--compare " + (dir / "ours.txt").string());
}

}  // namespace

int main(int argc, char** argv) {
  int stocks = 5000;
  bool with_pandas = true, with_post = true;
  int runs = 1;
  int heap_runs_full = 500;
  fs::path keep;  // --keep DIR: the market is written once into DIR and reused
  qx::bench::Args args(argc, argv,
                   "usage: qx_backtest_run_bench [stocks] [--no-pandas] [--no-post] [--runs N] [--keep DIR] "
                       "[--heap-runs N]");
  while (auto a = args.next()) {
    if (*a == "--no-pandas") with_pandas = false;
    else if (*a == "--no-post") with_post = false;
    else if (*a == "--runs") runs = static_cast<int>(args.whole_value(*a, 1, 1000));
    else if (*a == "--keep") keep = args.value(*a);
    else if (*a == "--heap-runs") heap_runs_full = static_cast<int>(args.whole_value(*a, 1, 100000));
    // Two stocks at least: the one-symbol run takes the second listed one.
    else if (!a->starts_with("--")) stocks = static_cast<int>(args.whole("the stock count", *a, 2, 20000));
    else args.unknown(*a);
  }
  std::string tmpl = (fs::temp_directory_path() / "qx-backtest-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path data = keep.empty() ? root / "data" : keep;
  const bool reuse = !keep.empty() && fs::exists(data / "market.duckdb");
  fs::create_directories(data);
  fs::remove_all(data / "backtests");
  const std::string start = "2015-01-05", end = "2024-12-31";
  SyntheticMarket market;
  {
    db::DuckDB duck(data / "market.duckdb");
    db::migrate_duck(duck, db::shipped_migrations("duck"));
    auto t = Steady::now();
    if (reuse) {
      for (const auto& row : duck.rows("SELECT symbol FROM securities WHERE type = 'stock' AND NOT delisted "
                                       "ORDER BY symbol"))
        market.listed.push_back(row[0].as_text());
      market.days = duck.rows("SELECT count(*) FROM bars_daily WHERE symbol = 'SH:000300'")[0][0].as_int();
      market.bars = duck.rows("SELECT count(*) FROM bars_daily WHERE symbol <> 'SH:000300'")[0][0].as_int();
    } else {
      market = write_synthetic_market(duck, {stocks, days_from_civil(2015, 1, 5), days_from_civil(2024, 12, 31)});
    }
    std::printf("synthetic market: %zu listed stocks, %lld days, %lld bars, written in %.1f s\n", market.listed.size(),
                static_cast<long long>(market.days), static_cast<long long>(market.bars), ms_since(t) / 1000);

    // One symbol's ten-year run through the runner, then its files.
    const std::string one = market.listed[1];
    const auto one_settings = settings(start, end, Json{{"kind", "list"}, {"symbols", {one}}});
    RunOptions o;
    o.use_pool = false;
    std::vector<double> times;
    RunResult r;
    for (int i = 0; i < 21; ++i) {
      auto t1 = Steady::now();
      r = run_single(duck, spec(), one_settings, {one}, o);
      times.push_back(ms_since(t1));
    }
    std::sort(times.begin(), times.end());
    db::migrate_sqlite(data / "user.sqlite3");
    auto sqlite = std::make_shared<db::SQLite>(data / "user.sqlite3");
    std::shared_ptr<db::DuckDB> shared(&duck, [](db::DuckDB*) {});
    RunStore store(sqlite, shared, data / "backtests", [] { return std::chrono::system_clock::now(); });
    const std::string id = RunStore::new_run_id();
    store.create(id, std::nullopt, std::nullopt, "single", Json::object(), std::nullopt, "running");
    auto t2 = Steady::now();
    store.write(id, r.frames, r.log);
    const double write_ms = ms_since(t2);
    store.remove(id);
    std::printf("one symbol, ten years (run_single, %lld days, %lld trades): p50 %.2f ms, min %.2f ms "
                "(target < 20 ms); files written in %.1f ms; peak memory so far %.0f MB\n",
                static_cast<long long>(r.metrics["days"].get<std::int64_t>()),
                static_cast<long long>(r.metrics["trades"].get<std::int64_t>()), times[times.size() / 2], times[0],
                write_ms, peak_mb());

    {
      const int warmup = qx::bench::sized(50, 2), heap_runs = qx::bench::sized(heap_runs_full, 5);
      const std::vector<std::string> few(market.listed.begin(),
                                         market.listed.begin() + std::min<std::size_t>(market.listed.size(), 20));
      const double per_run = live_heap_per_run(shared, sqlite, data / "backtests", few, warmup, heap_runs);
      std::printf("live heap per backtest job over %d runs after %d (%zu stocks, three years, job records "
                  "and DuckDB's freed-buffer queues included): %.2f KiB per run (target <= 32 KiB)\n",
                  heap_runs, warmup, few.size(), per_run / 1024);
    }

    if (with_pandas) reproduce(root);
    {
      auto t3 = Steady::now();
      Prepared p = prepare(duck, spec(), settings(start, end, Json{{"kind", "all"}}), market.listed);
      const double load_ms = ms_since(t3);
      std::printf("peak memory after loading the universe %.0f MB\n", peak_mb());
      Output out;
      std::vector<double> ours;
      for (int i = 0; i < runs; ++i) ours.push_back(in_memory_run(p, &out, true));
      std::vector<double> sorted = ours;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted[sorted.size() / 2];
      std::printf("whole universe in memory (loaded in %.1f s): signals and simulation median %.3f s, min %.3f s "
                  "over %d runs (target <= 1.30 s, aim 0.25 s), %zu trades, final equity %.2f; peak memory %.0f MB\n",
                  load_ms / 1000, median / 1000, sorted.front() / 1000, runs, out.trades.size(), out.equity.back(),
                  peak_mb());
      const fs::path exported = keep.empty() ? root : keep;
      export_data(p, exported);
      if (!keep.empty()) std::printf("exported bars.bin, symbols.txt, days.bin to %s\n", keep.c_str());
      if (with_pandas) {
        std::printf("pandas reference, same data in memory: ");
        pandas(exported, "--ours-ms " + std::to_string(median));
      }
    }
  }
  if (!with_post) {
    fs::remove_all(root);
    return 0;
  }

  // The real backend: POST to succeeded, pool and all.
  testing::BackendOptions bo;
  bo.executable = QX_BENCH_BACKEND;
  bo.data_dir = data;
  bo.args = {"--no-scheduler"};
  bo.env["QUIBEX_KEYRING"] = "memory";
  bo.env["QUIBEX_UPSTREAM"] = "http://127.0.0.1:9";
  bo.env["QUIBEX_TEST_NOW"] = "2025-01-02T03:00:00Z";
  {
    testing::BackendProcess p(bo);
    Json body{{"mode", "blocks"},
              {"definition", parse_json(kStrategy)},
              {"settings", Json{{"start", start}, {"end", end}, {"universe", Json{{"kind", "all"}}}}}};
    auto t = Steady::now();
    auto a = testing::api_request(p, "POST", "/api/v1/backtests", body.dump(), std::chrono::seconds(60));
    Json answer = parse_json(a.body);
    if (a.status != 200) {
      std::printf("!! POST /backtests answered %d: %s\n", a.status, a.body.c_str());
      return 1;
    }
    const std::string id = answer["data"]["run_id"];
    Json run;
    for (;;) {
      auto g = testing::api_request(p, "GET", "/api/v1/backtests/" + id, "", std::chrono::seconds(60));
      run = parse_json(g.body)["data"];
      if (run["status"] != "queued" && run["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double ms = ms_since(t);
    std::uintmax_t bytes = 0;
    for (const auto& f : fs::directory_iterator(data / "backtests" / id)) bytes += f.file_size();
    std::printf("POST /backtests to %s over %zu stocks x %lld days: %.2f s (target < 10 s), %lld trades, "
                "files %.1f MB\n",
                run["status"].get<std::string>().c_str(), market.listed.size(), static_cast<long long>(market.days),
                ms / 1000, static_cast<long long>(run["metrics"].value("trades", 0)),
                static_cast<double>(bytes) / 1e6);
    p.write_stdin("shutdown\n");
    p.wait_exit(std::chrono::seconds(30));
  }
  fs::remove_all(root);
  return 0;
}
