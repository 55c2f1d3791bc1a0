// The live Shanghai chain and the exchange IV backfill in process, over real
// databases, a test clock and a source router whose stub implementations
// answer from tables the test holds (a request without an answer fails): the
// risk figures of the previous trading day when the session's are empty,
// quotes joined by id, the backfill's dates, skips and success mark, and the
// activity that never raises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/sync_state_repo.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_snap.h"
#include "services/derivatives/options_vol.h"
#include "services/market/tests/stub_sources.h"

namespace qx::options {
namespace {

std::int32_t lv_day(const char* iso) { return *parse_iso_date(iso); }

Column date_col(const char* name, std::vector<std::int32_t> v) {
  Column c(name, ColType::Date);
  for (auto d : v) c.push_int(d);
  return c;
}

Table greeks(std::int32_t trade_date) {
  return Table({date_col("trade_date", {trade_date, trade_date, trade_date, trade_date}),
                Column::of_text("security_id", {"1", "2", "3", "4"}),
                Column::of_text("contract", {"510050C2610M02800", "510050P2610M02800", "510050C2610A02900",
                                             "510300C2610M04000"}),
                Column::of_text("name", {"a", "b", "c", "d"}), Column::of_f64("delta", {0.55, -0.45, 0.5, 0.5}),
                Column::of_f64("theta", {-0.001, -0.001, -0.001, -0.001}),
                Column::of_f64("gamma", {2, 2, 2, 2}), Column::of_f64("vega", {0.003, 0.003, 0.003, 0.003}),
                Column::of_f64("iv", {0.21, 0.23, 0.3, 0.4})});
}

class OptionsLive : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::map<std::string, Table> answers;  // capability or capability@date -> table
  std::map<std::string, int> calls;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-options-live-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    set_calendar(nullptr);
    rt->router = market_test::stub_router(
        {"opt.sse_greeks", "opt.sse_quotes", "cn.quote", "us.quote", "cn.etf_daily"},
        [this](const std::string& cap, const Json& params) -> RawAnswer {
          ++calls[cap];
          if (params.contains("date")) return answers.at(cap + "@" + params["date"].get<std::string>());
          return answers.at(cap);
        });
    // Monday 2026-10-19, 16:00 in China: the mainland session has closed.
    rt->clock = std::make_shared<ManualClock>(*parse_iso_time("2026-10-19T08:00:00Z"));
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
  }
  void TearDown() override {
    rt->router.reset();
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(OptionsLive, ShanghaiChainFallsBackToThePreviousDaysRiskFigures) {
  answers["opt.sse_greeks@2026-10-19"] = greeks(lv_day("2026-10-19")).take({});
  answers["opt.sse_greeks@2026-10-16"] = greeks(lv_day("2026-10-16"));
  Column ts("ts", ColType::Instant);
  ts.push_int(to_micros(*parse_iso_time("2026-10-19T06:59:58Z")));
  ts.push_null();
  Column expiry("expiry", ColType::Date);
  expiry.push_int(lv_day("2026-10-27"));
  expiry.push_null();
  answers["opt.sse_quotes"] = Table({Column::of_text("security_id", {"2", "1"}), Column::of_f64("bid", {0.05, 0.1}),
                                     Column::of_f64("last", {0.051, 0.11}), Column::of_f64("ask", {0.052, 0.12}),
                                     Column::of_f64("oi", {100, 200}), Column::of_f64("strike", {9, 9}),
                                     Column::of_f64("volume", {5, 6}), expiry, ts});
  LiveChain live = live_chain(*rt, "SH:510050");
  ASSERT_EQ(live.rows.size(), 2u);  // the A contract and the other underlying's are dropped
  EXPECT_EQ(live.meta.note, std::optional<std::string>("希腊值与 IV 为上交所 2026-10-16 日终数据"));
  EXPECT_EQ(live.rows[0].contract, "510050C2610M02800");
  EXPECT_EQ(iso_date(live.rows[0].expiry), "2026-10-28");  // the quote has no date: from the code
  EXPECT_DOUBLE_EQ(*live.rows[0].bid, 0.1);
  EXPECT_EQ(iso_date(live.rows[1].expiry), "2026-10-27");  // the quote's own date wins
  EXPECT_DOUBLE_EQ(live.rows[1].strike, 2.8);              // the quote's strike is ignored
  EXPECT_FALSE(live.underlying_price);
  EXPECT_FALSE(live.iv30);

  ChainRows c = chain_rows(*rt, "SH:510050", false);
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(c.rows[0].multiplier, 10000);
  EXPECT_EQ(c.rows[0].greeks_source, "source");
  EXPECT_NEAR(*c.iv30, 0.21, 1e-12);  // no price: the call whose delta is nearest 0.5

  EXPECT_THROW(market_of("SH:600519"), QxError);
  // Without the US option capability registered the activity still answers.
  auto [a, part] = options_activity(*rt, "US:AAPL");
  EXPECT_TRUE(a.unusual_options.empty());
  EXPECT_TRUE(part.stale);
  EXPECT_EQ(part.note->rfind("没有期权数据：", 0), 0u) << *part.note;
}

TEST_F(OptionsLive, ExchangeIvBackfillFillsMissingDaysOnce) {
  const std::int32_t end = lv_day("2026-10-16");
  for (std::int32_t d = end - 10; d <= end; ++d) {
    if (d != lv_day("2026-10-09")) answers["opt.sse_greeks@" + iso_date(d)] = greeks(d);  // the 9th fails
  }
  rt->duck->execute("INSERT INTO iv_daily (underlying, date, iv30, source) VALUES ('SH:510300', DATE '2026-10-14', "
                    "0.5, 'sse')");
  const std::int64_t written = backfill_sse_iv(*rt, nullptr, 10, end);
  // Weekdays 10-06 .. 10-16: nine, less the 14th (stored for one of the five)
  // and the failing 9th, for the two underlyings with standard contracts.
  EXPECT_EQ(written, 14);
  Table t = rt->duck->df("SELECT date, iv30, source FROM iv_daily WHERE underlying = 'SH:510050' ORDER BY date");
  ASSERT_EQ(t.rows(), 7u);
  EXPECT_NEAR(t.col("iv30").number(0), 0.22, 1e-12);  // call and put at the strike of the delta nearest 0.5
  EXPECT_EQ(*t.col("source").text(0), "sse");
  EXPECT_TRUE(rt->sync_state->has_success(IV_BACKFILL_TASK, "cn"));
  EXPECT_EQ(calls["opt.sse_greeks"], 8);  // one request per date to fill
}

}  // namespace
}  // namespace qx::options
