// The analyzer framework: drawing constructors and their per-thread
// precision, text forms, parameter checks of run, the short-series answer,
// the registry and the event study.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <thread>

#include "core/base/errors.h"
#include "services/analysis/analysis_service.h"
#include "services/analysis/drawings.h"
#include "services/analysis/event_study.h"
#include "services/analysis/format.h"
#include "services/analysis/ma_boll.h"
#include "tests/analysis_testing.h"

namespace qx::analysis {
namespace {

using namespace qx::analysis::testing;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QxError& e) {
    return e.code() + " " + e.message() + " " + e.detail_value().dump();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(Drawings, RoundingHalfToEvenAtTheDrawingPrecision) {
  struct Case {
    int precision;
    double in;
    double out;
  };
  for (const auto& c : std::vector<Case>{{3, 12.34567, 12.346},
                                         {0, 12.34567, 12.0},
                                         {2, 0.125, 0.12},  // an exact tie goes to even
                                         {2, 2.675, 2.67},  // 2.675 is stored below the half
                                         {2, -1.005, -1.0},
                                         {4, 1e-5, 0.0}}) {
    set_precision(c.precision);
    EXPECT_EQ(pt(5, c.in).value, c.out) << c.in << " at " << c.precision;
    EXPECT_EQ(pt(5, c.in).timestamp, 5);
  }
  set_precision(2);
  for (double bad : {NaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(message_of([&] { pt(1, bad); }), "drawing value is NaN");
  }
  EXPECT_EQ(message_of([] { round_value(std::nullopt); }), "drawing value is NaN");
  EXPECT_EQ(message_of([] { polyline({pt(1, 1)}, "bi"); }), "polyline needs >= 2 points");
  {
    PrecisionScope scope(3);
    EXPECT_EQ(pt(0, 1.23456).value, 1.235);
  }
  EXPECT_EQ(pt(0, 1.23456).value, 1.23) << "the scope restores the precision";
}

TEST(Drawings, RecordShapes) {
  set_precision(2);
  auto as_json = [](const AnalysisDrawing& d) { return nlohmann::json::parse(schema::to_json_text(d)); };
  nlohmann::json m = as_json(marker(pt(86'400'000, 10.004), "signal_bull", "below", "金叉"));
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(schema::to_json_text(marker(pt(0, 1), "x", "above")));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "points", "pane", "role", "text", "data"}));
  EXPECT_EQ(m, nlohmann::json::parse(R"({"kind":"marker","points":[{"timestamp":86400000,"value":10.0}],
      "pane":"main","role":"signal_bull","text":"金叉","data":{"position":"below","shape":"arrow"}})"));
  EXPECT_EQ(as_json(label(pt(1, 2), "目标"))["role"], "label");
  EXPECT_TRUE(as_json(hline(3, "poc", 7))["data"].is_null());
  EXPECT_TRUE(as_json(hline(3, "poc", 7))["text"].is_null());
  Json strength{{"strength", 0.5}};
  EXPECT_EQ(as_json(hline(3.333, "support", 7, "支撑", &strength))["data"]["strength"], 0.5);
  EXPECT_EQ(as_json(hline(3.333, "support", 7))["points"][0]["value"], 3.33);
  EXPECT_EQ(as_json(segment(pt(1, 1), pt(2, 2), "divergence_bull", "MACD"))["pane"], "MACD");
  EXPECT_EQ(as_json(ray(pt(1, 1), pt(2, 2), "trend_up"))["pane"], "main");
  EXPECT_EQ(as_json(zone(pt(1, 2), pt(3, 1), "squeeze", "收口"))["kind"], "zone");
  EXPECT_EQ(as_json(rect(pt(1, 2), pt(3, 1), "zhongshu"))["kind"], "rect");
  nlohmann::json f = as_json(fib(pt(1, 10), pt(2, 20), {{0.5, 15}}, "up"));
  EXPECT_EQ(f["role"], "fib_level");
  EXPECT_EQ(f["data"], nlohmann::json::parse(R"({"levels":[{"ratio":0.5,"price":15.0}],"direction":"up"})"));
  EXPECT_EQ(as_json(vprofile(pt(1, 1), pt(2, 2), Json{{"side", "right"}}))["role"], "value_area");
}

TEST(Drawings, PrecisionBelongsToOneThread) {
  std::barrier sync(2);
  double a = 0, b = 0;
  std::thread t1([&] {
    set_precision(3);
    sync.arrive_and_wait();
    for (int i = 0; i < 1000; ++i) a = pt(0, 10.12345).value;
  });
  std::thread t2([&] {
    set_precision(2);
    sync.arrive_and_wait();
    for (int i = 0; i < 1000; ++i) b = pt(0, 10.12345).value;
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, 10.123);
  EXPECT_EQ(b, 10.12);
}

TEST(Format, TextForms) {
  EXPECT_EQ(fmt_price(12.3, 2), "12.30");
  EXPECT_EQ(fmt_price(12.3456, 3), "12.346");
  EXPECT_EQ(fmt_price(0.125, 2), "0.12");
  EXPECT_EQ(fmt_pct(1.5), "+1.5%");
  EXPECT_EQ(fmt_pct(-0.3), "-0.3%");
  EXPECT_EQ(fmt_pct(0), "+0.0%");
  EXPECT_EQ(fmt_pct(12.345, 2, false), "12.35%");  // 12.345 is stored above the half
  EXPECT_EQ(fmt_signed(2.44), "+2.4");
  EXPECT_EQ(fmt_int(2.5), "2");
  EXPECT_EQ(fmt_int(3.5), "4");
  EXPECT_EQ(fmt_date(0), "1970-01-01");
  EXPECT_EQ(fmt_date(day_ms(kStartDay)), "2024-01-01");
  EXPECT_EQ(fmt_date(day_ms(19782)), "2024-02-29");
  EXPECT_EQ(fmt_date(day_ms(-1)), "1969-12-31");
  EXPECT_EQ(fmt_date(day_ms(kStartDay) + 23 * 3'600'000), "2024-01-01");
  EXPECT_EQ(bars_ago(10, 9), 0);
  EXPECT_EQ(bars_ago(10, 7), 2);
  auto e = event(5, "golden_cross", "金叉", Bias::bull, 1.5);
  EXPECT_EQ(schema::to_json_text(e), R"({"timestamp":5,"kind":"golden_cross","label":"金叉","bias":"bull","price":1.5})");
}

TEST(Framework, RegistryAndPhases) {
  EXPECT_EQ(PHASE_OF.size(), 12u);
  EXPECT_EQ(phase_of(AnalysisType::chan), 4);
  EXPECT_EQ(phase_of(AnalysisType::pattern), 3);
  EXPECT_EQ(phase_of(AnalysisType::vpvr), 2);
  for (auto t : {AnalysisType::ma, AnalysisType::boll, AnalysisType::vpvr, AnalysisType::sr}) {
    ASSERT_NE(ANALYZERS().find(t), nullptr) << schema::text_of(t);
    EXPECT_EQ(ANALYZERS().find(t)->type(), t);
  }
  // Registration follows the table's order.
  std::size_t last = 0;
  for (const auto& a : ANALYZERS().items()) {
    std::size_t pos = 0;
    while (PHASE_OF[pos].type != a->type()) ++pos;
    EXPECT_GE(pos, last);
    last = pos;
  }
  for (const auto& e : PHASE_OF) {
    const CardTexts& t = card_texts(e.type);
    EXPECT_FALSE(t.what.empty()) << schema::text_of(e.type);
    EXPECT_FALSE(t.interpretation.empty());
    EXPECT_FALSE(t.limitations.empty());
  }
  for (const char* kind : {"hammer", "hanging_man", "inverted_hammer", "shooting_star", "bullish_engulfing",
                           "bearish_engulfing", "doji", "morning_star", "evening_star", "three_white_soldiers",
                           "three_black_crows", "piercing", "dark_cloud", "bullish_harami", "bearish_harami"}) {
    EXPECT_FALSE(candle_pattern_meaning(kind).empty()) << kind;
  }
  EXPECT_TRUE(candle_pattern_meaning("nope").empty());
}

// An analyzer whose analyze reports what it saw.
class Probe final : public Analyzer {
 public:
  static constexpr double kList[] = {5, 10};
  static constexpr ParamSpec kParams[] = {
      {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 1, .max = 1000},
      {.name = "p", .kind = ParamKind::number, .default_value = 2.0, .min = 0, .max = 5, .min_exclusive = true},
      {.name = "periods", .kind = ParamKind::int_list, .min = 1, .max = 500, .default_list = kList, .max_items = 3},
  };
  Probe() : Analyzer({AnalysisType::fib, "探针", AnalysisLevel::intermediate, 10, kParams}) {}
  Result analyze(const AnalysisContext& ctx) const override {
    Result r;
    r.bias = Bias::watch;
    r.reading.push_back(std::to_string(ctx.params.integer("lookback")) + " " + fmt_fixed(ctx.params.num("p"), 2) +
                        " " + std::to_string(ctx.params.ints("periods").size()) + " prec " +
                        std::to_string(precision()));
    r.drawings.push_back(hline(1.23456, "poc", ctx.ts()[ctx.n() - 1]));
    return r;
  }
};

TEST(Framework, RunMergesAndChecksParameters) {
  Probe probe;
  OwnedBars bars = bars_of(std::vector<double>(12, 10.0));
  struct Case {
    const char* params;
    std::string expect;  // the reading line, or the error
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "250 2.00 2 prec 3"},
           {R"({"lookback": 120.9})", "120 2.00 2 prec 3"},  // truncated toward zero
           {R"({"p": 0.5, "periods": [7, 8, 9]})", "250 0.50 3 prec 3"},
           {R"({"x": 1, "a": 2, "lookback": "y"})", R"(BAD_REQUEST 未知的分析参数 {"params":["a","x"]})"},
           {R"({"lookback": "120"})", R"(BAD_REQUEST 分析参数取值无效 {"params":["lookback"]})"},
           {R"({"lookback": 0})", R"(BAD_REQUEST 分析参数取值无效 {"params":["lookback"]})"},
           {R"({"lookback": 1e9})", R"(BAD_REQUEST 分析参数取值无效 {"params":["lookback"]})"},
           {R"({"p": 0})", R"(BAD_REQUEST 分析参数取值无效 {"params":["p"]})"},
           {R"({"p": true})", R"(BAD_REQUEST 分析参数取值无效 {"params":["p"]})"},
           {R"({"periods": []})", R"(BAD_REQUEST 分析参数取值无效 {"params":["periods"]})"},
           {R"({"periods": [1, 2, 3, 4]})", R"(BAD_REQUEST 分析参数取值无效 {"params":["periods"]})"},
           {R"({"periods": [1, "2"]})", R"(BAD_REQUEST 分析参数取值无效 {"params":["periods"]})"},
           {R"({"periods": 5, "p": -1})", R"(BAD_REQUEST 分析参数取值无效 {"params":["p","periods"]})"},
       }) {
    AnalysisContext ctx = context_of(bars, 3);
    std::string got;
    try {
      got = probe.run(ctx, Json::parse(c.params)).card.reading.at(0);
    } catch (const QxError& e) {
      got = e.code() + " " + e.message() + " " + e.detail_value().dump();
    }
    EXPECT_EQ(got, c.expect) << c.params;
  }
}

TEST(Framework, ShortSeriesAnswersTheNeutralCard) {
  Probe probe;
  OwnedBars bars = bars_of(std::vector<double>(9, 10.0));
  AnalysisContext ctx = context_of(bars);
  auto r = probe.run(ctx, Json::object());
  EXPECT_EQ(r.bias, Bias::neutral);
  EXPECT_EQ(r.card.reading, (std::vector<std::string>{"数据不足：这项分析至少需要 10 根 K 线"}));
  EXPECT_TRUE(r.drawings.empty());
  EXPECT_FALSE(r.card.history.has_value());
  EXPECT_EQ(r.title, "探针");
  EXPECT_EQ(r.level, AnalysisLevel::intermediate);
  EXPECT_EQ(r.card.what, card_texts(AnalysisType::fib).what);
  EXPECT_EQ(r.type, AnalysisType::fib);
  EXPECT_EQ(r.period, Period::d1);

  // Absent columns read as missing, an absent ts as bar numbers.
  OwnedBars no_ts = bars_of(std::vector<double>(10, 10.0));
  no_ts.ts.clear();
  no_ts.volume.clear();
  AnalysisContext ctx2 = context_of(no_ts);
  auto r2 = probe.run(ctx2, Json::object());
  EXPECT_EQ(r2.drawings.at(0).points.at(0).timestamp, 9);
  EXPECT_TRUE(std::isnan(ctx2.col("volume")[3]));
  EXPECT_EQ(ctx2.col("volume").size(), 10u);
}

// ---- event study ---------------------------------------------------------------------

struct Daily {
  OwnedBars bars;
  std::vector<std::int32_t> days;
};

// Closes on the given days.
Daily daily_of(const std::vector<double>& closes, const std::vector<std::int32_t>& days) {
  Daily d;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    d.bars.close.push_back(closes[i]);
    d.bars.ts.push_back(day_ms(days[i]));
  }
  d.days = days;
  return d;
}

std::vector<std::int32_t> consecutive(std::int32_t start, std::size_t n) {
  std::vector<std::int32_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + static_cast<std::int32_t>(i));
  return v;
}

TEST(EventStudy, ThinningReturnsAndNotes) {
  // close(i) = 100 + i on 30 consecutive days.
  std::vector<double> closes;
  for (int i = 0; i < 30; ++i) closes.push_back(100 + i);
  Daily d = daily_of(closes, consecutive(kStartDay, 30));
  BarFrame f = d.bars.frame();
  auto day = [&](int row) { return kStartDay + row; };

  // Rows 0, 1, 2 (consecutive): only row 0 is kept with dedupe 5; row 27 has
  // no 5-day return; a date that is not a row is ignored.
  std::vector<std::int32_t> events = {day(2), day(0), day(1), day(10), day(27), day(1), kStartDay + 1000};
  auto h = event_study(&f, events, "信号");
  EXPECT_EQ(h.signal, "信号");
  EXPECT_EQ(h.lookback_years, 1);
  ASSERT_EQ(h.horizons.size(), 2u);
  EXPECT_EQ(h.horizons[0].days, 5);
  EXPECT_EQ(h.horizons[0].n, 2);  // rows 0 and 10
  EXPECT_DOUBLE_EQ(*h.horizons[0].win_ratio, 1.0);
  const double r0 = 105.0 / 100 - 1, r10 = 115.0 / 110 - 1;
  EXPECT_NEAR(*h.horizons[0].mean_ret_pct, (r0 + r10) / 2 * 100, 1e-6);
  EXPECT_NEAR(*h.horizons[0].median_ret_pct, (r0 + r10) / 2 * 100, 1e-6);
  EXPECT_EQ(h.horizons[1].days, 20);
  EXPECT_EQ(h.horizons[1].n, 1);  // row 0 only: 10 + 20 is beyond the last row, 29
  EXPECT_EQ(h.baseline[0].n, 25);  // rows 0..24
  EXPECT_EQ(h.baseline[1].n, 10);  // rows 0..9
  EXPECT_EQ(h.note, "样本太少（2 次），仅供参考");

  // dedupe counts rows from the last kept row: 0, 4 (dropped), 5 (kept), 9 (dropped), 10 (kept).
  auto h2 = event_study(&f, std::vector<std::int32_t>{day(0), day(4), day(5), day(9), day(10)}, "s");
  EXPECT_EQ(h2.horizons[0].n, 3);
  EXPECT_EQ(h2.note, "样本太少（3 次），仅供参考");

  // No event: the no-signal note; no frame: lookback 0 and empty statistics.
  auto h3 = event_study(&f, {}, "s");
  EXPECT_EQ(h3.note, "这只股票上没有出现过这个信号");
  EXPECT_FALSE(h3.horizons[0].win_ratio.has_value());
  auto h4 = event_study(nullptr, std::vector<std::int32_t>{day(0)}, "s");
  EXPECT_EQ(h4.lookback_years, 0);
  EXPECT_EQ(h4.note, "这只股票上没有出现过这个信号");
  ASSERT_EQ(h4.baseline.size(), 2u);
  EXPECT_EQ(h4.baseline[1].days, 20);
  EXPECT_EQ(h4.baseline[1].n, 0);
}

TEST(EventStudy, WinsAreStrictlyPositiveAndMedianOfEvenCounts) {
  // Returns after 1 row: 0 (flat), +10 %, -10 %, +20 %.
  Daily d = daily_of({10, 10, 11, 9.9, 11.88}, consecutive(kStartDay, 5));
  BarFrame f = d.bars.frame();
  const int h1[] = {1};
  auto h = event_study(&f, consecutive(kStartDay, 4), "s", h1, 1);
  ASSERT_EQ(h.horizons[0].n, 4);
  EXPECT_DOUBLE_EQ(*h.horizons[0].win_ratio, 0.5);
  EXPECT_NEAR(*h.horizons[0].median_ret_pct, 5.0, 1e-6);  // (0 + 10) / 2
  EXPECT_NEAR(*h.horizons[0].mean_ret_pct, 5.0, 1e-6);
}

TEST(EventStudy, WindowOfMaxYears) {
  // 20 years of one bar every 7 days; events at the start are outside the
  // last 3652 days.
  std::vector<double> closes;
  std::vector<std::int32_t> days;
  for (std::int32_t d = 0; d <= 7305; d += 7) {
    days.push_back(kStartDay - 7305 + d);
    closes.push_back(100 + d * 0.01);
  }
  Daily d = daily_of(closes, days);
  BarFrame f = d.bars.frame();
  auto h = event_study(&f, std::vector<std::int32_t>{days[0], days[10], days[days.size() - 30]}, "s");
  EXPECT_EQ(h.lookback_years, 10);
  EXPECT_EQ(h.horizons[0].n, 1);
  // The baseline covers the rows from the first date on or after last - 3652.
  std::size_t first = 0;
  while (days[first] < days.back() - 3652) ++first;
  EXPECT_EQ(h.baseline[0].n, static_cast<std::int64_t>(days.size() - first - 5));
}

TEST(EventStudy, WeeklySignalsCountFromTheWeeksLastDailyDate) {
  // Daily bars Monday to Friday for three weeks; the second week lacks its
  // Friday; the last week is unfinished (Monday, Tuesday).
  std::vector<std::int32_t> ddays = {kStartDay,     kStartDay + 1, kStartDay + 2,  kStartDay + 3,  kStartDay + 4,
                                     kStartDay + 7, kStartDay + 8, kStartDay + 9,  kStartDay + 10, kStartDay + 14,
                                     kStartDay + 15};
  Daily daily = daily_of(std::vector<double>(ddays.size(), 10.0), ddays);
  OwnedBars weekly;
  for (std::int32_t d : {kStartDay, kStartDay + 7, kStartDay + 14}) {
    weekly.close.push_back(10);
    weekly.ts.push_back(day_ms(d));
  }
  AnalysisContext ctx;
  ctx.period = "1w";
  ctx.bars = weekly.frame();
  ctx.daily = daily.bars.frame();
  const std::size_t idx[] = {0, 1, 2, 7};
  EXPECT_EQ(week_end_dates(ctx, idx), (std::vector<std::int32_t>{kStartDay + 4, kStartDay + 10, kStartDay + 15}));
  ctx.period = "1d";
  ctx.bars = daily.bars.frame();
  const std::size_t didx[] = {1, 9};
  EXPECT_EQ(week_end_dates(ctx, didx), (std::vector<std::int32_t>{kStartDay + 1, kStartDay + 14}));
}

}  // namespace
}  // namespace qx::analysis
