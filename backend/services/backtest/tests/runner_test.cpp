// Backtests in process over a real market database: the whole chain from
// settings to result tables (run twice, and with and without the worker
// pool, for the same bits; later bars changing nothing earlier), the grid
// checks, and the walk-forward and sensitivity runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "core/app/schema.h"
#include "core/base/errors.h"
#include "services/backtest/robust_run.h"
#include "services/backtest/runner.h"
#include "services/backtest/synthetic_market.h"
#include "services/backtest/tests/market_fixture.h"
#include "services/strategy_code/worker_process.h"

namespace qx::backtest {
namespace {

using testing::Market;

// The benchmark and two stocks whose closes zigzag so that a 5/20-day cross
// happens often, up to end.
void zigzag(Market& m, std::int32_t end) {
  m.bars("SH:000300", m.weekdays.front(), end, 3500);
  // Each close is 10 plus or minus 2 on a sine of the day number. Dividing by 5 or 7 gives periods
  // of about 31 and 44 days, slow enough for a 5-day average to cross a 20-day one and different
  // enough that the two stocks do not trade in step.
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
}

// Wraps a block definition as a strategy. The params given here are kept apart from the
// definition's own defaults, which lets a test override one of them or add a name the definition
// lacks.
strategy::StrategySpec blocks(const char* definition, ParamMap params = {}) {
  strategy::StrategySpec spec;
  spec.mode = "blocks";
  spec.definition = std::make_shared<const Json>(parse_json(definition));
  spec.params = std::move(params);
  return spec;
}

// Settings over the two zigzag stocks, read through the schema so that every other member takes
// its default, such as execution at the next open.
schemas::BacktestSettings settings_of(const char* start, const char* end) {
  return schema::from_json<schemas::BacktestSettings>(
      Json{{"start", start}, {"end", end}, {"universe", {{"kind", "list"}, {"symbols", {"SZ:000001", "SZ:000002"}}}}});
}

const std::vector<std::string> kPair{"SZ:000001", "SZ:000002"};

// The lengths of both averages are parameters, so a grid can vary them without a new definition.
// zigzag() inserts no listing date, and min_list_days 0 keeps listing age out of the result.
const char* kCross = R"({"version":1,"params":{"fast":5,"slow":20},
  "entry":{"cross":"up","a":{"ind":"MA","params":[{"param":"fast"}]},"b":{"ind":"MA","params":[{"param":"slow"}]}},
  "exit":{"cross":"down","a":{"ind":"MA","params":[{"param":"fast"}]},"b":{"ind":"MA","params":[{"param":"slow"}]}},
  "filters":{"min_list_days":0}})";

// Every column of two tables holds the same bits (NaN equal to NaN).
void expect_same(const Table& a, const Table& b, const char* what) {
  // Names and row counts are asserted first because the loop below indexes b with the columns and
  // rows of a. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(a.column_names(), b.column_names()) << what;
  ASSERT_EQ(a.rows(), b.rows()) << what;
  for (const auto& name : a.column_names()) {
    const Column &x = a.col(name), &y = b.col(name);
    for (std::size_t i = 0; i < a.rows(); ++i) {
      ASSERT_EQ(x.is_null(i), y.is_null(i)) << what << "." << name << "[" << i << "]";
      // Both cells are null here, since the line above has already compared their null state, and
      // there is no value left to read.
      if (x.is_null(i)) continue;
      if (x.type == ColType::Text) {
        ASSERT_EQ(x.text(i), y.text(i)) << what << "." << name << "[" << i << "]";
      } else {
        const double u = x.number(i), v = y.number(i);
        // NaN is not equal to itself, so a pair of NaNs has to be accepted explicitly.
        ASSERT_TRUE(u == v || (std::isnan(u) && std::isnan(v))) << what << "." << name << "[" << i << "]";
      }
    }
  }
}

// Compares two whole results: metrics as JSON text, warnings including their order, then the four
// tables cell by cell.
void expect_same(const RunResult& a, const RunResult& b) {
  EXPECT_EQ(dump_json(a.metrics), dump_json(b.metrics));
  EXPECT_EQ(a.warnings, b.warnings);
  expect_same(a.frames.series, b.frames.series, "series");
  expect_same(a.frames.trades, b.frames.trades, "trades");
  expect_same(a.frames.holdings, b.frames.holdings, "holdings");
  expect_same(a.frames.rejected, b.frames.rejected, "rejected");
}

TEST(BacktestRunner, SingleBlockBacktestInProcess) {
  Market m;
  zigzag(m, days_from_civil(2024, 6, 28));
  strategy::StrategySpec spec = blocks(R"({"version":1,
    "entry":{"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
    "exit":{"cross":"down","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
    "filters":{"min_list_days":0}})");
  auto settings = settings_of("2024-01-02", "2024-06-28");
  std::vector<int> progress;
  RunOptions options;
  // In process first; this result is the reference for the repeated run, the pool run and the run
  // on changed bars.
  options.use_pool = false;
  options.progress = [&](int p, const std::string&) { progress.push_back(p); };
  RunResult a = run_single(*m.duck, spec, settings, {"SZ:000001", "SZ:000002"}, options);
  EXPECT_EQ(a.metrics["days"], static_cast<std::int64_t>(a.frames.series.rows()));
  EXPECT_GT(a.metrics["trades"].get<std::int64_t>(), 2);
  EXPECT_GT(a.frames.trades.rows(), 2u);
  // The reason text is built from the block definition with its lengths filled in, here 5 and 20.
  EXPECT_EQ(*a.frames.trades.col("entry_reason").text(0), "MA(5) 上穿 MA(20)");
  EXPECT_NE(std::find(a.warnings.begin(), a.warnings.end(), SURVIVOR_NOTE), a.warnings.end());
  // The range covers about six months, well under the 252 days at which this warning stops.
  EXPECT_NE(std::find(a.warnings.begin(), a.warnings.end(), "回测区间不足一年"), a.warnings.end());
  // A run first reports 100, and its last report does not pass 950.
  EXPECT_EQ(progress.front(), 100);
  EXPECT_LE(progress.back(), 950);
  // The same request again: the same bits.
  RunResult b = run_single(*m.duck, spec, settings, {"SZ:000001", "SZ:000002"}, options);
  expect_same(a, b);

  // Through the worker pool (block workers of the backend): the same bits.
  if (const char* backend = std::getenv("QUIBEX_BACKEND"); backend && std::filesystem::exists(backend)) {
    strategy::set_worker_executable(backend);
    options.use_pool = true;
    expect_same(a, run_single(*m.duck, spec, settings, {"SZ:000001", "SZ:000002"}, options));
  } else {
    ADD_FAILURE() << "QUIBEX_BACKEND names no backend";
  }

  // Every bar after day k changed: nothing up to k changes.
  const std::size_t k = 60;
  const Column& dates = a.frames.series.col("date");
  // The date column holds microseconds since 1970. Dividing by the microseconds of a day gives the
  // day number that the bars are filtered by.
  const auto day_k = static_cast<std::int32_t>(dates.i64[k] / (86400LL * 1000000));
  // Open, close and amount change by different factors, so prices, signals and turnover all differ
  // after day k. Should any step look ahead, a row at or before k would move.
  m.duck->execute("UPDATE bars_daily SET open = open * 1.3, close = close * 0.7, amount = amount * 5 WHERE date > ?",
                  {db::DateDays{day_k}});
  options.use_pool = false;
  RunResult c = run_single(*m.duck, spec, settings, {"SZ:000001", "SZ:000002"}, options);
  // Rows 0 to k inclusive, 61 in all. Day k itself belongs to them, as its own bar is unchanged
  // and a signal from its close is executed no earlier than the next open.
  const std::vector<std::size_t> first_rows = [&] {
    std::vector<std::size_t> rows(k + 1);
    for (std::size_t i = 0; i <= k; ++i) rows[i] = i;
    return rows;
  }();
  expect_same(a.frames.series.take(first_rows), c.frames.series.take(first_rows), "series up to k");
  // The counterpart to the check above: the final equity has to differ, or the update never
  // reached the simulation and the equal rows would prove nothing.
  EXPECT_NE(a.frames.series.col("equity").number(a.frames.series.rows() - 1),
            c.frames.series.col("equity").number(c.frames.series.rows() - 1));
}

// Returns the error a call was refused with, so that a test can look at its code, message and
// detail. A call that is not refused records a failure and yields an internal error, which lets
// the caller carry on.
QxError refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const QxError& e) {
    return e;
  }
  ADD_FAILURE() << "not refused";
  return internal_error();
}

TEST(BacktestRunner, GridChecks) {
  // "extra" is a key of the settings' params only: a grid may name it too.
  const auto spec = blocks(kCross, {{"extra", 1}});
  // One refused grid. sensitivity selects the checker, and an empty message means that only the
  // code is compared.
  struct Case {
    const char* name;
    Grid grid;
    bool sensitivity;
    std::string code, message;
  };
  // eleven holds 2 to 12 and ten holds 20 to 29, so fast stays below slow in every pair and only
  // the 11 × 10 = 110 combinations are at fault.
  std::vector<double> eleven, ten;
  for (int i = 0; i < 11; ++i) eleven.push_back(2 + i);
  for (int i = 0; i < 10; ++i) ten.push_back(20 + i);
  // Candidates are compared as numbers, so 3 and 3.0 repeat each other. The value 0.5 passes the
  // grid's own rules and is refused by the strategy's validation, hence the different code.
  // Unknown names are gathered into one message.
  const std::vector<Case> cases = {
      {"no parameter", {}, false, "BAD_REQUEST", "grid 至少需要一个参数"},
      {"unknown names", {{"nope", {1}}, {"fast", {3}}, {"other", {1}}}, false, "BAD_REQUEST",
       "参数 nope、other 不在策略的参数里"},
      {"no candidates", {{"fast", {3}}, {"slow", {}}}, false, "BAD_REQUEST", "参数 slow 没有候选值"},
      {"repeated candidate", {{"fast", {3, 4, 3.0}}}, false, "BAD_REQUEST", "参数 fast 的候选值有重复"},
      {"a value the strategy refuses", {{"fast", {3, 0.5}}}, false, "DSL_INVALID", ""},
      {"three parameters", {{"fast", {3, 4}}, {"slow", {20, 30}}, {"extra", {1, 2}}}, true, "BAD_REQUEST",
       "参数敏感性只支持 1–2 个参数"},
      {"one candidate", {{"fast", {3}}}, true, "BAD_REQUEST", "参数 fast 需要 2–15 个候选值"},
      {"110 combinations", {{"fast", eleven}, {"slow", ten}}, true, "BAD_REQUEST", "参数组合数不能超过 100（现在 110）"},
  };
  for (const auto& c : cases) {
    QxError e = refusal([&] {
      if (c.sensitivity) check_sensitivity(spec, c.grid);
      else check_grid(spec, c.grid, "wf.grid");
    });
    EXPECT_EQ(e.code(), c.code) << c.name;
    if (c.message.empty()) continue;
    EXPECT_EQ(e.message(), c.message) << c.name;
    // The detail names the field at fault. check_grid() is told its path by the caller, while
    // check_sensitivity() takes none and reports grid.grid.
    EXPECT_EQ((*e.detail())["field"], c.sensitivity ? "grid.grid" : "wf.grid") << c.name;
  }
  // Two parameters with two candidates each give 2 × 2 = 4 combinations, and the extra name from
  // the settings counts as known.
  EXPECT_EQ(check_grid(spec, {{"extra", {1, 2}}, {"fast", {3, 5}}}, "wf.grid").size(), 4u);
  // Swaps 29 for 40 in ten and cuts eleven to ten values. The product is then exactly 100, the
  // largest that is accepted.
  ten.pop_back();
  eleven.resize(10);
  ten.push_back(40);
  EXPECT_EQ(check_sensitivity(spec, {{"fast", eleven}, {"slow", ten}}).size(), 100u);
}

TEST(BacktestRunner, WalkForwardAndSensitivityOverTheStore) {
  Market m;
  zigzag(m, days_from_civil(2024, 6, 28));
  const auto spec = blocks(kCross);
  const auto settings = settings_of("2023-01-02", "2024-06-28");
  RunOptions options;
  options.use_pool = false;
  std::vector<std::pair<int, std::string>> progress;
  options.progress = [&](int p, const std::string& message) { progress.emplace_back(p, message); };

  // Six months of training and three of testing. Six months after 2023-01-02 is Sunday 2023-07-02,
  // so the first test window opens on Monday 2023-07-03.
  WalkForwardSpec wf{6, 3, std::nullopt, "ann_ret"};
  // Two combinations per window: fast is chosen from 3 and 5, while slow has a single candidate
  // and has to come back as 20 each time.
  RunResult w = run_walk_forward(*m.duck, spec, settings, kPair, wf, {{"fast", {3, 5}}, {"slow", {20}}}, options);
  const Json& windows = w.metrics["windows"];
  ASSERT_EQ(windows.size(), 3u);  // the fourth test window would end after the range
  EXPECT_EQ(windows[0]["train"][0], "2023-01-02");
  EXPECT_EQ(windows[0]["test"][0], "2023-07-03");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i]["best_params"]["slow"], 20.0);
    if (i) {
      // Test windows do not overlap: each starts after the previous one has ended, so no day is
      // counted twice out of sample.
      EXPECT_GT(IsoDate::parse(windows[i]["test"][0].get<std::string>())->days,
                IsoDate::parse(windows[i - 1]["test"][1].get<std::string>())->days);
    }
  }
  const Column& dates = w.frames.series.col("date");
  // The series joins the test windows into one. Strictly rising dates show that no day repeats
  // where two windows meet.
  for (std::size_t i = 1; i < w.frames.series.rows(); ++i) EXPECT_GT(dates.i64[i], dates.i64[i - 1]);
  EXPECT_EQ(dates.i64[0] / (86400LL * 1000000), IsoDate::parse("2023-07-03")->days);
  EXPECT_EQ(w.metrics["objective"], "ann_ret");
  // The trade count of the joined metrics matches the joined table, whose ids run from 1 to n
  // across the windows instead of starting again in each.
  EXPECT_EQ(w.metrics["oos"]["trades"], static_cast<std::int64_t>(w.frames.trades.rows()));
  for (std::size_t i = 0; i < w.frames.trades.rows(); ++i)
    EXPECT_EQ(w.frames.trades.col("id").integer(i), static_cast<std::int64_t>(i + 1));
  for (std::size_t i = 0; i < w.frames.holdings.rows(); ++i)
    EXPECT_TRUE(w.frames.holdings.col("symbol").text(i) == "SZ:000001" ||
                w.frames.holdings.col("symbol").text(i) == "SZ:000002");
  EXPECT_EQ(w.warnings.front(), SURVIVOR_NOTE);
  // The last report comes from the third of three windows and ends at the same 950 that bounds a
  // single run.
  EXPECT_EQ(progress.back().first, 950);
  EXPECT_EQ(progress.back().second, "样本外窗口 3/3");
  // The same test again: the same bits.
  expect_same(w, run_walk_forward(*m.duck, spec, settings, kPair, wf, {{"fast", {3, 5}}, {"slow", {20}}}, options));

  // Too short for two windows, refused inside the run as at submission.
  QxError shortr = refusal([&] {
    // One window of 12 + 6 months needs a year and a half, and this range has under thirteen
    // months. The refusal names the whole wf record, not one of its members.
    run_walk_forward(*m.duck, spec, settings_of("2023-06-01", "2024-06-28"), kPair, {12, 6, std::nullopt, "sharpe"},
                     {{"fast", {3}}}, options);
  });
  EXPECT_EQ((*shortr.detail())["field"], "wf");

  // Three combinations: only fast varies, and slow keeps the 20 from the definition.
  RunResult s = run_sensitivity(*m.duck, spec, settings, kPair, {{"fast", {3, 5, 8}}}, "sharpe", options);
  EXPECT_EQ(s.metrics["params"], Json::array({"fast"}));
  EXPECT_EQ(s.metrics["values"].size(), 3u);
  // Fixes the number of metrics, so adding or removing one means changing this line too.
  EXPECT_EQ(s.metrics["best_metrics"].size(), 28u);
  // The best combination's single run gives the same tables and metrics.
  const double best = s.metrics["best"]["fast"];
  RunResult single = run_single(*m.duck, blocks(kCross, {{"fast", best}}), settings, kPair, options);
  EXPECT_EQ(dump_json(s.metrics["best_metrics"]), dump_json(single.metrics));
  expect_same(s.frames.series, single.frames.series, "series");
  expect_same(s.frames.trades, single.frames.trades, "trades");
  // Checked in one direction only: the sensitivity run may add warnings of its own but must not
  // lose one that the single run gives.
  for (const auto& warning : single.warnings)
    EXPECT_NE(std::find(s.warnings.begin(), s.warnings.end(), warning), s.warnings.end()) << warning;
}

// The synthetic market: the same rows on every write, with its bonus
// issues, suspensions, limit opens, ST flags, delisted stocks and index
// members, and a backtest over it in process.
TEST(BacktestRunner, SyntheticMarket) {
  // Two separate databases written from one spec, so equal content can only come from the
  // generator being deterministic.
  Market a, b;
  const SyntheticSpec spec{400, days_from_civil(2022, 1, 3), days_from_civil(2023, 12, 29)};
  SyntheticMarket ma = write_synthetic_market(*a.duck, spec);
  SyntheticMarket mb = write_synthetic_market(*b.duck, spec);
  // A sum of row hashes does not depend on the order in which rows are read. The modulo keeps each
  // term near 1e9 at most, so the total over some hundred thousand rows fits a BIGINT.
  const char* digest =
      "SELECT count(*), CAST(sum(hash(symbol, date, open, high, low, close, volume, amount) % 1000000007) AS BIGINT) "
      "FROM bars_daily";
  auto da = a.duck->rows(digest), db_ = b.duck->rows(digest);
  EXPECT_EQ(da[0][0].as_int(), db_[0][0].as_int());
  EXPECT_EQ(da[0][1].as_int(), db_[0][1].as_int());
  EXPECT_EQ(ma.listed.size(), 400u);
  EXPECT_EQ(ma.listed, mb.listed);
  // Runs a query on the first market and returns its first cell as an integer.
  auto one = [&](const std::string& sql, const db::Params& p = {}) { return a.duck->rows(sql, p)[0][0].as_int(); };
  EXPECT_EQ(one("SELECT count(*) FROM securities WHERE delisted"), 2);
  EXPECT_EQ(one("SELECT count(*) FROM securities WHERE is_st"), 4);
  EXPECT_EQ(one("SELECT count(*) FROM index_members WHERE index_symbol = 'SH:000300'"), 300);
  EXPECT_EQ(one("SELECT count(*) FROM adj_factors WHERE hfq_factor = 2"), 9);
  // A bonus stock's raw close about halves on its ex-date.
  EXPECT_EQ(one("SELECT count(*) FROM (SELECT close / lag(close) OVER (ORDER BY date) AS r, date FROM bars_daily "
                "WHERE symbol = 'SH:600000') WHERE date = ? AND r BETWEEN 0.4 AND 0.6",
                {db::DateDays{ma.bonus_day}}),
            1);
  // Every 40th stock misses 20 days in a row; some opens sit at the limit.
  EXPECT_EQ(one("SELECT count(*) FROM bars_daily WHERE symbol = 'SZ:000001'") + 20,
            one("SELECT count(*) FROM bars_daily WHERE symbol = 'SH:000300'"));
  // An open at the limit equals the previous close times 1.1, rounded to two decimals. The
  // partition by symbol keeps one stock's last close from serving as another's first.
  EXPECT_GT(one("SELECT count(*) FROM (SELECT open, lag(close) OVER (PARTITION BY symbol ORDER BY date) AS pc, "
                "symbol FROM bars_daily WHERE symbol LIKE 'SH:60%') WHERE open = round(pc * 1.1, 2)"),
            10);

  RunOptions o;
  o.use_pool = false;
  // The start lies five months after the first bar, so the 20-day average has its history from the
  // first day of the backtest.
  RunResult r = run_single(*a.duck, blocks(kCross), settings_of("2022-06-01", "2023-12-29"), {ma.listed[0], ma.listed[1]}, o);
  EXPECT_GT(r.metrics["trades"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace qx::backtest
