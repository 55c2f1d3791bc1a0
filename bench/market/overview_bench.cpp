// Market overview benchmarks over 5,500 A-shares and 500 stored days each.
// The spot table and the limit pools come from in-memory stub sources through
// the real router (so its cache serves repeats, as in the backend).
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"
#include "../common/smoke.h"

#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "services/market/breadth.h"
#include "services/market/heatmap.h"
#include "services/market/history.h"
#include "services/market/sentiment.h"
#include "services/market/tests/stub_sources.h"

namespace qx::market {
namespace {

constexpr int kStocks = 5500;
// 30 stored days at the smallest size (bench/common/smoke.h).
const int kDays = qx::bench::sized(500, 30);

struct World {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::map<std::string, Table> answers;
  bool spot_down = false;
  std::int32_t last = 0;
  std::vector<std::string> symbols;

  World() {
    set_calendar(nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-overview-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
    rt->router = market_test::stub_router(
        {"cn.spot", "cn.zt_pool", "cn.dt_pool", "cn.zb_pool", "cn.fund_flow_rank"},
        [this](const std::string& cap, const Json&) -> RawAnswer {
          if (cap == "cn.spot" && spot_down) throw std::runtime_error("down");
          return answers.at(cap);
        });

    std::vector<std::string> market, type, board, sw, swn;
    for (int i = 0; i < kStocks; ++i) {
      symbols.push_back((i % 2 ? "SZ:" : "SH:") + std::to_string(600000 + i));
      market.push_back("cn");
      type.push_back("stock");
      board.push_back(i % 5 == 0 ? "gem" : "main");
      sw.push_back("80" + std::to_string(i % 31));
      swn.push_back("行业" + std::to_string(i % 31));
    }
    rt->securities->upsert(Table({Column::of_text("symbol", symbols), Column::of_text("market", market),
                                  Column::of_text("type", type), Column::of_text("name", symbols),
                                  Column::of_text("board", board), Column::of_text("sw_l1_code", sw),
                                  Column::of_text("sw_l1_name", swn)}),
                           {"symbol", "market", "type", "name", "board", "sw_l1_code", "sw_l1_name"});
    last = prev_trading_day("cn", days_from_civil(2026, 10, 15), 1);
    std::vector<std::int32_t> dates;
    for (int d = kDays - 1; d >= 0; --d) dates.push_back(prev_trading_day("cn", last, d));
    Table bars = data::empty_table({"symbol", "date", "open", "high", "low", "close", "volume", "amount"});
    bars.set(Column("source", ColType::Text));
    for (int i = 0; i < kStocks; ++i) {
      double c = 10 + i % 50;
      for (std::int32_t d : dates) {
        c *= 1 + ((i * 7 + d) % 21 - 10) / 1000.0;
        bars.col("symbol").push_text(symbols[i]);
        bars.col("date").push_int(d);
        for (const char* k : {"open", "high", "low", "close"}) bars.col(k).push(c);
        bars.col("volume").push(1e5);
        bars.col("amount").push(1e6);
        bars.col("source").push_text("bench");
      }
    }
    rt->bars_repo->upsert_daily_many(bars);

    Table spot = data::empty_table({"symbol", "name", "price", "prev_close", "change_pct", "volume", "amount",
                                    "turnover_pct", "total_mv", "pe_dynamic"});
    for (int i = 0; i < kStocks; ++i) {
      double chg = (i % 23) - 11;
      spot.col("symbol").push_text(symbols[i]);
      spot.col("name").push_text(symbols[i]);
      spot.col("prev_close").push(10.0);
      spot.col("price").push(10.0 * (1 + chg / 100));
      spot.col("change_pct").push(chg);
      spot.col("volume").push(i % 100 ? 1e5 : 0.0);
      spot.col("amount").push(1e6);
      spot.col("turnover_pct").push(1.0);
      spot.col("total_mv").push(1e9 + i);
      spot.col("pe_dynamic").push(15.0);
    }
    answers["cn.spot"] = spot;
    Table pool;
    pool.set(Column::of_text("symbol", std::vector<std::string>(60, "x")));
    pool.set(Column::of_text("name", std::vector<std::string>(60, "x")));
    pool.set(Column::of_f64("change_pct", std::vector<double>(60, 10.0)));
    for (const char* p : {"cn.zt_pool", "cn.dt_pool", "cn.zb_pool"}) answers[p] = pool;
  }
  ~World() {
    rt->router->shutdown();
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_BreadthCachedSpot(benchmark::State& st) {
  World& w = world();
  FetchResult spot = w.rt->router->fetch("cn.spot");
  for (auto _ : st) benchmark::DoNotOptimize(compute_cn_breadth(*w.rt, &spot));
}
BENCHMARK(BM_BreadthCachedSpot)->Unit(benchmark::kMillisecond);

void BM_BreadthStoredFallback(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(stored_cn_spot(*w.rt));
}
BENCHMARK(BM_BreadthStoredFallback)->Unit(benchmark::kMillisecond);

void heat(benchmark::State& st, const char* period, const char* metric) {
  World& w = world();
  SysTime at = from_micros((static_cast<std::int64_t>(w.last + 1) * 86400 + 2 * 3600) * 1'000'000LL);
  w.rt->router->fetch("cn.spot");  // the fetch itself is not measured
  for (auto _ : st) {
    heatmap_cache().clear();
    benchmark::DoNotOptimize(build_heatmap(*w.rt, "cn", "all", period, metric, "sw_l1", at));
  }
}
void BM_HeatmapAllCold1d(benchmark::State& st) { heat(st, "1d", "change"); }
void BM_HeatmapAllCold5d(benchmark::State& st) { heat(st, "5d", "change"); }
void BM_HeatmapAllCached(benchmark::State& st) {
  World& w = world();
  build_heatmap(*w.rt, "cn", "all", "1d", "change");
  for (auto _ : st) benchmark::DoNotOptimize(build_heatmap(*w.rt, "cn", "all", "1d", "change"));
}
BENCHMARK(BM_HeatmapAllCold1d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeatmapAllCold5d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeatmapAllCached)->Unit(benchmark::kMicrosecond);

void BM_BackfillCn(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    w.rt->duck->execute("DELETE FROM market_breadth_daily");
    benchmark::DoNotOptimize(backfill_cn(*w.rt, kDays));
  }
}
BENCHMARK(BM_BackfillCn)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Recompute500(benchmark::State& st) {
  World& w = world();
  if (load_rows(*w.rt, "cn").empty()) backfill_cn(*w.rt, kDays);
  for (auto _ : st) benchmark::DoNotOptimize(recompute(*w.rt, "cn"));
}
BENCHMARK(BM_Recompute500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::market

QX_BENCHMARK_MAIN()
