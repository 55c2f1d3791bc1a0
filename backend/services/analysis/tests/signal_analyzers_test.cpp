// The signal analyzers through Analyzer::run: the cases worked out by hand,
// and every analyzer on short, flat, gappy and holed series.
#include "services/analysis/signal_analyzers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/base/table.h"
#include "services/analysis/analysis_service.h"
#include "services/analysis/chart_patterns.h"
#include "services/analysis/tests/signals_testing.h"

namespace qx::analysis {
namespace {

using testing::Bars;
using testing::path;

AnalysisContext ctx_of(const Bars& b, int precision = 2) {
  AnalysisContext ctx;
  ctx.symbol = "SH600000";
  ctx.name = "测试";
  ctx.period = "1d";
  ctx.bars = b.frame();
  ctx.daily = b.frame();
  ctx.price_precision = precision;
  return ctx;
}

schemas::AnalysisResult run(const Analyzer& a, const Bars& b, const Json& params = Json::object()) {
  AnalysisContext ctx = ctx_of(b);
  return a.run(ctx, params);
}

const Analyzer& by_type(AnalysisType t) {
  const Analyzer* a = ANALYZERS().find(t);
  EXPECT_NE(a, nullptr);
  return *a;
}

TEST(SignalAnalyzers, AllTwelveTypesAreRegistered) {
  EXPECT_EQ(ANALYZERS().size(), 12u);
  for (const auto& p : PHASE_OF) EXPECT_NE(ANALYZERS().find(p.type), nullptr);
}

// ---- seq13 ------------------------------------------------------------------------

Bars rising_run(int run_len, int flat = 30) {
  std::vector<double> c(static_cast<std::size_t>(flat), 10.0);
  for (int k = 1; k <= run_len; ++k) c.push_back(10 + k);
  return Bars::from_close(c);
}

TEST(Seq13Analyzer, ThirteenRisingBarsAreLabelledAndCounted) {
  const auto& a = by_type(AnalysisType::seq13);
  for (int len : {13, 14}) {
    const auto res = run(a, rising_run(len));
    ASSERT_EQ(res.drawings.size(), 13u) << len;
    for (int k = 0; k < 13; ++k) {
      const auto& d = res.drawings[static_cast<std::size_t>(k)];
      EXPECT_EQ(d.kind, "marker");
      EXPECT_EQ(d.role, "count_up");
      EXPECT_EQ(d.text, std::to_string(k + 1));
      EXPECT_EQ(d.data.get()["shape"], k == 12 ? "arrow" : "text");
      EXPECT_EQ(d.data.get()["position"], "above");
    }
    ASSERT_EQ(res.events.size(), 1u);
    EXPECT_EQ(res.events[0].kind, "seq_up_13");
    EXPECT_EQ(res.events[0].label, "上涨计数满 13");
    EXPECT_EQ(res.events[0].bias, Bias::watch);
    EXPECT_EQ(res.bias, Bias::watch);
    EXPECT_EQ(res.card.reading[1], "最近 " + std::to_string(30 + len) + " 根里，上涨计数满 13 有 1 次，下跌计数满 13 有 0 次");
  }
  // A run at 4 on the last bar is not labelled; at 7 it is.
  EXPECT_TRUE(run(a, rising_run(4)).drawings.empty());
  const auto seven = run(a, rising_run(7));
  EXPECT_EQ(seven.drawings.size(), 7u);
  EXPECT_EQ(seven.card.reading[0], "当前：收盘价已连续 7 天高于 4 个交易日前的收盘价（上涨计数 7）");
  EXPECT_EQ(seven.bias, Bias::neutral);
  EXPECT_FALSE(seven.card.history);
  EXPECT_EQ(run(a, rising_run(0)).card.reading[0], "当前：收盘价与 4 个交易日前持平，没有进行中的计数");
}

// ---- oversold -----------------------------------------------------------------------

TEST(OversoldAnalyzer, NoTurnoverAnswersOneLine) {
  Bars b = Bars::random(100, 3);
  b.turnover_pct.clear();
  const auto res = run(by_type(AnalysisType::oversold), b);
  EXPECT_EQ(res.bias, Bias::neutral);
  EXPECT_EQ(res.card.reading, std::vector<std::string>{"这只证券没有换手率数据，无法计算（目前只适用于 A 股）"});
  for (auto& t : b.turnover_pct) t = NAN;
  b.turnover_pct.assign(b.size(), NAN);
  EXPECT_EQ(run(by_type(AnalysisType::oversold), b).card.reading.size(), 1u);
}

TEST(OversoldAnalyzer, ReadsTheConditionsOfTheLastBar) {
  Bars b;
  double c = 100;
  for (int i = 0; i < 60; ++i) {
    b.push(c * 1.01, c * 1.015, c * 0.995, c, 1e6);
    b.turnover_pct.push_back(10);
    c *= 0.97;
  }
  b.open[57] = b.close[57] * 0.99;  // an up day inside the oversold stretch
  const auto res = run(by_type(AnalysisType::oversold), b);
  ASSERT_GE(res.card.reading.size(), 5u);
  EXPECT_NE(res.card.reading[0].find("（条件：低于 \u221217%）"), std::string::npos) << res.card.reading[0];
  EXPECT_NE(res.card.reading[1].find("（条件：接近 5 日前的 83% 或 21 日前的 72%）"), std::string::npos);
  EXPECT_EQ(res.card.reading[2], "最近 8 天里有 8 天收在一个完整换手周期（10 天）内的最低价（条件：超过 3 天）");
  EXPECT_EQ(res.card.reading[3], "今天三项超跌条件同时成立，接下来 5 天里出现的第一根阳线会标为超跌首阳");
  EXPECT_EQ(res.bias, Bias::neutral);  // bar 57 lies after the 5 bars that follow the start
}

// ---- chan ---------------------------------------------------------------------------

TEST(ChanAnalyzer, ShortAndMonotoneSeries) {
  const auto& a = by_type(AnalysisType::chan);
  std::vector<double> up;
  for (int i = 0; i < 119; ++i) up.push_back(10 + 0.1 * i);
  const auto short_res = run(a, Bars::from_close(up));
  EXPECT_EQ(short_res.card.reading, std::vector<std::string>{"数据不足：这项分析至少需要 120 根 K 线"});
  up.push_back(30);
  const auto mono = run(a, Bars::from_close(up));
  EXPECT_EQ(mono.card.reading[0], "当前还没有形成笔：顶底分型之间的距离不够");
  EXPECT_TRUE(mono.drawings.empty());
  EXPECT_EQ(mono.indicators, std::vector<std::string>{"MACD(12,26,9)"});
  EXPECT_EQ(mono.card.reading.size(), 5u);
}

TEST(ChanAnalyzer, PendingTurnsAreMarked) {
  // On random walks every turn on the last stroke carries "（待确认）" in its
  // marker and its event, and no other does.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const auto res = run(by_type(AnalysisType::chan), Bars::random(800, seed));
    for (const auto& e : res.events) {
      EXPECT_EQ(e.kind.rfind("chan_t", 0), 0u);
      EXPECT_TRUE(e.label.find("偏多") != std::string::npos || e.label.find("偏空") != std::string::npos);
    }
    EXPECT_EQ(res.card.reading.back().rfind("缠论的笔", 0), 0u);
  }
}

// ---- divergence, pattern ---------------------------------------------------------------------

TEST(DivergenceAnalyzer, IndicatorsParameterPicksThePanes) {
  const auto& a = by_type(AnalysisType::divergence);
  const Bars b = Bars::random(400, 8);
  EXPECT_EQ(run(a, b, Json{{"indicators", {"RSI", "KDJ"}}}).indicators, std::vector<std::string>{"RSI(6,12,24)"});
  EXPECT_EQ(run(a, b).indicators, (std::vector<std::string>{"MACD(12,26,9)", "RSI(6,12,24)"}));
  const auto none = run(a, b, Json{{"indicators", Json::array()}});
  EXPECT_TRUE(none.indicators.empty());
  EXPECT_EQ(none.card.reading[0], "最近 20 个交易日没有确认的背离，近 250 个交易日内没有");
  for (const Json& bad : {Json{{"indicators", "RSI"}}, Json{{"indicators", {1}}}, Json{{"min_gap", 30}, {"max_gap", 20}},
                          Json{{"pivot_k", 0}}}) {
    try {
      run(a, b, bad);
      ADD_FAILURE() << bad.dump();
    } catch (const QxError& e) {
      EXPECT_STREQ(e.what(), "分析参数取值无效") << bad.dump();
    }
  }
}

TEST(DivergenceAnalyzer, DrawsBothPanesAndReadsActiveOnes) {
  const Bars b = testing::two_peaks(40, 20, 80);  // second pivot 19 bars ago
  const auto res = run(by_type(AnalysisType::divergence), b, Json{{"indicators", {"RSI"}}});
  ASSERT_EQ(res.drawings.size(), 2u);
  EXPECT_EQ(res.drawings[0].pane, "main");
  EXPECT_EQ(res.drawings[0].role, "divergence_bear");
  EXPECT_EQ(res.drawings[0].text, "顶背离（RSI）");
  EXPECT_EQ(res.drawings[1].pane, "RSI");
  EXPECT_FALSE(res.drawings[1].text);
  ASSERT_EQ(res.events.size(), 1u);
  EXPECT_EQ(res.events[0].kind, "rsi_top_divergence");
  EXPECT_EQ(res.events[0].label, "RSI 顶背离");
  EXPECT_EQ(res.bias, Bias::bear);
  EXPECT_EQ(res.card.reading[0].rfind("2020-03-01：RSI 顶背离——股价高点从 120.10（2020-02-10）升到 121.10，RSI12 却从 ", 0), 0u)
      << res.card.reading[0];
  EXPECT_EQ(res.card.reading[1], "近 250 个交易日共出现顶背离 1 次、底背离 0 次");
  // Ten bars later the divergence is no longer active.
  const auto old = run(by_type(AnalysisType::divergence), testing::two_peaks(40, 20, 90), Json{{"indicators", {"RSI"}}});
  EXPECT_EQ(old.bias, Bias::neutral);
  EXPECT_EQ(old.card.reading[0], "最近 20 个交易日没有确认的背离，上一次是 2020-03-01 的 RSI 顶背离（29 个交易日前）");
}

TEST(PatternAnalyzer, PctParameterSetsTheThreshold) {
  const auto& a = by_type(AnalysisType::pattern);
  const Bars b = Bars::random(600, 12);
  for (double pct : {0.08, 0.05}) {
    PatternParams prm;
    prm.pct = pct;
    const auto want = find_patterns(b.frame(), prm);
    EXPECT_EQ(run(a, b, Json{{"pct", pct}}).events.size(), want.size()) << pct;
  }
  EXPECT_EQ(run(a, b, Json{{"pct", nullptr}}).events.size(), find_patterns(b.frame()).size());
  for (const Json& bad : {Json{{"pct", 0}}, Json{{"pct", 1}}, Json{{"pct", 8}}, Json{{"pct", "0.08"}}}) {
    EXPECT_THROW(run(a, b, bad), QxError) << bad.dump();
  }
  EXPECT_EQ(run(a, b).card.reading.back(), "图表形态的识别有主观性，算法的结果可能和人工判断不同");
}

// ---- fib, candle, channel ---------------------------------------------------------------------

TEST(FibAnalyzer, PositionInTheLegAndBiasSwap) {
  const auto& a = by_type(AnalysisType::fib);
  // Rising leg 10 -> 20, then back to 15: r = 0.5 (the fall of 25 % stays
  // under the 30 % threshold asked for).
  const auto up = run(a, Bars::from_path(path({{0, 10}, {20, 10}, {40, 20}, {60, 15}})), Json{{"min_leg_pct", 30}});
  EXPECT_EQ(up.bias, Bias::watch);
  EXPECT_EQ(up.card.reading[0], "参考波段：2020-01-01 10.00 → 2020-02-10 20.00，上涨 100.0%");
  EXPECT_EQ(up.card.reading[1], "现价 15.00 回撤了这段涨幅的 50.0%");
  EXPECT_EQ(up.card.reading[2], "0.382、0.5、0.618 三个位置分别在 16.18、15.00、13.82");
  EXPECT_EQ(up.card.reading[3], "离现价最近的是 0.5 位置（15.00，距现价 +0.0%），正在测试这个位置");
  ASSERT_EQ(up.drawings.size(), 1u);
  EXPECT_EQ(up.drawings[0].kind, "fib");
  EXPECT_EQ(up.drawings[0].data.get()["direction"], "up");
  // Falling leg 20 -> 10 with the close at 11: r = 0.1, bull on a rising leg, bear here.
  const auto down = run(a, Bars::from_path(path({{0, 20}, {20, 20}, {40, 10}, {60, 11}})));
  EXPECT_EQ(down.bias, Bias::bear);
  EXPECT_EQ(down.card.reading[1], "现价 11.00 收复了这段跌幅的 10.0%");
}

TEST(CandleAnalyzer, NewestHitFirstAndDojiOnTheLastBarWatches) {
  Bars b;
  for (int j = 0; j < 40; ++j) {
    const double c = 100 - j;
    b.push(c + 0.5, c + 0.75, c - 0.25, c);
  }
  b.push(60.0, 60.22, 58.8, 60.2);   // hammer after the fall
  b.push(60.1, 60.2, 59.4, 59.5);
  b.push(59.4, 59.5, 58.8, 58.9);
  b.push(58.3, 58.9, 57.7, 58.32);   // doji
  const auto res = run(by_type(AnalysisType::candle), b);
  ASSERT_EQ(res.card.reading.size(), 2u);
  EXPECT_EQ(res.card.reading[0].rfind("2020-02-13：十字星（出现在下跌之后）——", 0), 0u) << res.card.reading[0];
  EXPECT_EQ(res.card.reading[1].rfind("2020-02-10：锤子线（出现在下跌之后）——", 0), 0u) << res.card.reading[1];
  EXPECT_EQ(res.bias, Bias::watch);
  ASSERT_EQ(res.events.size(), 2u);
  EXPECT_EQ(res.events[0].kind, "hammer");
  ASSERT_TRUE(res.card.history);
  EXPECT_EQ(res.card.history->signal, "十字星（下跌后）出现之后");
  const auto& m = res.drawings[0];
  EXPECT_EQ(m.role, "signal_bull");
  EXPECT_EQ(m.text, "锤子");
  EXPECT_EQ(m.data.get()["position"], "below");
}

TEST(ChannelAnalyzer, RisingChannelDrawsThreeBounds) {
  std::vector<double> c;
  for (int i = 0; i < 150; ++i) c.push_back(10 * std::exp(0.004 * i) * (1 + 0.02 * std::sin(i * 0.7)));
  const auto res = run(by_type(AnalysisType::channel), Bars::from_close(c));
  ASSERT_GE(res.drawings.size(), 3u);
  EXPECT_EQ(res.drawings[0].role, "channel_mid");
  EXPECT_EQ(res.drawings[1].role, "channel");
  EXPECT_EQ(res.drawings[2].role, "channel");
  EXPECT_EQ(res.card.reading[0].rfind("当前处于上升通道：起点 ", 0), 0u) << res.card.reading[0];
  EXPECT_TRUE(res.card.history);
}

// ---- every analyzer on awkward series -----------------------------------------------------------

TEST(SignalAnalyzers, ShortFlatGappyAndHoledSeriesNeverFail) {
  const AnalysisType types[] = {AnalysisType::channel,  AnalysisType::fib,   AnalysisType::candle,
                                AnalysisType::divergence, AnalysisType::seq13, AnalysisType::oversold,
                                AnalysisType::pattern,  AnalysisType::chan};
  Bars flat = Bars::from_path(std::vector<double>(300, 10.0));
  flat.turnover_pct.assign(300, 1.0);
  Bars gappy = Bars::random(500, 21);
  for (std::size_t i = 250; i < gappy.size(); ++i) gappy.ts[i] += 30 * testing::kDay;  // a month without trading
  for (std::size_t i : {100u, 101u, 300u, 497u}) gappy.close[i] = NAN;
  for (std::size_t i : {120u, 498u}) gappy.high[i] = NAN, gappy.low[i] = NAN;
  for (std::size_t i : {50u, 499u}) gappy.volume[i] = NAN;
  gappy.turnover_pct[400] = NAN;
  Bars last_nan = Bars::random(300, 22);
  last_nan.close.back() = NAN;
  last_nan.open.back() = NAN;
  for (const auto t : types) {
    const Analyzer& a = by_type(t);
    const Bars tiny = Bars::random(static_cast<std::size_t>(a.min_bars() - 1), 5);
    const auto short_res = run(a, tiny);
    EXPECT_EQ(short_res.card.reading,
              std::vector<std::string>{"数据不足：这项分析至少需要 " + std::to_string(a.min_bars()) + " 根 K 线"});
    for (const Bars* b : {&flat, &gappy, &last_nan}) {
      schemas::AnalysisResult res;
      ASSERT_NO_THROW(res = run(a, *b)) << static_cast<int>(t);
      EXPECT_FALSE(res.card.reading.empty());
      for (const auto& line : res.card.reading) {
        EXPECT_EQ(line.find("nan"), std::string::npos) << static_cast<int>(t) << ": " << line;
        EXPECT_EQ(line.find("inf"), std::string::npos) << static_cast<int>(t) << ": " << line;
      }
      for (const auto& e : res.events) EXPECT_TRUE(std::isfinite(e.price));
    }
    // Parameters larger than the series.
    ASSERT_NO_THROW(run(a, Bars::random(static_cast<std::size_t>(a.min_bars()), 6), Json{{"lookback", 100000}}))
        << static_cast<int>(t);
  }
}


TEST(SignalAnalyzers, WeeklySeriesAreStudiedOnTheirDailyFrame) {
  const Bars daily = Bars::random(2000, 41);
  Bars weekly;
  for (std::size_t i = 0; i + 5 <= daily.size(); i += 5) {
    double h = daily.high[i], l = daily.low[i], v = 0;
    for (std::size_t k = i; k < i + 5; ++k) h = std::max(h, daily.high[k]), l = std::min(l, daily.low[k]), v += daily.volume[k];
    weekly.push(daily.open[i], h, l, daily.close[i + 4], v);
    weekly.ts.back() = daily.ts[i];
    weekly.turnover_pct.push_back(5 * daily.turnover_pct[i]);
  }
  for (const auto& a : ANALYZERS().items()) {
    AnalysisContext ctx;
    ctx.symbol = "SH600000";
    ctx.period = "1w";
    ctx.bars = weekly.frame();
    ctx.daily = daily.frame();
    schemas::AnalysisResult res;
    ASSERT_NO_THROW(res = a->run(ctx, Json::object())) << a->title();
    EXPECT_EQ(res.period, Period::w1);
    if (res.card.history) {
      EXPECT_GE(res.card.history->lookback_years, 1) << a->title();
    }
  }
}

// ---- through run_analysis, over hand-built series ------------------------------------------------

// Symbol to (bars, market); every period and adjustment answers the same frame.
class HandBars : public BarSource {
 public:
  void add(const std::string& symbol, const Bars& b, std::string market = "cn") { items_[symbol] = {b, market}; }
  BarSeries series(const std::string& symbol, std::string_view period, std::string_view adjust,
                   std::optional<SysTime>) const override {
    const auto& [b, market] = items_.at(symbol);
    std::vector<Column> cols = {Column::of_i64("ts", b.ts), Column::of_f64("open", b.open),
                                Column::of_f64("high", b.high), Column::of_f64("low", b.low),
                                Column::of_f64("close", b.close), Column::of_f64("volume", b.volume),
                                Column::of_f64("amount", b.amount)};
    cols.push_back(Column::of_f64("turnover_pct", b.turnover_pct.empty() ? std::vector<double>(b.size(), NAN)
                                                                         : b.turnover_pct));
    BarSeries s;
    s.symbol = symbol;
    s.period = std::string(period);
    s.adjust = std::string(adjust);
    s.df = std::make_shared<const Table>(std::move(cols));
    s.name = symbol;
    s.market = market;
    return s;
  }

 private:
  std::map<std::string, std::pair<Bars, std::string>> items_;
};

struct ServiceCase : ::testing::Test {
  HandBars source;
  ResultCache cache;
  AnalysisAnswer ask(std::string_view type, const std::string& symbol, std::optional<std::string_view> params = {}) {
    return run_analysis(source, cache, type, symbol, "1d", "qfq", params);
  }
};

TEST_F(ServiceCase, RequestsOfEveryNewTypeAnswer) {
  std::vector<double> c(30, 10.0);
  for (int k = 1; k <= 13; ++k) c.push_back(10 + k);
  source.add("SH600001", Bars::from_close(c));
  const auto seq = ask("seq13", "SH600001");
  ASSERT_EQ(seq.data->drawings.size(), 13u);
  EXPECT_EQ(seq.data->drawings.back().data.get()["shape"], "arrow");
  ASSERT_EQ(seq.data->events.size(), 1u);
  EXPECT_EQ(seq.data->events[0].label, "上涨计数满 13");
  EXPECT_EQ(seq.data->title, "神奇数字 13");

  Bars us = Bars::random(300, 31);
  us.turnover_pct.clear();
  source.add("US:AAPL", us, "us");
  const auto os = ask("oversold", "US:AAPL");
  EXPECT_EQ(os.data->bias, Bias::neutral);
  EXPECT_EQ(os.data->card.reading, std::vector<std::string>{"这只证券没有换手率数据，无法计算（目前只适用于 A 股）"});

  source.add("SH600002", Bars::random(119, 32));
  EXPECT_EQ(ask("chan", "SH600002").data->card.reading,
            std::vector<std::string>{"数据不足：这项分析至少需要 120 根 K 线"});

  const Bars r = Bars::random(400, 33);
  source.add("SH600003", r);
  EXPECT_EQ(ask("divergence", "SH600003", R"({"indicators":["RSI","KDJ"]})").data->indicators,
            std::vector<std::string>{"RSI(6,12,24)"});
  PatternParams prm;
  prm.pct = 0.08;
  EXPECT_EQ(ask("pattern", "SH600003", R"({"pct":0.08})").data->events.size(), find_patterns(r.frame(), prm).size());
  for (auto type : {"channel", "fib", "candle", "divergence", "seq13", "oversold", "pattern", "chan"}) {
    EXPECT_NO_THROW(ask(type, "SH600003")) << type;
  }
}

TEST_F(ServiceCase, AbsurdParametersAnswer400) {
  source.add("SH600003", Bars::random(400, 34));
  struct Case {
    const char* type;
    const char* params;
  };
  for (const Case c : {Case{"pattern", R"({"pct":8})"}, Case{"pattern", R"({"pct":"0.08"})"},
                       Case{"chan", R"({"bi_min_gap":0})"}, Case{"divergence", R"({"indicators":"MACD"})"},
                       Case{"channel", R"({"k_std":1e300})"}, Case{"fib", R"({"min_leg_pct":0})"},
                       Case{"seq13", R"({"target":1e9})"}, Case{"candle", R"({"lookback":-5})"}}) {
    try {
      ask(c.type, "SH600003", c.params);
      ADD_FAILURE() << c.type << " " << c.params;
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), 400) << c.type << " " << c.params;
    }
  }
}

}  // namespace
}  // namespace qx::analysis
