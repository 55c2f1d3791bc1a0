// Recorded views in process over real databases, stored bars and a manual
// clock (weekday calendar; 2026-03-02 is a Monday): the flat band at exactly
// one percent, default and oldest dates, provisional prices (the latest close
// or a live quote from a router with a stub quote source) replaced by the
// stored close, suspension judged against the benchmark, a bonus issue inside
// the horizon, tag cleaning, the statistics' thresholds and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "services/alerts/alert_engine.h"
#include "services/market/tests/quote_fixture.h"
#include "services/workspace/decisions.h"

namespace qx::decisions {
namespace {

SysTime china(int d, int h, int m = 0) {
  return tz::from_local(*tz::make_local(2026, 3, static_cast<unsigned>(d), static_cast<unsigned>(h),
                                        static_cast<unsigned>(m)),
                        tz::Zone::Shanghai);
}
// Dates are plain day numbers, so arithmetic such as day(1) - 400 is valid.
std::int32_t day(int d) { return days_from_civil(2026, 3, static_cast<unsigned>(d)); }

// Records the system notifications the evaluation sends.
struct Notices : AlertEngine {
  std::vector<std::pair<std::string, Json>> sent;
  // The overrides below do nothing, as the tests here only look at notifications.
  std::set<std::string> price_symbols() const override { return {}; }
  void on_quotes(const std::vector<Quote>&) override {}
  void on_news(const std::vector<std::string>&, const std::vector<std::string>&,
               const std::vector<std::string>&) override {}
  std::int64_t notify_system(const std::string& title, const std::optional<std::string>&, const Json& payload,
                             const std::optional<std::vector<std::string>>&) override {
    sent.emplace_back(title, payload);
    // Returns 1, 2, 3 and so on, like the ids of stored events.
    return static_cast<std::int64_t>(sent.size());
  }
};

// Each test gets new databases and starts on Monday 2 March at 18:00, after the close, so a bar
// stored for that day counts as its final price.
class Views : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(2, 18));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
    // temporary or a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-views-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The calendar is shared by the whole process; resetting it keeps one set by another test from
    // changing due dates here.
    set_calendar(nullptr);
    rt->clock = clock;
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->alerts = notices;
    // Must run after the databases are set and before the upsert below, which uses the securities
    // repository it builds.
    build_repositories(*rt);
    // SH:600001 has an empty name on purpose, for the fallback check. Any symbol not listed here
    // is unknown to the service.
    rt->securities->upsert(
        Table({Column::of_text("symbol", {"SH:600000", "SH:600001", "SH:000300", "US:AAPL", "USI:SPX"}),
               Column::of_text("market", {"cn", "cn", "cn", "us", "us"}),
               Column::of_text("name", {"浦发银行", "", "沪深300", "Apple", "S&P 500"})}),
        {"symbol", "market", "name"});
  }
  void TearDown() override {
    // Releases the runtime and its database handles before the directory is removed.
    rt.reset();
    std::filesystem::remove_all(dir);
  }

  // Replaces a bar already stored for the same symbol and day. All four prices equal the close.
  void bar(const std::string& symbol, int d, double close) {
    rt->duck->execute(
        "INSERT OR REPLACE INTO bars_daily (symbol, date, open, high, low, close, volume, source) "
        "VALUES (?, ?, ?, ?, ?, ?, 1000, 'test')",
        {symbol, db::DateDays{day(d)}, close, close, close, close});
  }
  // Bars on every weekday from the 2nd to `last` at one close.
  void flat_bars(const std::string& symbol, int last, double close) {
    // Each call starts again from the 2nd and overwrites, so a bar with a different close has to
    // be stored after this call, not before.
    for (int d = 2; d <= last; ++d)
      if (is_trading_day("cn", day(d))) bar(symbol, d, close);
  }
  // Without `d` the date stays unset and create() picks it; confidence is fixed at 3.
  schemas::Decision record(const std::string& symbol, const std::string& view, std::int64_t horizon = 5,
                           std::optional<int> d = std::nullopt, std::vector<std::string> tags = {}) {
    schemas::DecisionIn in;
    in.symbol = symbol;
    in.view = view;
    in.horizon_days = horizon;
    in.confidence = 3;
    if (d) in.date = IsoDate{day(*d)};
    in.tags = std::move(tags);
    return create(*rt, in);
  }
  // Turns a refusal into Json for checking. A call that does not throw gives null, and exceptions
  // of other kinds pass through to the test.
  Json error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const QxError& e) {
      return Json{{"code", e.code()}, {"status", e.http_status()}, {"message", e.what()}, {"detail", e.detail() ? *e.detail() : Json()}};
    }
    return Json();
  }
};

// The flat band widens with the horizon: 1.5 is up over 5 days but flat over 20, and -3.0 is still
// flat over 60. The edge belongs to the band. The first case lands a hair above 1 in binary, so
// without rounding a move of exactly one percent would count as up.
TEST(ViewOutcome, BandsRoundedBeforeComparing) {
  struct Case {
    double ret;
    std::int64_t horizon;
    const char* out;
  };
  const Case cases[] = {
      {(10.10 / 10.00 - 1) * 100, 5, "flat"},  // 1.0000000000000009 in binary
      {1.01, 5, "up"},
      {-1.0, 5, "flat"},
      {-1.01, 5, "down"},
      {1.5, 20, "flat"},
      {2.01, 20, "up"},
      {-3.0, 60, "flat"},
      {-3.2, 60, "down"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.ret, c.horizon), c.out) << c.ret << " over " << c.horizon;
  // Each view is right for one outcome only: a flat result makes a bull view wrong, not undecided.
  EXPECT_TRUE(view_correct("bull", "up"));
  EXPECT_FALSE(view_correct("bull", "flat"));
  EXPECT_TRUE(view_correct("neutral", "flat"));
  EXPECT_TRUE(view_correct("bear", "down"));
  // Trimming comes before the duplicate check, so " 银行 " and "银行" merge. Empty tags go, the first
  // occurrence keeps its place, and the list stops at ten, which drops "j".
  EXPECT_EQ(clean_tags({" 银行 ", "银行", "", "  ", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}),
            (std::vector<std::string>{"银行", "a", "b", "c", "d", "e", "f", "g", "h", "i"}));
}

TEST_F(Views, OnePercentIsFlatAndOnePointZeroOneIsRightAfterTheHorizon) {
  for (const char* s : {"SH:600000", "SH:600001", "SH:000300"}) flat_bars(s, 2, 10.0);
  const auto flat = record("SH:600000", "bull");
  const auto up = record("SH:600001", "bull");
  EXPECT_EQ(flat.date.iso(), "2026-03-02");
  // Five trading days after Monday the 2nd are the 3rd, 4th, 5th, 6th and 9th; the weekend does
  // not count.
  EXPECT_EQ(flat.due_date.iso(), "2026-03-09");
  EXPECT_EQ(flat.price, 10.0);
  EXPECT_EQ(flat.name, "浦发银行");
  EXPECT_EQ(up.name, "600001");  // no stored name: the code
  // The record names no benchmark, so this is the default for the stock.
  EXPECT_EQ(flat.benchmark, "SH:000300");

  // Not due on Friday: nothing judged, nothing notified.
  clock->set(china(6, 18));
  flat_bars("SH:600000", 6, 10.0);
  EXPECT_EQ(evaluate_due(*rt).evaluated, 0);
  EXPECT_TRUE(notices->sent.empty());

  clock->set(china(9, 18));
  // From 10.00 to 10.10 is 1.0%, flat, so the bull view is wrong. The other stock's 10.101 is
  // 1.01%, just outside the band, so its view is right.
  bar("SH:600000", 9, 10.10);
  flat_bars("SH:600001", 6, 10.0);
  bar("SH:600001", 9, 10.101);
  flat_bars("SH:000300", 6, 10.0);
  bar("SH:000300", 9, 10.05);
  const EvalCounts n = evaluate_due(*rt);
  EXPECT_EQ(n.evaluated, 2);
  EXPECT_EQ(n.correct, 1);
  // Both entry prices were Monday's stored close from the start, so there was nothing to replace.
  EXPECT_EQ(n.prices_fixed, 0);
  const auto a = get(*rt, flat.id), b = get(*rt, up.id);
  EXPECT_EQ(a.correct, false);
  EXPECT_EQ(b.correct, true);
  EXPECT_NEAR(*a.outcome_ret_pct, 1.0, 1e-9);
  // The excess is the stock's return less the benchmark's: 1.0 minus 0.5, from 10.00 to 10.05.
  EXPECT_NEAR(*a.outcome_excess_pct, 0.5, 1e-9);
  EXPECT_TRUE(a.evaluated_at.has_value());
  // One notice covers the whole run, not one per judged view.
  ASSERT_EQ(notices->sent.size(), 1u);
  EXPECT_EQ(notices->sent[0].first, "到期复盘：2 条判断，其中 1 条与实际走势一致");
  EXPECT_EQ(notices->sent[0].second, (Json{{"route", "decisions"}, {"target", "decisions_eval"}}));

  // Judged views are never judged again.
  EXPECT_EQ(evaluate_due(*rt).evaluated, 0);
  EXPECT_EQ(notices->sent.size(), 1u);
  EXPECT_EQ(list_decisions(*rt, "open").size(), 0u);
  EXPECT_EQ(list_decisions(*rt, "evaluated").size(), 2u);
}

TEST_F(Views, DefaultDateOldestDateAndOneAnswerForEveryProblem) {
  flat_bars("SH:600000", 6, 10.0);
  clock->set(china(7, 10));  // Saturday
  // With no date given, a weekend falls back to the last trading day, Friday the 6th.
  EXPECT_EQ(record("SH:600000", "bull").date.iso(), "2026-03-06");

  clock->set(china(10, 10));
  // An explicit date may be a Saturday and is kept as given. Three days back from the 10th is the
  // 7th, the oldest date accepted.
  EXPECT_EQ(record("SH:600000", "bear", 20, 7).date.iso(), "2026-03-07");  // 3 days back
  // Validation collects each problem before refusing, so a form can mark all its fields at once.
  // The view is valid and is not listed; the order of the paths is part of the check.
  const Json e = error_of([&] {
    schemas::DecisionIn in;
    in.symbol = "SH:600000";
    in.view = "bull";
    in.horizon_days = 10;
    in.confidence = 6;
    in.date = IsoDate{day(6)};  // 4 days back
    in.benchmark = "not a symbol";
    create(*rt, in);
  });
  EXPECT_EQ(e["status"], 400);
  EXPECT_EQ(e["message"], "判断记录不合法");
  std::vector<std::string> paths;
  for (const auto& x : e["detail"]["errors"]) paths.push_back(x["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"horizon_days", "confidence", "date", "benchmark"}));
  EXPECT_EQ(e["detail"]["errors"][2]["message"], "只能记录最近 3 天内的判断");
}

TEST_F(Views, RefusalsNameTheirCause) {
  // CF:RB0 has no securities row either, yet the answer names the kind of instrument: that check
  // comes before the lookup.
  const Json futures = error_of([&] { record("CF:RB0", "bull"); });
  EXPECT_EQ(futures["message"], "只支持股票、ETF 或指数");
  EXPECT_EQ(futures["detail"]["errors"][0]["path"], "symbol");
  EXPECT_EQ(error_of([&] { record("SH:688999", "bull"); })["code"], "SYMBOL_NOT_FOUND");
  // The stock is known here but has no bars, so there is no price to record, and the answer
  // differs from an unknown symbol.
  const Json no_bars = error_of([&] { record("SH:600000", "bull"); });
  EXPECT_EQ(no_bars["message"], "取不到这个代码的日线");
  EXPECT_EQ(no_bars["detail"]["errors"][0]["message"], "取不到日线");
  // std::function gives the three lambdas one common type, so they can share a list. Reading,
  // deleting and updating a missing id must all answer alike.
  for (auto f : {std::function<void()>([&] { get(*rt, 99); }), std::function<void()>([&] { remove(*rt, 99); }),
                 std::function<void()>([&] { update(*rt, 99, {}); })}) {
    const Json nf = error_of(f);
    EXPECT_EQ(nf["status"], 404);
    EXPECT_EQ(nf["detail"]["resource"], "判断记录");
  }
}

TEST_F(Views, ProvisionalPriceIsReplacedBeforeTheHorizonEnds) {
  // No router is set in this runtime, so no live quote is available and the price has to come from
  // stored bars.
  clock->set(china(3, 10));  // Tuesday morning: only Monday's close stored
  bar("SH:600000", 2, 9.5);
  const auto d = record("SH:600000", "bull");
  EXPECT_EQ(d.date.iso(), "2026-03-03");
  EXPECT_EQ(d.price, 9.5);  // the latest close stands in
  clock->set(china(3, 18));
  bar("SH:600000", 3, 9.8);
  // The run corrects prices even when no view is due: 9.5 becomes 9.8 and the evaluated count
  // stays 0.
  const EvalCounts n = evaluate_due(*rt);
  EXPECT_EQ(n.prices_fixed, 1);
  EXPECT_EQ(n.evaluated, 0);
  EXPECT_EQ(get(*rt, d.id).price, 9.8);
  // Once replaced by the day's own close the price is final, so a second run finds nothing to
  // correct.
  EXPECT_EQ(evaluate_due(*rt).prices_fixed, 0);
}

TEST_F(Views, LiveQuotePriceIsFixedByTheFirstRunAfterTheClose) {
  // The quote world has its own runtime and only its router is lent to `rt`, so the same time is
  // set separately on this test's clock.
  quotes_test::QuoteWorld world(china(3, 10));
  world.set("SH:600000", {9.7, 1000});
  rt->router = world.rt->router;
  clock->set(china(3, 10));  // Tuesday's session: the day's bar is not stored yet
  // Stored so that the fallback would give 9.5; a price of 9.7 proves the quote was preferred.
  bar("SH:600000", 2, 9.5);
  const auto d = record("SH:600000", "bull");
  EXPECT_EQ(d.date.iso(), "2026-03-03");
  EXPECT_EQ(d.price, 9.7);  // the quote, not Monday's close
  // Half an hour after the 15:00 close, with Tuesday's bar stored, the run may replace the quote.
  clock->set(china(3, 15, 30));
  bar("SH:600000", 3, 9.8);
  EXPECT_EQ(evaluate_due(*rt).prices_fixed, 1);
  EXPECT_EQ(get(*rt, d.id).price, 9.8);
}

TEST_F(Views, SuspendedStockIsJudgedOnlyOnceTheBenchmarkArrived) {
  flat_bars("SH:600000", 2, 10.0);
  flat_bars("SH:000300", 2, 10.0);
  const auto d = record("SH:600000", "bear");
  clock->set(china(9, 18));
  // The last bar before the gap; its close of 9.0 is what the view is judged by later.
  bar("SH:600000", 3, 9.0);  // then suspended
  flat_bars("SH:000300", 6, 10.0);
  // With both series ending before the 9th, a missing stock bar could just mean that data is late,
  // so judging now would risk a wrong result.
  EXPECT_EQ(evaluate_due(*rt).evaluated, 0);  // the benchmark lacks the due date too
  EXPECT_FALSE(get(*rt, d.id).correct.has_value());
  // The benchmark now has the due date and the stock does not, which shows the stock did not
  // trade. Its last close counts: 9.0 against 10.0 is -10%, and the bear view is right.
  bar("SH:000300", 9, 10.0);
  EXPECT_EQ(evaluate_due(*rt).evaluated, 1);
  const auto judged = get(*rt, d.id);
  EXPECT_EQ(judged.correct, true);
  EXPECT_NEAR(*judged.outcome_ret_pct, -10.0, 1e-9);
}

TEST_F(Views, BonusIssueInsideTheHorizonIsNoLoss) {
  flat_bars("SH:600000", 2, 20.0);
  flat_bars("SH:000300", 2, 10.0);
  const auto d = record("SH:600000", "neutral");
  clock->set(china(9, 18));
  for (int x : {3, 4}) bar("SH:600000", x, 20.0);
  for (int x : {5, 6, 9}) bar("SH:600000", x, 10.1);  // one bonus share per share from the 5th
  flat_bars("SH:000300", 9, 10.0);
  // Closes are compared after multiplying by the factor in force on their day: 20.0 × 1 at entry,
  // 10.1 × 2 = 20.2 at the end, a gain of 1.0%. Raw prices would show a loss of 49.5%. The first
  // factor is dated long before the entry so that it covers that day.
  rt->duck->execute("INSERT INTO adj_factors (symbol, ex_date, hfq_factor) VALUES ('SH:600000', ?, 1.0), "
                    "('SH:600000', ?, 2.0)",
                    {db::DateDays{day(1) - 400}, db::DateDays{day(5)}});
  evaluate_due(*rt);
  const auto judged = get(*rt, d.id);
  EXPECT_NEAR(*judged.outcome_ret_pct, 1.0, 1e-9);
  EXPECT_EQ(judged.correct, true);  // flat: exactly the band
}

TEST_F(Views, StatsNeedFiveOverallAndThreePerGroup) {
  // Writes rows directly, past create()'s checks, to set the verdict at will; nullopt stands for a
  // view not yet judged.
  auto insert = [&](const char* view, int horizon, int conf, const char* tags, std::optional<int> correct) {
    rt->sqlite->execute(
        "INSERT INTO decisions (symbol, date, view, horizon_days, confidence, price, benchmark, tags, due_date, "
        "correct, created_at) VALUES ('SH:600000', '2026-03-02', ?, ?, ?, 10, 'SH:000300', ?, '2026-03-09', ?, "
        "'2026-03-02T00:00:00+00:00')",
        {view, horizon, conf, tags, correct});
  };
  insert("bull", 5, 3, R"(["银行","短线"])", 1);
  insert("bull", 5, 3, R"(["银行"])", 0);
  insert("bear", 20, 5, R"(["银行"])", 1);
  insert("neutral", 60, 1, "[]", 1);
  insert("bull", 5, 2, R"(["银行"])", std::nullopt);  // open
  auto s = stats(*rt);
  // All 5 views count in n, but only 4 are judged, one short of the overall minimum, so no ratio
  // is given.
  EXPECT_EQ(s.n, 5);
  EXPECT_EQ(s.evaluated, 4);
  EXPECT_FALSE(s.accuracy_ratio.has_value());
  ASSERT_EQ(s.by_tag.size(), 2u);
  // Groups hold judged views only and come in key order, not by size: "短线" with one view precedes
  // "银行" with three. The open view also has the tag "银行" but is left out, which gives 2 right of
  // 3.
  EXPECT_EQ(s.by_tag[0].key, "短线");
  EXPECT_FALSE(s.by_tag[0].accuracy_ratio.has_value());
  EXPECT_EQ(s.by_tag[1].key, "银行");
  EXPECT_EQ(s.by_tag[1].n, 3);
  EXPECT_NEAR(*s.by_tag[1].accuracy_ratio, 2.0 / 3.0, 1e-12);
  std::vector<std::string> keys;
  for (const auto& g : s.by_view) keys.push_back(g.key);
  // A fixed order, not the alphabet, which would put bear first.
  EXPECT_EQ(keys, (std::vector<std::string>{"bull", "bear", "neutral"}));
  keys.clear();
  for (const auto& g : s.by_confidence) keys.push_back(g.key);
  // Confidence 2 is missing because its only view is still open.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "3", "5"}));
  // The fifth judged view reaches the minimum: 4 right of 5 is 0.8.
  insert("bear", 5, 3, "[]", 1);
  s = stats(*rt);
  EXPECT_NEAR(*s.accuracy_ratio, 0.8, 1e-12);
}

TEST_F(Views, TagsAreCleanedAndPatchesTouchOnlyWhatWasSent) {
  flat_bars("SH:600000", 2, 10.0);
  const auto d = record("SH:600000", "bull", 60, std::nullopt, {" 银行 ", "银行", "", "低估"});
  EXPECT_EQ(d.tags, (std::vector<std::string>{"银行", "低估"}));
  schemas::DecisionPatch p;
  p.reason = "业绩改善";
  // Setting the value is not enough: update() applies only fields named in `present`, so the tags
  // stay untouched.
  p.present.add("reason");
  auto changed = update(*rt, d.id, p);
  EXPECT_EQ(changed.reason, "业绩改善");
  EXPECT_EQ(changed.tags, d.tags);
  schemas::DecisionPatch clear;
  // A field that is present but empty clears the stored value; this is how a caller removes all
  // tags without touching the reason.
  clear.present.add("tags");
  changed = update(*rt, d.id, clear);
  EXPECT_TRUE(changed.tags.empty());
  EXPECT_EQ(changed.reason, "业绩改善");
  remove(*rt, d.id);
  EXPECT_TRUE(list_decisions(*rt).empty());
}

}  // namespace
}  // namespace qx::decisions
