// Loading a backtest's data from a real market database: the benchmark's
// days, the warm-up, listing ages, factors, market values and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/store/calendar.h"
#include "services/backtest/load.h"
#include "services/backtest/run_store.h"
#include "services/backtest/tests/market_fixture.h"

namespace qx::backtest {
namespace {

using testing::Market;

Resolved range(std::int32_t start, std::int32_t end) {
  Resolved r;
  r.start = start;
  r.end = end;
  r.benchmark = "SH:000300";
  return r;
}

TEST(BacktestLoad, DaysWarmUpFactorsAndValues) {
  Market m;
  const std::int32_t start = days_from_civil(2024, 1, 2), end = days_from_civil(2024, 6, 28);
  m.bars("SH:000300", m.weekdays.front(), end, 3500);
  m.bars("SZ:000001", m.weekdays.front(), end);
  m.bars("SZ:000002", days_from_civil(2024, 3, 1), end);            // listed mid-range
  m.bars("SZ:000003", m.weekdays.front(), days_from_civil(2023, 6, 30));  // gone before the range
  m.duck->execute("INSERT INTO adj_factors VALUES ('SZ:000001', ?, 1.0), ('SZ:000001', ?, 2.0)",
                  {db::DateDays{days_from_civil(2022, 1, 3)}, db::DateDays{days_from_civil(2024, 3, 1)}});
  m.duck->execute("INSERT INTO securities (symbol, name, board, is_st) VALUES ('SZ:000001', '平安银行', 'main', false), "
                  "('SZ:000002', '万科Ａ', 'main', true)");
  m.duck->execute("INSERT INTO daily_metrics (symbol, date, total_mv) VALUES ('SZ:000001', ?, 1e10)",
                  {db::DateDays{start}});

  BacktestData d = load(*m.duck, range(start, end), {"SZ:000001", "SZ:000002", "SZ:000003", "SZ:000009"}, true);
  EXPECT_EQ(d.days.front(), start);
  EXPECT_EQ(d.days.back(), end);
  EXPECT_EQ(d.bench_close.front(), 3500);
  EXPECT_EQ(d.warm_start, prev_trading_day("cn", start, 300));
  ASSERT_EQ(d.symbols.size(), 2u);
  const SymbolData& a = d.symbols[0];
  EXPECT_EQ(a.symbol, "SZ:000001");
  EXPECT_EQ(a.date.front(), d.warm_start);
  EXPECT_GT(a.list_base, 0);
  EXPECT_EQ(a.f.front(), 1.0);
  EXPECT_EQ(a.f.back(), 2.0);
  EXPECT_EQ(a.board, "main");
  ASSERT_TRUE(a.total_mv);
  EXPECT_EQ((*a.total_mv)[static_cast<std::size_t>(std::find(a.date.begin(), a.date.end(), start) - a.date.begin())], 1e10);
  EXPECT_TRUE(std::isnan(a.total_mv->back()));
  const SymbolData& b = d.symbols[1];
  EXPECT_EQ(b.date.front(), days_from_civil(2024, 3, 1));
  EXPECT_EQ(b.list_base, 0);
  EXPECT_TRUE(b.is_st);
  EXPECT_EQ(limit_pct_of("cn", b), 5);
  EXPECT_EQ(limit_pct_of("us", b), std::nullopt);
  EXPECT_EQ(std::vector<double>(b.f.begin(), b.f.end()), std::vector<double>(b.date.size(), 1.0));
  EXPECT_EQ(d.names.size(), 2u);
  EXPECT_EQ(d.warnings, (std::vector<std::string>{SURVIVOR_NOTE}));
}

// Rows come back in storage order: here two symbols' rows are stored
// interleaved and newest first, with a missing turnover. Each symbol gets its
// own rows in date order with every column still on its date, a missing value
// as NaN, and a listed universe comes back ascending (within each batch).
TEST(BacktestLoad, RowsStoredOutOfOrderLandOnTheirSymbolAndDate) {
  Market m;
  const std::int32_t start = days_from_civil(2024, 1, 2), end = days_from_civil(2024, 6, 28);
  m.bars("SH:000300", m.weekdays.front(), end, 3500);
  std::vector<std::int32_t> days;
  for (auto d : m.weekdays)
    if (d >= days_from_civil(2023, 1, 2)) days.push_back(d);
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    for (const char* sym : {"SZ:000005", "SH:600001"}) {
      const double v = *it + (sym[1] == 'H' ? 0.25 : 0.5);  // tells date and symbol apart
      m.duck->execute("INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      {sym, db::DateDays{*it}, v + 1, v + 2, v + 3, v, v + 4, v + 5,
                       *it == days[10] ? db::Value() : db::Value(v + 6)});
    }
  }
  m.duck->execute("INSERT INTO adj_factors VALUES ('SH:600001', ?, 1.5), ('SH:600001', ?, 1.0)",
                  {db::DateDays{days[20]}, db::DateDays{days[0]}});

  BacktestData d = load(*m.duck, range(start, end), {"SZ:000005", "SH:600001"});
  ASSERT_EQ(d.symbols.size(), 2u);
  EXPECT_EQ(d.symbols[0].symbol, "SH:600001");
  EXPECT_EQ(d.symbols[1].symbol, "SZ:000005");
  for (const SymbolData& s : d.symbols) {
    const double tag = s.symbol == "SH:600001" ? 0.25 : 0.5;
    ASSERT_TRUE(std::is_sorted(s.date.begin(), s.date.end()));
    ASSERT_EQ(s.date.size(), static_cast<std::size_t>(std::count_if(days.begin(), days.end(), [&](auto x) {
                return x >= d.warm_start;
              })));
    for (std::size_t i = 0; i < s.date.size(); ++i) {
      const double v = s.date[i] + tag;
      ASSERT_EQ(s.close[i], v) << s.symbol << " " << i;
      ASSERT_EQ(s.open[i], v + 1);
      ASSERT_EQ(s.high[i], v + 2);
      ASSERT_EQ(s.low[i], v + 3);
      ASSERT_EQ(s.volume[i], v + 4);
      ASSERT_EQ(s.amount[i], v + 5);
      if (s.date[i] == days[10]) ASSERT_TRUE(std::isnan(s.turnover_pct[i]));
      else ASSERT_EQ(s.turnover_pct[i], v + 6);
      ASSERT_EQ(s.f[i], tag == 0.25 && s.date[i] >= days[20] ? 1.5 : 1.0);
    }
  }
}

TEST(BacktestLoad, Refusals) {
  Market m;
  const std::int32_t start = days_from_civil(2024, 1, 2);
  auto field_of = [&](const std::function<void()>& fn) -> std::string {
    try {
      fn();
    } catch (const QxError& e) {
      return (*e.detail())["field"].get<std::string>() + " " + e.message();
    }
    return "";
  };
  EXPECT_EQ(field_of([&] { load(*m.duck, range(start, start + 200), {"SZ:000001"}); }),
            "benchmark 基准 SH:000300 在区间内没有日线数据");
  m.bars("SH:000300", start, start + 200);
  // 59 trading days in range.
  std::int32_t end59 = m.weekdays[static_cast<std::size_t>(
      std::find(m.weekdays.begin(), m.weekdays.end(), start) - m.weekdays.begin() + 58)];
  EXPECT_EQ(field_of([&] { load(*m.duck, range(start, end59), {"SZ:000001"}); }),
            "start 回测区间至少需要 60 个交易日（现在 59 个）");
  EXPECT_EQ(field_of([&] { load(*m.duck, range(start, start + 200), {}); }), "universe 股票池为空");
}

}  // namespace
}  // namespace qx::backtest

namespace qx::backtest {
namespace {

TEST(BacktestLoad, Universes) {
  testing::Market m;
  m.duck->execute("INSERT INTO securities (symbol, name, type, delisted) VALUES "
                  "('SZ:000002', '乙', 'stock', false), ('SH:600000', '甲', 'stock', NULL), "
                  "('SZ:000009', '退', 'stock', true), ('SH:510300', 'ETF', 'etf', false), ('US:AAPL', 'Apple', 'stock', false)");
  UniverseSources src;
  src.index_members = [](std::string_view index) {
    return index == "SH:000300" ? std::vector<std::string>{"SH:600000", "SZ:000002"} : std::vector<std::string>{};
  };
  src.sp500 = [] { return std::vector<std::string>{"US:MSFT", "US:AAPL", "US:MSFT"}; };
  src.watchlist = [](std::optional<std::int64_t>) { return std::vector<std::string>{"US:AAPL", "SZ:000002", "SH:600000"}; };
  auto settings = [](std::string_view text) {
    return schema::from_json<schemas::BacktestSettings>(parse_json(text));
  };
  EXPECT_EQ(universe(*m.duck, settings("{}"), src), (std::vector<std::string>{"SH:600000", "SZ:000002"}));
  EXPECT_EQ(universe(*m.duck, settings(R"({"market":"us","universe":{"kind":"index","index":"SH:000905"}})"), src),
            (std::vector<std::string>{"US:AAPL", "US:MSFT"}));
  EXPECT_EQ(universe(*m.duck, settings(R"({"universe":{"kind":"all"}})"), src),
            (std::vector<std::string>{"SH:600000", "SZ:000002"}));
  EXPECT_EQ(universe(*m.duck, settings(R"({"universe":{"kind":"watchlist"}})"), src),
            (std::vector<std::string>{"SH:600000", "SZ:000002"}));
  EXPECT_EQ(universe(*m.duck, settings(R"({"universe":{"kind":"list","symbols":["SZ:000002","SH:600000","SZ:000002"]}})"), src),
            (std::vector<std::string>{"SZ:000002", "SH:600000"}));
  try {
    universe(*m.duck, settings(R"({"universe":{"kind":"list","symbols":["SZ:000002","SZ:999999","US:AAPL"]}})"), src);
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.message(), "股票池里有不存在或不属于该市场的代码：SZ:999999、US:AAPL");
    EXPECT_EQ((*e.detail())["field"], "universe.symbols");
  }
}

}  // namespace
}  // namespace qx::backtest
