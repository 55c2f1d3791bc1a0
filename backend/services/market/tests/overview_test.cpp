// Market overview: breadth, heat-map assembly and boards, sentiment scoring
// and history from bars, sector flow, period inputs. Pure rules over tables of
// cases; the rest over a real market database with a router whose stub
// sources answer tables the test sets (the router is not under test here).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "data/sync/hk_symbols.h"
#include "services/market/breadth.h"
#include "services/market/heatmap.h"
#include "services/market/history.h"
#include "services/market/periods.h"
#include "services/market/sector_flow.h"
#include "services/market/sentiment.h"
#include "services/market/tests/stub_sources.h"

namespace qx::market {
namespace {

const double NaN = std::nan("");

std::int32_t day(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }
// A China wall-clock time of a date as an instant.
SysTime china(std::int32_t date, int h, int mi) {
  return from_micros((static_cast<std::int64_t>(date) * 86400 + (h - 8) * 3600 + mi * 60) * 1'000'000LL);
}
const std::int32_t WED = day(2026, 10, 14);
// The trading day k trading days before WED (WED itself for 0).
std::int32_t back(int k) { return k == 0 ? WED : prev_trading_day("cn", WED, k); }

// ---- pure rules ------------------------------------------------------------

TEST(Breadth, HistogramEdgesGoAwayFromZero) {
  struct Case {
    double x;
    const char* label;
  } cases[] = {{-9, "≤-9"},  {-7, "-9~-7"}, {-1, "-3~-1"}, {1, "1~3"},   {3, "3~5"},     {9, "≥9"},
               {0, "0"},     {-0.5, "-1~0"}, {0.5, "0~1"},  {-12, "≤-9"}, {7, "7~9"},     {-5, "-7~-5"}};
  for (const auto& c : cases) {
    auto bins = histogram({c.x, NaN});
    std::int64_t total = 0;
    for (const auto& b : bins) {
      total += b.count;
      if (b.count) {
        EXPECT_EQ(b.label, c.label) << c.x;
      }
    }
    EXPECT_EQ(total, 1) << c.x;  // NaN counts nowhere
  }
  auto bins = histogram({});
  ASSERT_EQ(bins.size(), 13u);
  EXPECT_EQ(bins[0].lo, std::nullopt);
  EXPECT_EQ(bins[0].hi, -9);
  EXPECT_EQ(bins[6].lo, 0);
  EXPECT_EQ(bins[12].hi, std::nullopt);
}

TEST(Breadth, LimitFlagsThroughTheCentHelper) {
  Table secs({Column::of_text("symbol", {"SH:600001", "SH:600002", "SZ:300001", "BJ:830001", "XX:1"}),
              Column::of_text("board", {"main", "main", "gem", "bse", "other"}),
              Column::of_i64("is_st", {0, 1, 0, 0, 0})});
  struct Case {
    const char* symbol;
    double prev, price;
    bool up, down;
  } cases[] = {
      {"SH:600001", 1.15, 1.27, true, false},  {"SH:600001", 1.15, 1.04, false, true},
      {"SH:600001", 1.15, 1.26, false, false}, {"SH:600002", 10.0, 10.5, true, false},
      {"SZ:300001", 10.0, 12.0, true, false},  {"BJ:830001", 10.0, 7.0, false, true},
      {"XX:1", 10.0, 11.0, false, false},      {"SH:600001", 0, 1.0, false, false},
      {"SH:600001", NaN, 1.0, false, false},   {"SH:600001", 10.0, NaN, false, false},
      {"SZ:999999", 10.0, 11.0, false, false},  // no security: no limit
  };
  for (const auto& c : cases) {
    Table spot({Column::of_text("symbol", {c.symbol}), Column::of_f64("prev_close", {c.prev}),
                Column::of_f64("price", {c.price})});
    LimitFlags f = limit_flags(spot, secs);
    EXPECT_EQ(f.up[0], c.up) << c.symbol << " " << c.price;
    EXPECT_EQ(f.down[0], c.down) << c.symbol << " " << c.price;
  }
}

TEST(Breadth, AmountEstimateByElapsedShare) {
  struct Case {
    int h, m;
    std::optional<double> est;
  } cases[] = {{9, 40, std::nullopt}, {10, 30, 400.0}, {12, 0, 200.0}, {15, 30, std::nullopt}, {9, 0, std::nullopt}};
  for (const auto& c : cases) {
    auto est = amount_estimate(100.0, china(WED, c.h, c.m), "cn");
    ASSERT_EQ(est.has_value(), c.est.has_value()) << c.h << ":" << c.m;
    if (est) {
      EXPECT_NEAR(*est, *c.est, 1e-6);
    }
  }
}

TEST(Heatmap, ColorScales) {
  struct Case {
    const char* metric;
    const char* period;
    std::vector<double> values;
    schemas::ColorScale want;
  } cases[] = {
      {"change", "5d", {100}, {"diverging", -8, 8, 0.0, false}},
      {"change", "ytd", {}, {"diverging", -40, 40, 0.0, false}},
      {"amount", "1d", {}, {"sequential", 1, 10, std::nullopt, true}},
      {"turnover", "1d", {}, {"sequential", 0, 1, std::nullopt, false}},
      {"turnover", "1d", {2, 2, 2}, {"sequential", 2, 3, std::nullopt, false}},
      {"main_net", "1d", {}, {"diverging", -1e6, 1e6, 0.0, false}},
      {"main_net", "1d", {-5e7, 1e7, NaN}, {"diverging", -4.6e7, 4.6e7, 0.0, false}},
      {"amount", "1d", {0, 100}, {"sequential", 5, 95, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    auto got = color_scale(c.metric, c.period, c.values);
    EXPECT_EQ(got.kind, c.want.kind) << c.metric;
    EXPECT_NEAR(got.min, c.want.min, 1e-6) << c.metric;
    EXPECT_NEAR(got.max, c.want.max, 1e-6) << c.metric;
    EXPECT_EQ(got.mid, c.want.mid) << c.metric;
    EXPECT_EQ(got.log, c.want.log) << c.metric;
  }
}

TEST(Heatmap, TileAssembly) {
  auto row = [](std::string sym, std::string g, double size, double value) {
    TileRow r;
    r.symbol = sym;
    r.name = sym;
    r.group_code = g;
    r.group_name = g + "名";
    r.size = size;
    r.value = value;
    r.change_pct = value;
    r.price = NaN;
    r.extra = {NaN};
    return r;
  };
  std::vector<TileRow> rows = {row("a", "g1", 1, 2), row("b", "g2", 10, 1), row("c", "g1", 3, 4),
                               row("d", "g2", 5, NaN)};
  auto [groups, total] = assemble_tiles(rows, "change", {"amount"});
  EXPECT_EQ(total, 4);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].code, "g2");  // larger total size first
  EXPECT_EQ(groups[0].leaves[0].symbol, "b");
  EXPECT_NEAR(*groups[0].value, 1.0, 1e-12);          // d has no value
  EXPECT_NEAR(*groups[1].value, (2 + 12) / 4.0, 1e-12);  // size-weighted
  EXPECT_EQ(groups[1].leaves[0].symbol, "c");
  EXPECT_EQ(groups[0].leaves[1].value, std::nullopt);
  ASSERT_TRUE(groups[0].leaves[0].extra);
  EXPECT_EQ(groups[0].leaves[0].extra->items[0].second, std::nullopt);
  auto sums = assemble_tiles(rows, "amount", {}).first;
  EXPECT_NEAR(*sums[1].value, 6, 1e-12);
  EXPECT_FALSE(sums[1].leaves[0].extra.has_value());
  auto means = assemble_tiles(rows, "turnover", {}).first;
  EXPECT_NEAR(*means[1].value, 3, 1e-12);
}

TEST(Heatmap, EtfGroupsInRuleOrder) {
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {{"上证50ETF", "broad"}, {"黄金ETF", "commodity"}, {"中证医疗ETF", "broad"}, {"华宝添益日利", "money"},
               {"恒生国债ETF", "bond"}, {"光伏ETF", "theme"},     {"纳指ETF", "cross"}};
  for (const auto& c : cases) EXPECT_EQ(etf_group(c.name).first, c.code) << c.name;
  EXPECT_EQ(etf_group("光伏ETF").second, "行业主题");
}

TEST(Sentiment, RankScoreAndLevels) {
  EXPECT_DOUBLE_EQ(pct_rank(5, {1, 5, 5, 9}), 50);
  EXPECT_DOUBLE_EQ(pct_rank(9, {1, 5, 5, 9}), 87.5);
  EXPECT_DOUBLE_EQ(round_half_even(12.25, 1), 12.2);
  EXPECT_DOUBLE_EQ(round_half_even(12.35, 1), 12.3);  // 12.35 is below the tie in binary
  EXPECT_DOUBLE_EQ(round_half_even(0.2 / 0.75, 4), 0.2667);
  struct L {
    double t;
    const char* level;
  } levels[] = {{19.9, "freezing"}, {20, "cold"}, {59.9, "neutral"}, {79.9, "warm"}, {80, "hot"}};
  for (const auto& l : levels) EXPECT_EQ(level_of(l.t), l.level) << l.t;
  EXPECT_EQ(level_of(std::nullopt), std::nullopt);

  // 60 numeric values score, 59 do not; weights renormalised over the scored ones.
  RawTable raws;
  std::size_t n = 60;
  raws.dates.resize(n);
  raws.cols.assign(CN_COMPS.size(), std::vector<double>(n, NaN));
  for (std::size_t i = 0; i < n; ++i) {
    raws.dates[i] = static_cast<std::int32_t>(i);
    for (std::size_t c : {0u, 1u, 2u, 3u, 5u}) raws.cols[c][i] = static_cast<double>(i);
    if (i > 0) raws.cols[4][i] = 1;  // 59 values: unscored
  }
  Scored s = score_at(raws, n - 1, CN_COMPS);
  std::vector<double> want = {0.2667, 0.1333, 0.2, 0.2, 0, 0.2, 0};
  for (std::size_t c = 0; c < want.size(); ++c) EXPECT_DOUBLE_EQ(s.components[c].weight, want[c]) << c;
  EXPECT_EQ(s.components[4].score, std::nullopt);
  EXPECT_EQ(s.components[4].raw, 1);
  EXPECT_DOUBLE_EQ(*s.components[0].score, 99.2);  // (59 + 0.5) / 60
  EXPECT_DOUBLE_EQ(*s.components[1].score, 0.8);
  ASSERT_TRUE(s.temperature);
  EXPECT_DOUBLE_EQ(*s.temperature, round_half_even(0.2667 * 99.2 + 0.1333 * 0.8 + 0.2 * 99.2 + 0.2 * 0.8 + 0.2 * 99.2, 1));
}

TEST(Sentiment, AmountRatioNeedsTwentyPriorRows) {
  std::vector<BreadthRow> rows(22);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].date = static_cast<std::int32_t>(i);
    rows[i].amount = 100.0;
  }
  rows[21].amount = 200.0;
  RawTable t = cn_raws(rows);
  EXPECT_TRUE(std::isnan(t.cols[6][19]));
  EXPECT_DOUBLE_EQ(t.cols[6][20], 1.0);
  EXPECT_DOUBLE_EQ(t.cols[6][21], 2.0);
}

TEST(Periods, BaseDatesOnTheWeekdayCalendar) {
  set_calendar(nullptr);
  EXPECT_EQ(base_date("cn", "5d", WED), day(2026, 10, 7));
  EXPECT_EQ(base_date("cn", "ytd", day(2027, 1, 4)), day(2026, 12, 31));
  EXPECT_EQ(base_date("us", "1m", WED), day(2026, 9, 15));
  Column ex("ex_date", ColType::Date);
  for (std::int32_t d : {day(2026, 1, 1), day(2026, 6, 1), day(2026, 3, 1)}) ex.push_int(d);
  Table f({Column::of_text("symbol", {"A", "A", "B"}), ex, Column::of_f64("hfq_factor", {1.0, 1.1, 2.0})});
  auto at = factors_at(f, {{"A", day(2025, 1, 1)}, {"B", day(2027, 1, 1)}, {"C", WED}});
  EXPECT_DOUBLE_EQ(at["A"], 1.0);
  at = factors_at(f, {{"A", day(2026, 7, 1)}, {"B", day(2026, 1, 1)}, {"C", WED}});
  EXPECT_DOUBLE_EQ(at["A"], 1.1);
  EXPECT_DOUBLE_EQ(at["B"], 2.0);
  EXPECT_DOUBLE_EQ(at["C"], 1.0);
}

// ---- over a market database and stub sources -------------------------------

class World : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(WED, 16, 0));
  std::mutex mu;
  std::map<std::string, Table> answers;
  std::set<std::string> down;
  std::map<std::string, std::vector<Json>> asked;

  void SetUp() override {
    set_calendar(nullptr);
    heatmap_cache().clear();
    reset_tried_markets();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-overview-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
    rt->clock = clock;
    rt->router = market_test::stub_router(
        {"cn.spot", "cn.zt_pool", "cn.dt_pool", "cn.zb_pool", "cn.prev_zt_pool", "cn.fund_flow_rank", "us.spot",
          "hk.spot", "cn.etf_spot", "cn.industry_flow", "cn.concept_flow", "gl.region_top", "crypto.spot"},
        [this](const std::string& cap, const Json& params) -> RawAnswer {
          std::lock_guard lock(mu);
          asked[cap].push_back(params);
          if (down.count(cap) || !answers.count(cap)) throw std::runtime_error("down");
          return answers.at(cap);
        },
        clock);
  }
  void TearDown() override {
    rt->router->shutdown();
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }

  void add_stocks(const std::vector<std::string>& symbols, const std::string& board = "main") {
    std::vector<std::string> market(symbols.size(), "cn"), type(symbols.size(), "stock"),
        b(symbols.size(), board), sw(symbols.size(), "801010"), swn(symbols.size(), "农林牧渔");
    rt->securities->upsert(Table({Column::of_text("symbol", symbols), Column::of_text("market", market),
                                  Column::of_text("type", type), Column::of_text("name", symbols),
                                  Column::of_text("board", b), Column::of_text("sw_l1_code", sw),
                                  Column::of_text("sw_l1_name", swn)}),
                           {"symbol", "market", "type", "name", "board", "sw_l1_code", "sw_l1_name"});
  }
  static Table rows_table(std::size_t n) {
    Table t;
    t.set(Column::of_text("symbol", std::vector<std::string>(n, "x")));
    t.set(Column::of_text("name", std::vector<std::string>(n, "x")));
    t.set(Column::of_f64("change_pct", std::vector<double>(n, 1.0)));
    return t;
  }
  // The router checks each capability's required columns: spot-like answers
  // get the ones a test leaves out as empty columns.
  void answer(const std::string& cap, Table t) {
    if (cap.find("pool") == std::string::npos && cap.find("flow") == std::string::npos) {
      for (const char* c : {"symbol", "name", "price", "change_pct", "prev_close", "volume"}) {
        if (!t.has(c)) t.add(c, std::string_view(c) == "symbol" || std::string_view(c) == "name" ? ColType::Text
                                                                                                  : ColType::F64);
      }
    } else if (cap.find("pool") != std::string::npos) {
      for (const char* c : {"name", "change_pct"}) {
        if (!t.has(c)) t.add(c, std::string_view(c) == "name" ? ColType::Text : ColType::F64);
      }
    }
    std::lock_guard lock(mu);
    answers[cap] = std::move(t);
    rt->router->invalidate();
  }
  std::size_t calls(const std::string& cap) {
    std::lock_guard lock(mu);
    return asked[cap].size();
  }
};

// A spot table: n stocks at +1 %, `flagged` of them at the upper limit, one
// suspended (volume 0).
Table cn_spot(const std::vector<std::string>& symbols, std::size_t flagged) {
  Table t = data::empty_table({"symbol", "price", "prev_close", "change_pct", "volume", "amount", "turnover_pct",
                               "total_mv", "pe_dynamic"});
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    bool lim = i < flagged;
    bool suspended = i + 1 == symbols.size();
    t.col("symbol").push_text(symbols[i]);
    t.col("price").push(lim ? 11.0 : 10.1);
    t.col("prev_close").push(10.0);
    t.col("change_pct").push(lim ? 10.0 : 1.0);
    t.col("volume").push(suspended ? 0.0 : 1000.0);
    t.col("amount").push(1e6);
    t.col("turnover_pct").push(1.0);
    t.col("total_mv").push(1e9 * (i + 1));
    t.col("pe_dynamic").push(20.0);
  }
  t.as_of_us = to_micros(china(WED, 10, 30));
  return t;
}

std::vector<std::string> stock_names(std::size_t n) {
  std::vector<std::string> s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("SH:6" + std::to_string(10000 + i));
  return s;
}

TEST_F(World, CnBreadthLimitCountsFromThePools) {
  auto syms = stock_names(51);
  add_stocks(syms);
  answer("cn.spot", cn_spot(syms, 35));
  answer("cn.zt_pool", rows_table(40));
  answer("cn.zb_pool", rows_table(12));
  down.insert("cn.dt_pool");
  BreadthResult r = compute_cn_breadth(*rt, nullptr, china(WED, 10, 30));
  EXPECT_EQ(r.breadth.up, 50);  // the suspended one counts nowhere
  EXPECT_EQ(r.breadth.limit_up, 40);
  EXPECT_EQ(r.breadth.limit_down, 0);
  EXPECT_EQ(r.breadth.broken, 12);
  EXPECT_DOUBLE_EQ(r.breadth.amount, 50e6);
  EXPECT_NEAR(*r.breadth.amount_est, 200e6, 1);
  std::int64_t binned = 0;
  for (const auto& b : r.breadth.histogram) binned += b.count;
  EXPECT_EQ(binned, 50);

  answer("cn.zt_pool", rows_table(0));
  r = compute_cn_breadth(*rt, nullptr, china(WED, 10, 30));
  EXPECT_EQ(r.breadth.limit_up, 35);
  EXPECT_EQ(r.breadth.broken, std::nullopt);
}

TEST_F(World, CnBreadthFallsBackToStoredBarsAndSavingKeepsTheTemperature) {
  down.insert("cn.spot");
  EXPECT_THROW(
      {
        try {
          compute_cn_breadth(*rt, nullptr, china(WED, 10, 30));
        } catch (const QxError& e) {
          EXPECT_EQ(e.http_status(), 503);
          EXPECT_EQ(e.message(), "A 股实时行情暂时不可用，本地也没有日线数据");
          throw;
        }
      },
      QxError);
  add_stocks({"SH:600001"});
  Table bars = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
  for (auto [d, c] : std::vector<std::pair<std::int32_t, double>>{{WED - 1, 10}, {WED, 11}}) {
    bars.col("date").push_int(d);
    for (const char* k : {"open", "high", "low", "close"}) bars.col(k).push(c);
    bars.col("volume").push(100);
    bars.col("amount").push(5e5);
  }
  rt->bars_repo->upsert_daily("SH:600001", bars, "seed");
  // A later bar of a security that is no A-share stock leaves the day alone.
  Table later = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
  later.col("date").push_int(WED + 1);
  for (const char* k : {"open", "high", "low", "close", "volume", "amount"}) later.col(k).push(1.0);
  rt->bars_repo->upsert_daily("US:AAPL", later, "seed");
  BreadthResult r = compute_cn_breadth(*rt, nullptr, china(WED, 10, 30));
  EXPECT_TRUE(r.meta.stale);
  EXPECT_EQ(r.meta.source, "db");
  EXPECT_EQ(r.breadth.date.days, WED);
  EXPECT_EQ(r.breadth.up, 1);
  EXPECT_EQ(r.breadth.limit_up, 1);
  EXPECT_EQ(r.breadth.amount_est, std::nullopt);
  EXPECT_EQ(r.breadth.amount_prev, 5e5);  // from the stored bars of the day before

  save_breadth(*rt, r.breadth);
  rt->duck->execute("UPDATE market_breadth_daily SET temperature = 55 WHERE market = 'cn'");
  save_breadth(*rt, r.breadth);
  auto rows = load_rows(*rt, "cn");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].temperature, 55);
  EXPECT_EQ(rows[0].limit_up, 1);
}

TEST_F(World, PeriodReturnAcrossAnExDate) {
  add_stocks({"SH:600001"});
  Table bars = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
  bars.col("date").push_int(WED - 7);
  for (const char* k : {"open", "high", "low", "close"}) bars.col(k).push(10.0);
  bars.col("volume").push(1);
  bars.col("amount").push(1);
  rt->bars_repo->upsert_daily("SH:600001", bars, "seed");
  Column ex("ex_date", ColType::Date);
  ex.push_int(WED - 30);
  ex.push_int(WED - 2);
  Table f({ex, Column::of_f64("hfq_factor", {1.0, 1.1})});
  rt->bars_repo->replace_factors("SH:600001", f);
  auto r = period_returns(*rt, {"SH:600001", "SH:600002"}, {9.5, 1.0}, WED - 7, true, WED);
  EXPECT_NEAR(r[0], 4.5, 1e-9);
  EXPECT_TRUE(std::isnan(r[1]));
  r = period_returns(*rt, {"SH:600001"}, {9.5}, WED - 7, false, WED);
  EXPECT_NEAR(r[0], -5, 1e-9);
}

TEST_F(World, MainNetWindowNeedsEveryDay) {
  EXPECT_THROW(main_net_map(*rt, {"SH:600001"}, 5, WED), QxError);
  std::string sql = "INSERT INTO fund_flow_daily (symbol, date, main_net) VALUES ";
  for (int i = 0; i < 5; ++i) {
    std::int32_t d = back(i);
    sql += (i ? ", " : "") + std::string("('A', DATE '") + iso_date(d) + "', 1e6)";
    if (i < 4) sql += ", ('B', DATE '" + iso_date(d) + "', 1e6)";
  }
  rt->duck->execute(sql);
  MainNetMap m = main_net_map(*rt, {"B", "A", "C"}, 5, WED);
  EXPECT_TRUE(std::isnan(m.values[0]));
  EXPECT_DOUBLE_EQ(m.values[1], 5e6);
  EXPECT_TRUE(std::isnan(m.values[2]));
  EXPECT_EQ(m.part.source, "db");
}

TEST_F(World, CnHeatmapIsCachedAndAsksFiveDaysOfMainNet) {
  auto syms = stock_names(6);
  add_stocks(syms);
  answer("cn.spot", cn_spot(syms, 0));
  HeatmapPtr a = build_heatmap(*rt, "cn", "all", "1d", "change", "em_industry", china(WED, 10, 30));
  EXPECT_EQ(a->data.taxonomy, "sw_l1");  // no security has an em_industry
  EXPECT_EQ(a->data.total_count, 6);
  EXPECT_EQ(a->data.as_of_date.days, WED);
  std::size_t before = calls("cn.spot");
  HeatmapPtr b = build_heatmap(*rt, "cn", "all", "1d", "change", "em_industry", china(WED, 10, 30));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(calls("cn.spot"), before);

  // "5d" main net: the window holds 5 trading days; without stored flows the
  // metric is unavailable with its note.
  HeatmapPtr m = build_heatmap(*rt, "cn", "all", "5d", "main_net", "sw_l1", china(WED, 10, 30));
  EXPECT_EQ(m->data.unavailable_metrics, std::vector<std::string>{"main_net"});
  EXPECT_NE(m->meta.note.value_or("").find("主力净流入暂不可用：资金流历史还没有积累"), std::string::npos);

  EXPECT_THROW(build_heatmap(*rt, "cn", "sz50"), QxError);
  EXPECT_THROW(build_heatmap(*rt, "us", "sp500", "1d", "main_net"), QxError);
  EXPECT_THROW(build_heatmap(*rt, "crypto", "x", "5d", "change"), QxError);
}

// On a period map the tile's colour is the period's change, while each leaf
// still shows the day's change (labels and the hover card read it). The
// Hong Kong board joins when the shipped universe lists any stock.
TEST_F(World, PeriodMapsColourByThePeriodWhileLeavesShowTheDay) {
  const auto& universe = sync::hk_symbols::load_universe().items;
  const std::string hk = universe.empty() ? "HK:00700" : universe.front().symbol;
  std::vector<std::pair<std::string, std::string>> boards = {{"cn", "SH:600001"}, {"us", "US:AAPL"}};
  if (!universe.empty()) boards.emplace_back("hk", hk);
  add_stocks({"SH:600001"});
  answer("cn.spot", cn_spot({"SH:600001"}, 0));  // price 10.1, day +1 %
  rt->groups->replace_all_members(
      "gics", Table({Column::of_text("group_code", {"Information Technology"}), Column::of_text("symbol", {"US:AAPL"})}));
  for (const char* cap : {"us.spot", "hk.spot"}) {
    const std::string symbol = std::string(cap) == "us.spot" ? "US:AAPL" : hk;
    Table t = data::empty_table({"symbol", "price", "change_pct", "volume", "amount", "total_mv", "pe"});
    t.col("symbol").push_text(symbol);
    t.col("price").push(10.1);
    t.col("change_pct").push(1.0);
    t.col("volume").push(1000.0);
    t.col("amount").push(1e4);
    t.col("total_mv").push(1e9);
    t.col("pe").push(20.0);
    answer(cap, std::move(t));
  }
  // The Hong Kong board sizes its tiles by the stored market value only.
  rt->duck->execute("INSERT INTO daily_metrics (symbol, date, total_mv) VALUES ('" + hk + "', DATE '" +
                    iso_date(WED - 30) + "', 1e9)");

  for (const auto& [market, symbol] : boards) {
    SCOPED_TRACE(market);
    HeatmapPtr day = build_heatmap(*rt, market, "all", "1d", "change", "sw_l1", china(WED, 10, 30));
    ASSERT_EQ(day->data.total_count, 1);
    if (market != "cn") {
      // A board sized by market value is dated by its spot part; Hong Kong's
      // lists its universe after it.
      ASSERT_TRUE(day->meta.parts.has_value());
      std::vector<std::string> parts;
      for (const auto& [name, part] : *day->meta.parts) parts.push_back(name);
      const std::vector<std::string> want =
          market == "hk" ? std::vector<std::string>{"spot", "universe"} : std::vector<std::string>{"spot"};
      EXPECT_EQ(parts, want);
    }
    // The close five sessions back is half today's price: +100 % over the period.
    Table bars = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
    bars.col("date").push_int(base_date(market, "5d", day->data.as_of_date.days));
    for (const char* k : {"open", "high", "low", "close"}) bars.col(k).push(5.05);
    bars.col("volume").push(1);
    bars.col("amount").push(1);
    rt->bars_repo->upsert_daily(symbol, bars, "seed");

    HeatmapPtr week = build_heatmap(*rt, market, "all", "5d", "change", "sw_l1", china(WED, 10, 30));
    ASSERT_EQ(week->data.groups.size(), 1u);
    ASSERT_EQ(week->data.groups[0].leaves.size(), 1u);
    const auto& leaf = week->data.groups[0].leaves[0];
    EXPECT_EQ(leaf.symbol, symbol);
    ASSERT_TRUE(leaf.value.has_value());
    EXPECT_NEAR(*leaf.value, 100.0, 1e-9);
    EXPECT_EQ(leaf.change_pct, std::optional<double>(1.0));
    EXPECT_EQ(day->data.groups[0].leaves[0].change_pct, std::optional<double>(1.0));
  }
}

TEST_F(World, EtfBoardDropsMoneyFunds) {
  Table t = data::empty_table({"symbol", "name", "price", "change_pct", "amount"});
  for (int i = 0; i < 310; ++i) {
    t.col("symbol").push_text("SH:5" + std::to_string(10000 + i));
    t.col("name").push_text(i < 12 ? "货币ETF" + std::to_string(i) : "沪深300ETF" + std::to_string(i));
    t.col("price").push(1.0);
    t.col("change_pct").push(0.5);
    t.col("amount").push(i < 300 ? 1e9 - i : 0.0);
  }
  answer("cn.etf_spot", t);
  HeatmapPtr a = build_heatmap(*rt, "etf", "x", "1d", "amount", "sw_l1", china(WED, 10, 30));
  EXPECT_EQ(a->data.total_count, 288);
  EXPECT_EQ(a->data.unit, "CNY");
  EXPECT_EQ(a->meta.note, "ETF 面积为成交额");
}

TEST_F(World, SectorFlowOrdersAndShares) {
  Table t = data::empty_table({"name", "change_pct", "inflow", "outflow", "net", "count", "leader",
                               "leader_change_pct"});
  t.set(Column("leader", ColType::Text));
  for (auto [n, net] : std::vector<std::pair<const char*, double>>{{"银行", -5e8}, {"电子", 9e8}, {"汽车", 1e8}}) {
    t.col("name").push_text(n);
    t.col("net").push(net);
    for (const char* k : {"change_pct", "inflow", "outflow", "count", "leader_change_pct"}) t.col(k).push(1.0);
    t.col("leader").push_text("龙头");
  }
  answer("cn.industry_flow", t);
  SectorFlowAnswer cn = build_sector_flow(*rt, "cn", "industry", "5d");
  ASSERT_EQ(cn.data.items.size(), 3u);
  EXPECT_EQ(cn.data.items[0].name, "电子");
  EXPECT_EQ(cn.data.items[2].name, "银行");
  EXPECT_DOUBLE_EQ(*cn.data.total_net, 5e8);
  EXPECT_EQ(asked["cn.industry_flow"].back(), (Json{{"period", "5d"}}));

  Table region = data::empty_table({"symbol", "name", "sector", "price", "change_pct", "total_mv", "amount"});
  region.set(Column("sector", ColType::Text));
  for (auto [s, sec, amt] : std::vector<std::tuple<const char*, const char*, double>>{
           {"JP:1", "工业", 300}, {"JP:2", "工业", 100}, {"JP:3", "金融", 600}, {"JP:4", "能源", 0}}) {
    region.col("symbol").push_text(s);
    region.col("name").push_text(s);
    region.col("sector").push_text(sec);
    region.col("price").push(1.0);
    region.col("change_pct").push(1.0);
    region.col("total_mv").push(10.0);
    region.col("amount").push(amt);
  }
  region.as_of_us = to_micros(china(WED, 10, 30));
  answer("gl.region_top", region);
  SectorFlowAnswer jp = build_sector_flow(*rt, "jp", "concept", "1d");
  EXPECT_EQ(jp.data.kind, "industry");
  ASSERT_EQ(jp.data.items.size(), 2u);
  EXPECT_DOUBLE_EQ(*jp.data.items[0].share_pct + *jp.data.items[1].share_pct, 100);
  EXPECT_EQ(jp.meta.note, AMOUNT_NOTE);
  HeatmapPtr board = build_heatmap(*rt, "jp", "hs300", "1d", "amount");
  EXPECT_NE(board->meta.note, std::optional<std::string>(std::string(AMOUNT_NOTE)));  // cached board kept its note
  EXPECT_THROW(build_sector_flow(*rt, "jp", "industry", "5d"), QxError);
}

TEST_F(World, CnHistoryFromBarsAndRecompute) {
  // One main-board stock on limit-up three days running, then not; its first
  // five bars are listing days and not counted.
  add_stocks({"SH:600001"});
  std::vector<double> closes = {1.15, 1.15, 1.15, 1.15, 1.15, 1.15, 1.27, 1.40, 1.54, 1.50};
  Table bars = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
  for (std::size_t i = 0; i < closes.size(); ++i) {
    bars.col("date").push_int(back(static_cast<int>(closes.size() - 1 - i)));
    for (const char* k : {"open", "low", "close"}) bars.col(k).push(closes[i]);
    bars.col("high").push(i + 1 == closes.size() ? 1.69 : closes[i]);
    bars.col("volume").push(100);
    bars.col("amount").push(1e5);
  }
  rt->bars_repo->upsert_daily("SH:600001", bars, "seed");
  // A day already written by the live job keeps its values.
  rt->duck->execute("INSERT INTO market_breadth_daily (market, date, up, limit_up) VALUES ('cn', ?, 99, 7)",
                    {db::DateDays{prev_trading_day("cn", WED, 1)}});
  EXPECT_EQ(backfill_cn(*rt, 20), 4);
  auto rows = load_rows(*rt, "cn");
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::optional<double>> streaks, lu, br;
  for (const auto& r : rows) {
    streaks.push_back(r.max_streak);
    lu.push_back(r.limit_up);
    br.push_back(r.broken);
  }
  EXPECT_EQ(streaks, (std::vector<std::optional<double>>{0.0, 1.0, 2.0, std::nullopt, 0.0}));
  EXPECT_EQ(lu, (std::vector<std::optional<double>>{0.0, 1.0, 1.0, 7.0, 0.0}));
  EXPECT_EQ(br.back(), 1.0);  // high at the limit, close below
  EXPECT_EQ(rows[3].up, 99);
  EXPECT_EQ(rows[4].prev_zt_avg_change_pct.has_value(), true);

  EXPECT_EQ(recompute(*rt, "cn", rows[2].date), 3);
  rows = load_rows(*rt, "cn");
  EXPECT_FALSE(rows[0].components.has_value());
  ASSERT_TRUE(rows[4].components.has_value());
  EXPECT_NE(rows[4].components->find("\"name\":\"涨停家数\""), std::string::npos);
  EXPECT_EQ(rows[4].temperature, std::nullopt);  // too little history
}

TEST_F(World, SentimentViewWithoutHistory) {
  SentimentAnswer a = build_sentiment(*rt, "cn", 60, china(WED, 16, 0));
  EXPECT_EQ(a.data.temperature, std::nullopt);
  EXPECT_TRUE(a.data.history.empty());
  EXPECT_EQ(a.data.components.size(), CN_COMPS.size());
  EXPECT_EQ(a.meta.note, std::string(NOT_ENOUGH_NOTE));
  ASSERT_TRUE(a.meta.parts);
  EXPECT_EQ(a.meta.parts->items.size(), 1u);
  EXPECT_THROW(build_sentiment(*rt, "jp"), QxError);

  // A US view with too little history tries the derivation once per process.
  build_sentiment(*rt, "us", 60, china(WED, 16, 0));
  auto members = Table({Column::of_text("symbol", {"US:AAPL"}), Column::of_f64("weight", {1.0})});
  rt->groups->replace_members("gics", "Information Technology", members);
  Table bars = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
  for (int i = 0; i < 3; ++i) {
    bars.col("date").push_int(WED - 3 + i);
    for (const char* k : {"open", "high", "low", "close"}) bars.col(k).push(10.0 + i);
    bars.col("volume").push(1);
    bars.col("amount").push(1);
  }
  rt->bars_repo->upsert_daily("US:AAPL", bars, "seed");
  build_sentiment(*rt, "us", 60, china(WED, 16, 0));
  EXPECT_TRUE(load_rows(*rt, "us").empty());  // not tried again
  reset_tried_markets();
  build_sentiment(*rt, "us", 60, china(WED, 16, 0));
  EXPECT_FALSE(load_rows(*rt, "us").empty());
}

}  // namespace
}  // namespace qx::market
