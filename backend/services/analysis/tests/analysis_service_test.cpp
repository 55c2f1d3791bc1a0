// The analysis service over a bar source that serves hand-built frames: type,
// period and params checks, the result cache (key, hits, eviction, nothing
// stored on failure), the meta, weekly series and the gauge.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "core/base/errors.h"
#include "services/analysis/analysis_service.h"
#include "tests/analysis_testing.h"

namespace qx::analysis {
namespace {

using namespace qx::analysis::testing;

// A table in the bar service's column layout from owned bars.
std::shared_ptr<const Table> table_of(const OwnedBars& b) {
  std::vector<Column> cols;
  cols.push_back(Column::of_i64("ts", b.ts));
  cols.push_back(Column::of_f64("open", b.open));
  cols.push_back(Column::of_f64("high", b.high));
  cols.push_back(Column::of_f64("low", b.low));
  cols.push_back(Column::of_f64("close", b.close));
  cols.push_back(Column::of_f64("volume", b.volume));
  return std::make_shared<const Table>(std::move(cols));
}

struct FakeBars : BarSource {
  std::map<std::string, OwnedBars> daily;  // by symbol
  std::map<std::string, int> precision;
  std::string served_adjust;  // empty: the one asked for
  std::vector<std::string> notes;
  mutable std::atomic<int> calls{0};
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;

  BarSeries series(const std::string& symbol, std::string_view period, std::string_view adjust,
                   std::optional<SysTime>) const override {
    ++calls;
    {
      std::lock_guard lk(mu);
      asked.push_back(std::string(period) + " " + std::string(adjust));
    }
    auto it = daily.find(symbol);
    if (it == daily.end()) throw symbol_not_found(symbol);
    BarSeries s;
    s.symbol = symbol;
    s.period = std::string(period);
    s.adjust = served_adjust.empty() ? std::string(adjust) : served_adjust;
    s.source = "db";
    s.notes = notes;
    s.price_precision = precision.contains(symbol) ? precision.at(symbol) : 2;
    if (period == "1w") {
      // One bar per 5 daily bars, stamped with the first day of the group.
      OwnedBars w;
      const OwnedBars& d = it->second;
      for (std::size_t i = 0; i < d.close.size(); i += 5) {
        std::size_t last = std::min(i + 4, d.close.size() - 1);
        w.ts.push_back(d.ts[i]);
        w.open.push_back(d.open[i]);
        w.close.push_back(d.close[last]);
        w.high.push_back(d.high[i]);
        w.low.push_back(d.low[i]);
        w.volume.push_back(d.volume[i]);
      }
      s.df = table_of(w);
    } else {
      s.df = table_of(it->second);
    }
    return s;
  }
};

std::vector<double> wave(std::size_t n, double base, double amp) {
  std::vector<double> c;
  for (std::size_t i = 0; i < n; ++i) c.push_back(base + amp * std::sin(static_cast<double>(i) / 7.0));
  return c;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QxError& e) {
    return std::to_string(e.http_status()) + " " + e.code() + " " + e.message() + " " + e.detail_value().dump();
  }
  return "no error";
}

TEST(AnalysisService, RefusalsBeforeAnyWork) {
  FakeBars bars;
  bars.daily["A"] = bars_of(wave(100, 10, 1));
  ResultCache cache;
  auto run = [&](std::string_view type, std::string_view period, std::optional<std::string_view> params) {
    return error_of([&] { run_analysis(bars, cache, type, "A", period, "qfq", params); });
  };
  EXPECT_EQ(run("foo", "1d", {}), R"(400 BAD_REQUEST 未知的分析类型 {"type":"foo"})");
  // A known type without an analyzer (yet) answers with its phase.
  for (const auto& e : PHASE_OF) {
    if (ANALYZERS().find(e.type)) continue;
    EXPECT_EQ(run(schema::text_of(e.type), "1d", {}),
              "501 NOT_IMPLEMENTED 该功能将在第 " + std::to_string(e.phase) + " 期实现 {\"phase\":" +
                  std::to_string(e.phase) + "}");
  }
  EXPECT_EQ(run("ma", "60m", {}), R"(400 UNSUPPORTED_PERIOD 不支持的周期：60m {"period":"60m"})");
  EXPECT_EQ(run("ma", "1d", "[1]"), R"(400 BAD_REQUEST params 必须是 JSON 对象 {"params":"[1]"})");
  EXPECT_EQ(run("ma", "1d", "{"), R"(400 BAD_REQUEST params 不是合法的 JSON {"params":"{"})");
  EXPECT_EQ(run("ma", "1d", std::string(5000, ' ')), R"(400 BAD_REQUEST 分析参数取值无效 {"params":["params"]})");
  EXPECT_EQ(bars.calls, 0) << "refused before the bars are fetched";
  EXPECT_EQ(run("ma", "1d", R"({"x":1,"a":2})"), R"(400 BAD_REQUEST 未知的分析参数 {"params":["a","x"]})");
  EXPECT_EQ(run("boll", "1d", R"({"n": 0})"), R"(400 BAD_REQUEST 分析参数取值无效 {"params":["n"]})");
  EXPECT_EQ(run("vpvr", "1d", R"({"bins": 1e9})"), R"(400 BAD_REQUEST 分析参数取值无效 {"params":["bins"]})");
  EXPECT_EQ(run("ma", "1d", R"({"periods": [5,10,20,30,60,120,250]})"),
            R"(400 BAD_REQUEST 分析参数取值无效 {"params":["periods"]})");
  EXPECT_EQ(cache.size(), 0u) << "failures store nothing";
  EXPECT_EQ(error_of([&] { run_analysis(bars, cache, "ma", "NOPE"); }).substr(0, 20), "404 SYMBOL_NOT_FOUND");
  EXPECT_EQ(error_of([&] { run_rating(bars, "A", "5m"); }), R"(400 UNSUPPORTED_PERIOD 不支持的周期：5m {"period":"5m"})");
}

TEST(AnalysisService, CacheKeyHitsAndMeta) {
  FakeBars bars;
  bars.daily["A"] = bars_of(wave(100, 10, 1));
  bars.notes = {"港股、美股只提供前复权数据", "数据可能不是最新"};
  bars.served_adjust = "qfq";
  ResultCache cache;
  auto first = run_analysis(bars, cache, "ma", "A", "1d", "hfq", R"({"lookback":120})");
  EXPECT_EQ(first.meta.delay, Delay::eod);
  EXPECT_EQ(first.meta.parts.value().items.at(0).second.source, "db");
  EXPECT_EQ(first.meta.parts.value().items.at(0).second.delay, Delay::eod);
  EXPECT_EQ(first.meta.note, "港股、美股只提供前复权数据；数据可能不是最新");
  ASSERT_TRUE(first.meta.parts.has_value());
  ASSERT_EQ(first.meta.parts->items.size(), 1u);
  EXPECT_EQ(first.meta.parts->items[0].first, "bars");
  EXPECT_EQ(first.data->symbol, "A");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // Same object, other spacing: one entry, the first record and computed_at.
  auto again = run_analysis(bars, cache, "ma", "A", "1d", "hfq", R"({ "lookback" : 120 })");
  EXPECT_EQ(again.data, first.data);
  EXPECT_EQ(again.data->computed_at, first.data->computed_at);
  EXPECT_EQ(cache.size(), 1u);
  // The key holds the adjustment the series used: asking "none" while the
  // source serves "qfq" hits the same entry.
  auto other_ask = run_analysis(bars, cache, "ma", "A", "1d", "none", R"({"lookback":120})");
  EXPECT_EQ(other_ask.data, first.data);
  // Defaults written out are other params: a new entry, stamped with the
  // caller's clock rather than the wall clock.
  const SysTime then = from_micros(1'719'802'800'000'000);  // 2024-07-01 03:00 UTC
  auto stamped = run_analysis(bars, cache, "ma", "A", "1d", "hfq", R"({"lookback":250})", then);
  EXPECT_EQ(stamped.data->computed_at.instant, then);
  EXPECT_EQ(cache.size(), 2u);
  // A changed last close is a new key.
  bars.daily["A"].close.back() += 0.01;
  auto moved = run_analysis(bars, cache, "ma", "A", "1d", "hfq", R"({"lookback":120})");
  EXPECT_NE(moved.data, first.data);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ResultCache, LeastRecentlyUsedEviction) {
  ResultCache cache(3);
  auto rec = [] { return std::make_shared<const schemas::AnalysisResult>(); };
  auto a = rec();
  cache.put("a", a);
  cache.put("b", rec());
  cache.put("c", rec());
  EXPECT_EQ(cache.get("a"), a);  // a is now the most recent
  cache.put("d", rec());         // evicts b
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_NE(cache.get("a"), nullptr);
  EXPECT_NE(cache.get("c"), nullptr);
  EXPECT_EQ(cache.size(), 3u);
  auto a2 = rec();
  cache.put("a", a2);  // replaces in place
  EXPECT_EQ(cache.get("a"), a2);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(AnalysisService, WeeklySeriesFetchDailyOnAMiss) {
  FakeBars bars;
  bars.daily["A"] = bars_of(wave(600, 10, 1));
  ResultCache cache;
  auto r = run_analysis(bars, cache, "boll", "A", "1w", "qfq");
  EXPECT_EQ(r.data->period, Period::w1);
  EXPECT_EQ(bars.asked, (std::vector<std::string>{"1w qfq", "1d qfq"}));
  run_analysis(bars, cache, "boll", "A", "1w", "qfq");
  EXPECT_EQ(bars.calls, 3) << "a hit fetches the weekly series only";
  ASSERT_TRUE(r.data->card.history.has_value());
}

TEST(AnalysisService, ShortSeriesAndConcurrentPrecisions) {
  FakeBars bars;
  bars.daily["SHORT"] = bars_of(std::vector<double>(45, 10));
  ResultCache cache;
  auto s = run_analysis(bars, cache, "ma", "SHORT");
  EXPECT_EQ(s.data->bias, Bias::neutral);
  EXPECT_EQ(s.data->card.reading, (std::vector<std::string>{"数据不足：这项分析至少需要 60 根 K 线"}));

  // Two securities with 2 and 3 decimals, analysed on several threads at once.
  std::vector<double> c = wave(80, 10.12345, 0.5);
  bars.daily["P2"] = bars_of(c);
  bars.daily["P3"] = bars_of(c);
  bars.precision["P2"] = 2;
  bars.precision["P3"] = 3;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string sym = t % 2 ? "P3" : "P2";
      const int prec = t % 2 ? 3 : 2;
      for (int k = 0; k < 30; ++k) {
        ResultCache own;  // no sharing: every round computes
        auto r = run_analysis(bars, own, "vpvr", sym);
        for (const auto& d : r.data->drawings) {
          for (const auto& p : d.points) {
            const double scaled = p.value * std::pow(10.0, prec);
            if (std::fabs(scaled - std::nearbyint(scaled)) > 1e-6) ++bad;
          }
        }
        const double poc = r.data->drawings.at(1).points.at(0).value;
        if (prec == 3 && std::fabs(poc * 100 - std::nearbyint(poc * 100)) < 1e-9) ++bad;  // 3 decimals expected
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

TEST(AnalysisService, Rating) {
  FakeBars bars;
  bars.daily["A29"] = bars_of(wave(29, 10, 1));
  bars.daily["A30"] = bars_of(wave(30, 10, 1));
  bars.notes = {"提示"};
  auto short_r = run_rating(bars, "A29", "1d");
  EXPECT_EQ(short_r.data.score, 0);
  EXPECT_EQ(short_r.data.level, schemas::RatingLevel::neutral);
  EXPECT_TRUE(short_r.data.ma.items.empty());
  EXPECT_EQ(short_r.meta.note, "提示；数据不足");
  EXPECT_EQ(bars.asked.back(), "1d qfq") << "always forward-adjusted";
  auto ok = run_rating(bars, "A30", "60m");
  EXPECT_EQ(ok.data.period, Period::m60);
  EXPECT_EQ(ok.meta.note, "提示");
  std::vector<std::string> ids;
  for (const auto& i : ok.data.ma.items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"MA5", "MA10", "MA20", "MA30", "EMA10", "EMA20"}));
}

}  // namespace
}  // namespace qx::analysis
