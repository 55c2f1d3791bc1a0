// The chart's hot paths, timed over a real market database holding 1M daily
// bars (200 symbols x 5,000 days):
//   - one symbol's daily series: cold (first read) and warm (unchanged
//     symbol, answered from the warm cache without a database query);
//   - a chart page (500 of 5,000 bars with MA, MACD and KDJ) as the route
//     answers it, warm, including the JSON text of the answer;
//   - a live day update over 5,000 bars with MA, MACD and VOL;
// and, when wrk is on the PATH, GET /chart/bars against the real backend on
// loopback (2 threads, 8 connections, 5 s), plain and with gzip asked for.
// Prints one line per figure with its target.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/smoke.h"
#include "core/app/envelope.h"
#include "core/app/runtime.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/testing/backend_process.h"
#include "data/store/bars_repo.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "services/analysis/bar_service.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDays = 5000;
// 5 symbols and one-second wrk runs at the smallest size (bench/common/smoke.h).
const int kSymbols = qx::bench::sized(200, 5);
const std::string kWrkSeconds = qx::bench::sized<std::string>("5s", "1s");
constexpr const char* kSpec = "MA(5,10,20,60);MACD(12,26,9);KDJ(9,3,3)";
const std::int32_t kLast = *parse_iso_date("2026-10-16");  // a Friday
const SysTime kSaturday = *parse_iso_time("2026-10-17T02:00:00Z");
const SysTime kPostClose = *parse_iso_time("2026-10-16T07:10:00Z");  // 15:10 China time

std::string sym(int i) { return "SH:" + std::to_string(600000 + i); }

struct Stats {
  double p50, p99;
};

Stats time_it(int n, const std::function<void(int)>& fn) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void report(const char* name, Stats s, const char* target) {
  std::printf("%-28s p50 %8.3f ms  p99 %8.3f ms   (target %s)\n", name, s.p50, s.p99, target);
  std::fflush(stdout);
}

// A random walk of closes per symbol, 5,000 consecutive days ending kLast.
Table bars_table(int symbols) {
  Column s("symbol", ColType::Text), d("date", ColType::Date), src("source", ColType::Text);
  std::vector<double> o, h, l, c, v, a, t;
  std::uint64_t x = 88172645463325252ULL;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x % 10'000) / 10'000.0;
  };
  for (int k = 0; k < symbols; ++k) {
    double p = 10 + k;
    for (int i = 0; i < kDays; ++i) {
      s.push_text(sym(k));
      d.push_int(kLast - (kDays - 1) + i);
      src.push_text("bench");
      const double np = std::max(1.0, p * (1 + (rnd() - 0.5) * 0.04));
      o.push_back(p);
      c.push_back(np);
      h.push_back(std::max(p, np) * 1.01);
      l.push_back(std::min(p, np) * 0.99);
      v.push_back(1e6 + rnd() * 1e6);
      a.push_back(np * 1e6);
      t.push_back(rnd() * 3);
      p = np;
    }
  }
  return Table({s, d, Column::of_f64("open", o), Column::of_f64("high", h), Column::of_f64("low", l),
                Column::of_f64("close", c), Column::of_f64("volume", v), Column::of_f64("amount", a),
                Column::of_f64("turnover_pct", t), src});
}

void in_process(const fs::path& dir) {
  auto rt = std::make_shared<Runtime>();
  rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
  db::migrate_duck(*rt->duck);
  build_repositories(*rt);
  {
    std::vector<std::string> symbols, markets, types, names;
    for (int k = 0; k < kSymbols; ++k) {
      symbols.push_back(sym(k));
      markets.push_back("cn");
      types.push_back("stock");
      names.push_back("股票" + std::to_string(k));
    }
    rt->securities->upsert(Table({Column::of_text("symbol", symbols), Column::of_text("market", markets),
                                  Column::of_text("type", types), Column::of_text("name", names)}),
                           {"symbol", "market", "type", "name"});
    for (int k = 0; k < kSymbols; ++k) rt->sync_state->mark_success("cn_backfill", sym(k));
    // A few ex-dates per symbol, so the series pays for its adjustment.
    Column ex("ex_date", ColType::Date);
    for (int y = 0; y < 12; ++y) ex.push_int(kLast - kDays + 200 + y * 400);
    std::vector<double> f;
    for (int y = 0; y < 12; ++y) f.push_back(1.0 + 0.05 * y);
    for (int k = 0; k < kSymbols; ++k) rt->bars_repo->replace_factors(sym(k), Table({ex, Column::of_f64("hfq_factor", f)}));
    auto t = Clock::now();
    rt->bars_repo->upsert_daily_many(bars_table(kSymbols));
    std::printf("(setup: %d rows written in %.1f s)\n", kSymbols * kDays,
                std::chrono::duration<double>(Clock::now() - t).count());
  }
  BarService bars(*rt);

  // Cold: each symbol's first series (security row, backfill state, bars and
  // factors read from the database).
  report("daily series, cold",
         time_it(std::min(50, kSymbols / 2), [&](int i) { bars.series(sym(kSymbols / 2 + i), "1d", "qfq", kSaturday); }),
         "reported only");
  bars.series(sym(0), "1d", "qfq", kSaturday);
  report("daily series, warm", time_it(2000, [&](int) { bars.series(sym(0), "1d", "qfq", kSaturday); }), "< 1 ms");

  bars.get_bars(sym(0), "1d", "qfq", std::nullopt, 500, kSpec, kSaturday);
  const std::uint64_t computed = bars.indicator_computations();
  report("chart page 500/5000, warm", time_it(2000, [&](int) {
           BarsPage page = bars.get_bars(sym(0), "1d", "qfq", std::nullopt, 500, kSpec, kSaturday);
           Envelope<std::shared_ptr<const schemas::BarsData>> e;
           e.data = std::move(page.data);
           e.meta = meta_of(page.meta);
           volatile std::size_t n = schema::to_json_text(e).size();
           (void)n;
         }),
         "p50 < 1 ms, p99 < 3 ms");
  if (bars.indicator_computations() != computed) std::printf("!! the warm pages recomputed the indicators\n");

  BarSub sub{"bench", sym(1), "1d", "qfq", "MA(5,10,20,60);MACD(12,26,9);VOL(5,10)", {}};
  LiveQuote q;
  q.price = 20;
  q.volume = 1e6;
  bars.live_update(sub, q, kPostClose);
  report("live_update 5000 bars", time_it(2000, [&](int i) {
           q.price = 20 + (i % 7) * 0.01;
           bars.live_update(sub, q, kPostClose);
         }),
         "< 0.3 ms");
}

std::string find_wrk() {
  for (const char* d : {"/usr/bin/wrk", "/usr/local/bin/wrk"}) {
    if (::access(d, X_OK) == 0) return d;
  }
  return {};
}

void over_http(const fs::path& dir) {
  const std::string wrk = find_wrk();
  if (wrk.empty()) {
    std::printf("wrk not installed: GET /chart/bars requests per second not measured\n");
    return;
  }
  nlohmann::json seed;
  seed["securities"] = {{{"symbol", "SH:600519"}, {"market", "cn"}, {"code", "600519"}, {"exchange", "SH"},
                         {"type", "stock"}, {"name", "贵州茅台"}, {"bar_adjust", "raw"}}};
  seed["sync_state"] = {{{"task", "cn_backfill"}, {"scope", "SH:600519"}, {"last_success_at", "2026-10-16T08:00:00Z"}}};
  const Table t = bars_table(1);
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t i = 0; i < t.rows(); ++i) {
    rows.push_back({{"symbol", "SH:600519"}, {"date", iso_date(static_cast<std::int32_t>(*t.col("date").integer(i)))},
                    {"open", t.col("open").number(i)}, {"high", t.col("high").number(i)},
                    {"low", t.col("low").number(i)}, {"close", t.col("close").number(i)},
                    {"volume", t.col("volume").number(i)}, {"amount", t.col("amount").number(i)},
                    {"source", "bench"}});
  }
  seed["bars_daily"] = rows;
  const fs::path data = dir / "http-data";
  {
    std::ofstream(dir / "seed.json") << seed.dump();
  }
  const std::string cmd = std::string(QX_BENCH_DEV_SEED) + " --data-dir " + data.string() + " " +
                          (dir / "seed.json").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("!! seeding the backend's data folder failed\n");
    return;
  }
  testing::BackendOptions o;
  o.executable = QX_BENCH_BACKEND;
  o.data_dir = data;
  o.args = {"--no-scheduler"};
  o.env["QUIBEX_KEYRING"] = "memory";
  o.env["QUIBEX_UPSTREAM"] = "http://127.0.0.1:9";  // nothing outside is asked; a stray request fails fast
  o.env["QUIBEX_TEST_NOW"] = "2026-10-17T02:00:00Z";
  testing::BackendProcess p(o);
  const std::string url = p.base_url() + "/api/v1/chart/bars?symbol=SH:600519&limit=500&ind=" +
                          "MA(5,10,20,60);MACD(12,26,9);KDJ(9,3,3)";
  const std::string run =
      wrk + " -t2 -c8 -d" + kWrkSeconds + " --latency -H 'X-Quibex-Token: " + p.token() + "' '" + url + "'";
  std::printf("GET /chart/bars over loopback with wrk (target >= 3000 req/s on 2 cores):\n");
  std::fflush(stdout);
  // One request first, so wrk measures the warm path.
  std::system((wrk + " -t1 -c1 -d1s -H 'X-Quibex-Token: " + p.token() + "' '" + url + "' >/dev/null 2>&1").c_str());
  std::system(run.c_str());
  // The same with gzip, as the web view asks: the compressed body is memoised
  // for a byte-identical answer.
  const std::string gz = " -H 'Accept-Encoding: gzip'";
  std::printf("GET /chart/bars with Accept-Encoding: gzip (target >= 3000 req/s on 2 cores):\n");
  std::fflush(stdout);
  std::system((wrk + " -t1 -c1 -d1s" + gz + " -H 'X-Quibex-Token: " + p.token() + "' '" + url + "' >/dev/null 2>&1")
                  .c_str());
  std::system((wrk + " -t2 -c8 -d" + kWrkSeconds + " --latency" + gz + " -H 'X-Quibex-Token: " + p.token() + "' '" +
               url + "'")
                  .c_str());
  p.write_stdin("shutdown\n");
  p.wait_exit(std::chrono::seconds(30));
}

}  // namespace
}  // namespace qx

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "qx-chart-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  qx::in_process(dir);
  qx::over_http(dir);
  fs::remove_all(dir);
  return 0;
}
