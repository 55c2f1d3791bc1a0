// The money-flow signals: their definitions as users and the alert rules see
// them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/base/table.h"
#include "core/base/time.h"
#include "data/store/calendar.h"
#include "services/screener/screen_lang.h"
#include "services/screener/signal_defs.h"
#include "services/screener/signals.h"

namespace qx::screener {
namespace {

TEST(SignalDefs, SixDefinitionsInOrderWithTheirParamsInDisplayOrder) {
  struct Row {
    const char* id;
    const char* key;
    const char* name;
    // The number of rule lines shown to the user, which can differ from the number of parameters:
    // S2 has two rules and four parameters.
    std::size_t rules;
    std::vector<std::string> params;
  };
  const Row rows[] = {
      {"S1", "bottom_volume", "底部放量", 4, {"ret_120d_pct", "range60_pct", "dist_low250_pct", "vol_ratio_20"}},
      {"S2", "chip_concentration", "筹码集中", 2,
       {"holders_dec_periods", "holders_chg_pct", "chip_conc90_chg20_pct", "chip_conc90_pct"}},
      {"S3", "low_volume_pullback", "缩量回调", 4, {"surge_change_pct", "surge_vol_ratio", "pullback_pct", "shrink_ratio"}},
      {"S4", "steady_inflow", "资金持续流入", 3, {"main_pos_days_5", "main_net_5d_float_pct", "ret_5d_pct"}},
      {"S5", "lhb_inst_inflow", "龙虎榜机构净流入", 3, {"inst_buy_count", "net_ratio", "net_min"}},
      {"S6", "turnover_spike", "换手率异常", 3, {"turnover_ma60_pct", "multiple", "min_turnover_pct", "change_pct"}},
  };
  // The sizes are asserted first because the loop below indexes both the definitions and the
  // expected rows up to 6.
  ASSERT_EQ(DEFS().size(), 6u);
  ASSERT_EQ(BY_ID().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(rows[i].id);
    const SignalDef& d = DEFS()[i];
    EXPECT_EQ(d.id, rows[i].id);
    EXPECT_EQ(d.key, rows[i].key);
    EXPECT_EQ(d.name, rows[i].name);
    EXPECT_EQ(signal_name(d.id), rows[i].name);
    EXPECT_EQ(d.rules_text.size(), rows[i].rules);
    EXPECT_FALSE(d.description.empty());
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so a JSON type that sorts its keys would fail here: S1
    // would then begin with dist_low250_pct instead of ret_120d_pct.
    for (auto it = d.params->begin(); it != d.params->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, rows[i].params);
    // The lookup must point at the very element of the list, not at an equal copy.
    EXPECT_EQ(BY_ID().at(d.id), &d);
  }
  // The minimum net buy is shown as a floating-point number.
  EXPECT_TRUE((*find_signal("S5")->params)["net_min"].is_number_float());
  EXPECT_EQ(dump_json((*find_signal("S3")->params)["pullback_pct"]), "[3,12]");
  EXPECT_EQ(find_signal("S7"), nullptr);
  // The lookup by name is case-sensitive and gives an empty name for an unknown id, where
  // find_signal gives null.
  EXPECT_EQ(signal_name("s1"), "");
}

}  // namespace
}  // namespace qx::screener

namespace qx::screener {
namespace {

// A frame of n flat bars: close 10, range 9.9-10.1, volume 100, turnover
// missing, weekdays from 2024-01-01 on.
PriceFrame flat(std::size_t n) {
  PriceFrame f;
  std::int32_t d = *parse_iso_date("2024-01-01");
  for (std::size_t i = 0; i < n; ++i) {
    while (!is_trading_day("cn", d)) ++d;
    // The day moves on after it is stored, so the next bar starts its search on the following day
    // and no date repeats.
    f.date.push_back(d++);
    // Adjusted and raw prices are the same here, so a test that needs them to agree must change
    // both, as set_bar does.
    for (auto* v : {&f.open, &f.close, &f.raw_open, &f.raw_close}) v->push_back(10);
    for (auto* v : {&f.high, &f.raw_high}) v->push_back(10.1);
    for (auto* v : {&f.low, &f.raw_low}) v->push_back(9.9);
    f.volume.push_back(100);
    // A missing turnover keeps S6 quiet until a test fills the column, so the other signals can be
    // tested alone.
    f.turnover_pct.push_back(std::numeric_limits<double>::quiet_NaN());
  }
  return f;
}

// Rewrites one bar and leaves its date and turnover alone. High and low go 1 % beyond the body, so
// 10 to 10.5 gives 9.9 to 10.605 and the bar does not count as a one-price bar.
void set_bar(PriceFrame& f, std::size_t i, double open, double close, double volume) {
  f.open[i] = f.raw_open[i] = open;
  f.close[i] = f.raw_close[i] = close;
  f.high[i] = f.raw_high[i] = std::max(open, close) * 1.01;
  f.low[i] = f.raw_low[i] = std::min(open, close) * 0.99;
  f.volume[i] = volume;
}

TEST(SignalRules, BarSignalsWithTheirScoresAndReasons) {
  {  // S1 after a sideways stretch: four times the volume, up 5 %.
    PriceFrame f = flat(260);
    // Volume 400 against an average of 100 gives the 4.0 in the reason. Today is left out of both
    // windows: with it the average would be 115, and the high of 10.605 would widen the 2 % range.
    set_bar(f, 259, 10, 10.5, 400);
    const auto h = bar_hits(f, 0, 259);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].signal_id, "S1");
    EXPECT_NEAR(h[0].score, 0.65, 1e-12);
    EXPECT_EQ(h[0].reason, "近 60 日横盘（振幅 2%）后，今日成交量为 20 日均量的 4.0 倍，收涨 5.0%");
    // Under 250 bars the 250-day low is missing: no S1.
    PriceFrame g = flat(200);
    set_bar(g, 199, 10, 10.5, 400);
    EXPECT_TRUE(bar_hits(g, 0, 199).empty());
    // A one-price bar (high == low) never fires.
    f.high[259] = f.low[259] = 10.5;
    EXPECT_TRUE(bar_hits(f, 0, 259).empty());
  }
  {  // S6: turnover six times its 60-day mean of 1 %.
    PriceFrame f = flat(130);
    for (auto& t : f.turnover_pct) t = 1.0;
    // The mean leaves today out too. With the 6.0 inside the window it would be about 1.08, and
    // the multiple about 5.5 instead of 6.0.
    f.turnover_pct[129] = 6.0;
    auto h = bar_hits(f, 0, 129);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].signal_id, "S6");
    EXPECT_NEAR(h[0].score, 0.75, 1e-12);
    EXPECT_EQ(h[0].reason, "此前 60 日平均换手率 1.00%，今日 6.00%，是平时的 6.0 倍");
    // Fewer than 120 bars up to the day: nothing, unless earlier bars exist before the frame.
    PriceFrame g = flat(100);
    for (auto& t : g.turnover_pct) t = 1.0;
    g.turnover_pct[99] = 6.0;
    EXPECT_TRUE(bar_hits(g, 0, 99).empty());
    // The second argument counts the bars that lie before the frame: 20 plus the 100 in it reach
    // the minimum of 120.
    EXPECT_EQ(bar_hits(g, 20, 99).size(), 1u);
    // One missing turnover in the 60-day window: the mean is missing.
    f.turnover_pct[100] = std::numeric_limits<double>::quiet_NaN();
    // The window for bar 129 covers bars 69 to 128, so the gap at bar 100 falls inside it.
    EXPECT_TRUE(bar_hits(f, 0, 129).empty());
  }
  {  // S3 tests only the nearest surge at least 3 bars back.
    PriceFrame f = flat(130);
    const std::size_t t = 129;
    // An older surge of 6 % that must not be picked. It still counts in the later average:
    // nineteen volumes of 100 and one of 300 make 110.
    set_bar(f, t - 8, 10, 10.6, 300);
    for (std::size_t k = 7; k >= 4; --k) set_bar(f, t - k, 10.6, 10.6, 100);
    // The surge that counts: 10.6 to 11.2 is 5.7 %, and 400 over 110 is 3.6 times the average.
    set_bar(f, t - 3, 10.6, 11.2, 400);
    set_bar(f, t - 2, 11.0, 11.0, 100);
    set_bar(f, t - 1, 11.0, 11.0, 100);
    // Closing at 10.6 is 5.4 % below 11.2, yet still above the 20-day mean of 10.34. Three volumes
    // of 100 average a quarter of the surge's 400.
    set_bar(f, t, 10.8, 10.6, 100);
    auto h = bar_hits(f, 0, t);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].signal_id, "S3");
    EXPECT_NEAR(h[0].score, 0.5 + (400.0 / 110 - 2) / 8, 1e-9);
    EXPECT_EQ(h[0].reason, iso_date(f.date[t - 3]) +
                               " 放量上涨 5.7%（3.6 倍均量），之后回调 5.4%，近 3 日成交量缩到当日的 25%，仍在 20 日线上方");
    // A surge only 2 bars back does not count.
    PriceFrame g = flat(130);
    // The fall from 11.0 to 10.4 is about 5.5 %, inside the pullback range of 3 to 12, so the
    // surge's age is what rules it out.
    set_bar(g, t - 2, 10, 11.0, 400);
    set_bar(g, t - 1, 11.0, 10.5, 100);
    set_bar(g, t, 10.5, 10.4, 100);
    EXPECT_TRUE(bar_hits(g, 0, t).empty());
  }
}

TEST(SignalRules, FeatureAndDragonTigerRowsAndTheMoneyFormat) {
  EXPECT_EQ(signal_money(250'000'000), "2.50 亿");
  // 36,000 is 3.6 units of ten thousand and is shown rounded to 4. Below 10,000 the plain amount
  // is written out.
  EXPECT_EQ(signal_money(36'000), "4 万");
  EXPECT_EQ(signal_money(9'999), "9999 元");
  // The unit follows the size of the amount without its sign.
  EXPECT_EQ(signal_money(-150'000'000), "-1.50 亿");

  const std::int32_t d = *parse_iso_date("2024-05-10");
  Table feats({Column("symbol", ColType::Text), Column("date", ColType::Date), Column("holders_dec_periods", ColType::F64),
               Column("holders_chg_pct", ColType::F64), Column("chip_conc90_pct", ColType::F64),
               Column("chip_conc90_chg20_pct", ColType::F64), Column("main_pos_days_5", ColType::F64),
               Column("main_net_5d_float_pct", ColType::F64), Column("ret_5d_pct", ColType::F64),
               Column("main_net_5d", ColType::F64)});
  // Values go to the columns after symbol and date in the order declared above, so every row must
  // pass all eight to keep the columns the same length.
  auto row = [&](const char* s, std::vector<double> v) {
    auto& c = feats.columns();
    c[0].push_text(s);
    c[1].push_int(d);
    for (std::size_t k = 0; k < v.size(); ++k) c[k + 2].push(v[k]);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A concentration of 16 after a 20 % fall means it was 16 / 0.8 = 20 before, which is the
  // starting figure in the reason.
  row("SH:600001", {3, -8, 16, -20, nan, nan, nan, nan});
  row("SH:600002", {nan, nan, nan, nan, 4, 1.0, -1.26, 250'000'000});
  row("SH:600003", {3, -8, 16, nan, 5, 2.0, 6, 1e8});  // S2 without the chip change, S4 above 5 %
  const auto f = feature_hits(feats);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].signal_id, "S2");
  EXPECT_NEAR(f[0].score, 0.7, 1e-12);
  EXPECT_EQ(f[0].reason, "股东户数连续 3 期减少（最近一期 -8.0%），90% 筹码集中度 20 日内从 20.0% 降到 16.0%");
  EXPECT_EQ(f[1].signal_id, "S4");
  EXPECT_NEAR(f[1].score, 0.75, 1e-12);
  // The return of -1.26 is shown as a fall of 1.3 %: the sign becomes a word.
  EXPECT_EQ(f[1].reason, "近 5 日有 4 天主力净流入，合计 2.50 亿（占流通市值 1.00%），同期股价下跌 1.3%");

  Table lhb({Column("symbol", ColType::Text), Column("date", ColType::Date), Column("inst_buy_count", ColType::I64),
             Column("inst_net", ColType::F64), Column("market_amount", ColType::F64), Column("reason", ColType::Text)});
  auto seat = [&](const char* s, std::int64_t n, double net, double amount, const char* why) {
    auto& c = lhb.columns();
    c[0].push_text(s);
    c[1].push_int(d);
    c[2].push_int(n);
    c[3].push(net);
    // A missing amount is stored as null, so the share of the day's turnover cannot be worked out
    // for that row.
    if (std::isnan(amount)) c[4].push_null();
    else c[4].push(amount);
    c[5].push_text(why);
  };
  seat("SZ:000001", 2, 40'000'000, nan, "");          // no amount, above the minimum
  seat("SZ:000002", 3, 20'000'000, nan, "x");         // no amount, below it
  seat("SZ:000003", 2, 30'000'000, 1e9, "日涨幅偏离值达 7%");
  seat("SZ:000004", 1, 90'000'000, 1e9, "x");         // one seat
  const auto l = lhb_hits(lhb);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NEAR(l[0].score, 0.5, 1e-12);
  // With no amount the bracket with the share is left out, and an empty listing reason is shown as
  // a dash.
  EXPECT_EQ(l[0].reason, "龙虎榜：2 家机构专用席位在买方，机构净买额 4000 万，上榜原因：—");
  // 30 million of a billion is the 3.0 % in the reason. This net buy equals the minimum exactly.
  EXPECT_NEAR(l[1].score, 0.8, 1e-12);
  EXPECT_EQ(l[1].reason, "龙虎榜：2 家机构专用席位在买方，机构净买额 3000 万（占当日成交额 3.0%），上榜原因：日涨幅偏离值达 7%");
}

TEST(SignalRules, CooldownPerSignalAndStockSeededByStoredEvents) {
  const PriceFrame f = flat(20);
  const auto index = day_index(f.date.front(), f.date.back());
  std::vector<SignalEvent> ev;
  // Thirteen sessions in a row test the spacing: after a kept event the next five positions are
  // dropped, so 0, 6 and 12 remain.
  for (std::size_t i = 0; i < 13; ++i) ev.push_back({"S6", "SZ:000001", f.date[i], 0.6, ""});
  ev.push_back({"S1", "SZ:000001", f.date[2], 0.6, ""});
  ev.push_back({"S6", "SZ:000001", *parse_iso_date("2024-01-06"), 0.6, ""});  // a Saturday: dropped
  std::vector<std::int32_t> kept;
  for (const auto& e : apply_cooldown(ev, index)) kept.push_back(e.date);
  // S1 keeps its event at position 2 although S6 fired at 0, since the signals cool down apart. It
  // also comes first although it was added later, so the result does not follow the input order.
  EXPECT_EQ(kept, (std::vector<std::int32_t>{f.date[2], f.date[0], f.date[6], f.date[12]}));
  // A stored event three days before seeds the last position.
  const std::vector<SignalEvent> fresh = {{"S6", "SZ:000001", f.date[8], 0.6, ""}, {"S6", "SZ:000001", f.date[9], 0.6, ""}};
  // The stored event sits at position 3, so 8 is five sessions on and dropped, while 9 is six on
  // and kept. The stored event itself is not returned.
  const auto seeded = apply_cooldown(fresh, index, {{"S6", "SZ:000001", f.date[3], 0.6, ""}});
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0].date, f.date[9]);
}

TEST(SignalRules, ForwardReturnsCountBarsAndBlockOnlyALimitUpOpen) {
  PriceFrame f = flat(30);
  for (std::size_t i = 0; i < 30; ++i) set_bar(f, i, 10 + 0.1 * i, 10 + 0.1 * i, 100);
  const LimitInfo main{std::string("main"), false};
  auto r = forward_returns(f, {0, 10, 29}, main);
  // Entry is at the open of the bar after the signal, 10.1, and the exit at the close of bar 5,
  // 10.5. The five bars are counted from the signal, not from the entry.
  EXPECT_NEAR(*r[0].ret5, (10.5 / 10.1 - 1) * 100, 1e-9);
  EXPECT_NEAR(*r[0].ret20, (12.0 / 10.1 - 1) * 100, 1e-9);
  // The lowest low is that of the entry bar itself, 10.1 * 0.99, so the drawdown is -1 % even
  // though prices climb throughout.
  EXPECT_NEAR(*r[0].dd20, (10.1 * 0.99 / 10.1 - 1) * 100, 1e-9);
  // A signal at bar 10 needs bar 15 for the short return, which exists, and bar 30 for the long
  // one, which is past the last bar, 29.
  EXPECT_TRUE(r[1].ret5.has_value());
  EXPECT_FALSE(r[1].ret20.has_value());  // fewer than 20 bars after it
  EXPECT_FALSE(r[2].ret5 || r[2].ret20 || r[2].dd20 || r[2].blocked);  // the newest bar
  // A one-price next bar at the limit-up price blocks the entry; limit-down does not.
  for (auto [price, blocked] : {std::pair{11.0, true}, std::pair{9.0, false}}) {
    PriceFrame g = flat(30);
    // Bar 1 is the entry bar for a signal at bar 0. From a previous close of 10, the prices 11.0
    // and 9.0 are the 10 % limits.
    for (auto* v : {&g.open, &g.high, &g.low, &g.close, &g.raw_open, &g.raw_high, &g.raw_low, &g.raw_close}) (*v)[1] = price;
    const auto x = forward_returns(g, {0}, main);
    EXPECT_EQ(x[0].blocked, blocked) << price;
    // A blocked entry has no return at all, since nothing could be bought at that open.
    EXPECT_EQ(x[0].ret5.has_value(), !blocked) << price;
    // Without a known board there is no limit to test.
    EXPECT_FALSE(forward_returns(g, {0}, std::nullopt)[0].blocked);
  }
}

}  // namespace
}  // namespace qx::screener
