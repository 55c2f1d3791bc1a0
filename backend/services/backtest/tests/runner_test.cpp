// A single block-strategy backtest in process over a real market database:
// the whole chain from settings to result tables, run twice for the same bits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "core/app/schema.h"
#include "services/backtest/runner.h"
#include "services/backtest/tests/market_fixture.h"

namespace qx::backtest {
namespace {

using testing::Market;

TEST(BacktestRunner, SingleBlockBacktestInProcess) {
  Market m;
  const std::int32_t start = days_from_civil(2024, 1, 2), end = days_from_civil(2024, 6, 28);
  m.bars("SH:000300", m.weekdays.front(), end, 3500);
  // Two stocks whose closes zigzag so that a 5/20-day cross happens often.
  for (const char* sym : {"SZ:000001", "SZ:000002"}) {
    m.duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
        "SELECT ?, CAST(d AS DATE), c, c * 1.01, c * 0.99, c, 1e6, c * 1e6, 1 FROM ("
        "  SELECT d, round(10 + 2 * sin(epoch(d) / 86400 / ?), 2) AS c "
        "  FROM generate_series(CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), INTERVAL 1 DAY) t(d) "
        "  WHERE isodow(d) <= 5)",
        {std::string(sym), sym[8] == '1' ? 5.0 : 7.0, db::DateDays{m.weekdays.front()}, db::DateDays{end}});
  }
  m.duck->execute("INSERT INTO securities (symbol, name, board, is_st) VALUES ('SZ:000001', '甲', 'main', false), "
                  "('SZ:000002', '乙', 'main', false)");
  strategy::StrategySpec spec;
  spec.mode = "blocks";
  spec.definition = std::make_shared<const Json>(parse_json(R"({"version":1,
    "entry":{"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
    "exit":{"cross":"down","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
    "filters":{"min_list_days":0}})"));
  auto settings = schema::from_json<schemas::BacktestSettings>(
      parse_json(R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:000001","SZ:000002"]}})"));
  std::vector<int> progress;
  RunOptions options;
  options.use_pool = false;
  options.progress = [&](int p, const std::string&) { progress.push_back(p); };
  RunResult a = run_single(*m.duck, spec, settings, {"SZ:000001", "SZ:000002"}, options);
  EXPECT_EQ(a.metrics["days"], static_cast<std::int64_t>(a.frames.series.rows()));
  EXPECT_GT(a.metrics["trades"].get<std::int64_t>(), 2);
  EXPECT_GT(a.frames.trades.rows(), 2u);
  EXPECT_EQ(*a.frames.trades.col("entry_reason").text(0), "MA(5) 上穿 MA(20)");
  EXPECT_NE(std::find(a.warnings.begin(), a.warnings.end(), SURVIVOR_NOTE), a.warnings.end());
  EXPECT_NE(std::find(a.warnings.begin(), a.warnings.end(), "回测区间不足一年"), a.warnings.end());
  EXPECT_EQ(progress.front(), 100);
  EXPECT_LE(progress.back(), 950);
  // The same request again: the same bits.
  RunResult b = run_single(*m.duck, spec, settings, {"SZ:000001", "SZ:000002"}, options);
  EXPECT_EQ(dump_json(a.metrics), dump_json(b.metrics));
  for (std::size_t i = 0; i < a.frames.series.rows(); ++i)
    EXPECT_EQ(a.frames.series.col("equity").number(i), b.frames.series.col("equity").number(i));
}

}  // namespace
}  // namespace qx::backtest
