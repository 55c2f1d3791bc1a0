// The Sina implementations through the real registry and router against the
// fake upstream loaded with the family's fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/providers/sina.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"
#include "data/router/source_router.h"
#include "core/app/runtime.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/router/runtime_router.h"
#include "data/store/securities_repo.h"
#include "fake_upstream.h"

#include <unistd.h>

namespace qx::sina {
namespace {

class SinaSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    load_providers();
    bind_sina_providers();
  }
  fake::FakeUpstream fake;
  std::unique_ptr<SourceRouter> router;

  void SetUp() override {
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "sina");
    data::set_endpoint_override(fake.url());
    reset_router();
  }
  // A fresh router: no breaker remembers earlier failures.
  void reset_router() {
    RouterOptions o;
    o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    o.fetch_threads = 2;
    router = std::make_unique<SourceRouter>(std::move(o));
  }
  void TearDown() override {
    router.reset();
    provider_context().reset();
    data::clear_endpoint_override();
  }

  FetchResult fetch(std::string_view cap, const Json& params = Json::object()) {
    return router->fetch(cap, params, FetchOptions{.ttl_s = 0});
  }
};

std::optional<std::size_t> row_of_sina_site(const Table& t, std::string_view symbol) {
  const auto& s = t.col("symbol");
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s.text(i) == symbol) return i;
  return std::nullopt;
}

TEST_F(SinaSite, EveryDatasetAnswersItsFixture) {
  struct Case {
    std::string capability;
    Json params;
    std::string source;
    std::size_t rows;
  } cases[] = {
      {"cn.daily", {{"symbol", "SH:600519"}, {"start", "20261015"}}, "sina.stock_zh_a_daily", 2},
      {"cn.daily", {{"symbol", "SZ:000001"}, {"start", "20261001"}, {"end", "20261016"}}, "sina.stock_zh_a_daily",
       7},
      {"cn.adj_factor", {{"symbol", "SH:600519"}}, "sina.stock_zh_a_daily_hfq", 3},
      {"cn.index_spot", Json::object(), "sina.stock_zh_index_spot_sina", 2},
      {"cn.index_daily", {{"symbol", "SH:000300"}}, "sina.stock_zh_index_daily", 3},
      {"cn.etf_daily", {{"symbol", "SH:510300"}}, "sina.fund_etf_hist_sina", 3},
      {"cn.etf_spot", Json::object(), "sina.fund_etf_category_sina", 2},
      {"cn.trade_dates", Json::object(), "sina.tool_trade_date_hist_sina", 8797},
      {"cn.minute", {{"symbol", "SH:600519"}, {"period", 5}}, "sina.stock_zh_a_minute", 3},
      {"hk.index_spot", Json::object(), "sina.stock_hk_index_spot_sina", 2},
      {"hk.daily", {{"symbol", "HK:00700"}}, "sina.stock_hk_daily", 2},
      {"hk.index_daily", {{"symbol", "HKI:HSI"}}, "sina.stock_hk_index_daily_sina", 2},
      {"us.index", {{"symbol", "USI:SPX"}, {"period", "1mo"}}, "sina.index_us_stock_sina", 3},
      {"gl.commodity_spot", Json::object(), "sina.futures_foreign_commodity_realtime", 2},
      {"gl.commodity_daily", {{"symbol", "GF:GC"}}, "sina.futures_foreign_hist", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability);
    try {
      auto r = fetch(c.capability, c.params);
      EXPECT_EQ(r.source, c.source);
      EXPECT_EQ(r.df->rows(), c.rows);
    } catch (const QxError& e) {
      ADD_FAILURE() << e.what() << " " << (e.detail() ? e.detail()->dump() : "");
    }
  }
}

TEST_F(SinaSite, ValuesOfTheLists) {
  // The packed daily file: prices, volume in shares and turnover in yuan;
  // the share counts give shares outstanding and the turnover rate.
  auto daily = fetch("cn.daily", {{"symbol", "SH:600519"}});
  ASSERT_EQ(daily.df->rows(), 3u);
  EXPECT_EQ(daily.df->col("date").integer(2), *parse_iso_date("2026-10-16"));
  EXPECT_DOUBLE_EQ(daily.df->col("close").number(2), 1712.5);
  EXPECT_DOUBLE_EQ(daily.df->col("volume").number(2), 2345678);
  EXPECT_DOUBLE_EQ(daily.df->col("amount").number(2), 4012345678);
  EXPECT_DOUBLE_EQ(daily.df->col("outstanding_share").number(2), 1256197800);  // 125,619.78 x 10,000 shares
  EXPECT_DOUBLE_EQ(daily.df->col("turnover_pct").number(2), 2345678 / 1256197800.0 * 100);

  // The whole history of a stock listed in 1991, every session of the calendar.
  auto whole = fetch("cn.daily", {{"symbol", "SZ:000001"}});
  EXPECT_EQ(whole.df->col("date").integer(0), *parse_iso_date("1991-04-03"));
  EXPECT_EQ(whole.df->col("date").integer(whole.df->rows() - 1), *parse_iso_date("2026-10-16"));
  EXPECT_GT(whole.df->rows(), 8000u);
  EXPECT_DOUBLE_EQ(whole.df->col("outstanding_share").number(0), 26500000);  // the 1991 count

  // The calendar: the decoded list and the day it lacks.
  auto dates = fetch("cn.trade_dates");
  const auto& td = dates.df->col("trade_date");
  EXPECT_EQ(td.integer(0), *parse_iso_date("1990-12-19"));
  std::size_t added = 0;
  for (std::size_t i = 0; i < td.size(); ++i) added += td.integer(i) == *parse_iso_date("1992-05-04");
  EXPECT_EQ(added, 1u);

  // An index answers the older packed form (no turnover).
  auto index = fetch("cn.index_daily", {{"symbol", "SH:000300"}});
  EXPECT_TRUE(std::isnan(index.df->col("amount").number(0)));
  EXPECT_GT(index.df->col("volume").number(0), 0);

  auto factors = fetch("cn.adj_factor", {{"symbol", "SH:600519"}});
  EXPECT_EQ(factors.df->col("ex_date").integer(0), *parse_iso_date("2001-08-27"));  // ascending
  EXPECT_EQ(factors.df->col("hfq_factor").number(2), 8.6541);

  auto minute = fetch("cn.minute", {{"symbol", "SH:600519"}, {"period", 5}});
  EXPECT_EQ(minute.df->col("ts").integer(0), to_micros(*parse_iso_time("2026-10-16T06:50:00Z")));

  auto hk = fetch("hk.spot");  // the quote-line universe is empty: the list answers
  EXPECT_EQ(hk.source, "sina.stock_hk_spot");
  ASSERT_TRUE(hk.df->has("pe"));
  auto baba = *row_of_sina_site(*hk.df, "HK:09988");
  EXPECT_EQ(hk.df->col("suspended").integer(baba), 1);
  ASSERT_EQ(hk.attempts.size(), 2u);
  EXPECT_NE(hk.attempts[0].error->find("NotApplicable"), std::string::npos);

  auto hk_index = fetch("hk.index_spot");
  EXPECT_TRUE(row_of_sina_site(*hk_index.df, "HKI:HSCEI"));
  EXPECT_TRUE(std::isnan(hk_index.df->col("volume").number(0)));

  auto gl = fetch("gl.commodity_spot");
  auto gc = *row_of_sina_site(*gl.df, "GF:GC");
  EXPECT_EQ(gl.df->col("name").text(gc), "COMEX黄金");
  EXPECT_NEAR(gl.df->col("change").number(gc), 4.5, 1e-9);
  EXPECT_EQ(gl.df->col("ts").integer(gc), to_micros(*parse_iso_time("2026-10-16T06:59:58Z")));
  EXPECT_DOUBLE_EQ(gl.df->col("price_cny").number(gc), 19011.52);  // field 14
  EXPECT_TRUE(std::isnan(gl.df->col("price_cny").number(*row_of_sina_site(*gl.df, "GF:CL"))));  // 0: none given
}

TEST_F(SinaSite, WholeMarketListAndQuoteLines) {
  // No stored symbols: the quote lines have nothing to ask (not counted),
  // the whole-market list answers.
  auto listed = fetch("cn.spot");
  EXPECT_EQ(listed.source, "sina.stock_zh_a_spot");
  auto pa = *row_of_sina_site(*listed.df, "SZ:000001");
  EXPECT_EQ(listed.df->col("suspended").integer(pa), 1);
  EXPECT_EQ(listed.df->col("price").number(pa), 11.2);
  EXPECT_EQ(router->breaker("sina.hq_batch").consecutive_failures, 0);

  ProviderOps ops;
  ops.cn_symbols = [] { return std::vector<std::string>{"SH:600519", "SH:000001"}; };
  ops.shares = [](const std::vector<std::string>&) {
    Table t = empty_shares_table();
    t.col("symbol").push_text("SH:600519");
    t.col("total_shares").push(1256197800);
    t.col("float_shares").push(1256197800);
    return t;
  };
  provider_context().inject(ops);
  auto spot = fetch("cn.spot");
  EXPECT_EQ(spot.source, "sina.hq_batch");
  auto mt = *row_of_sina_site(*spot.df, "SH:600519");
  EXPECT_DOUBLE_EQ(spot.df->col("total_mv").number(mt), 1712.5 * 1256197800);
  EXPECT_DOUBLE_EQ(spot.df->col("amplitude_pct").number(mt), (1720.0 - 1695.0) / 1690.0 * 100);

  fake.clear_log();
  fetch("cn.quote", {{"symbols", {"SH:600519", "HK:00700", "junk", "SZ:000001"}}});
  auto reqs = fake.requests("/sina.hq/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/sina.hq/list=sh600519,sz000001");
}

TEST_F(SinaSite, LoudAndQuietFailures) {
  // A changed answer of a packed file names the dataset and what is wrong.
  struct Case {
    std::string capability;
    Json params;
    std::string path;
    std::string body;
    std::string expect;
  } cases[] = {
      {"cn.trade_dates", Json::object(), "/sina.finance/realstock/company/klc_td_sh.txt",
       "<html><body>blocked</body></html>", "ParseError: sina.tool_trade_date_hist_sina: body is not a script"},
      {"cn.trade_dates", Json::object(), "/sina.finance/realstock/company/klc_td_sh.txt",
       "var datelist=\"\";var KLC_TD_SH=datelist;", "sina.tool_trade_date_hist_sina: encoded text is empty"},
      {"cn.trade_dates", Json::object(), "/sina.finance/realstock/company/klc_td_sh.txt",
       R"(["1990-12-19","1990-12-20"])", "sina.tool_trade_date_hist_sina: body is not a script"},
      {"cn.trade_dates", Json::object(), "/sina.finance/realstock/company/klc_td_sh.txt",
       "var datelist=\"LC/AAApNDXCw6m\";", "sina.tool_trade_date_hist_sina: encoded text is cut short"},
      {"cn.index_daily", {{"symbol", "SH:000300"}}, "/sina.finance/realstock/company/sh000300/hisdata/klc_kl.js",
       "var KLC_KL_sh000300=\"%%%\";", "sina.stock_zh_index_daily: encoded text has a character outside"},
      {"cn.etf_daily", {{"symbol", "SH:510300"}}, "/sina.finance/realstock/company/sh510300/hisdata_klc2/klc_kl.js",
       "var KLC_K2_sh510300=\"K2/\";", "sina.fund_etf_hist_sina: encoded text ends without its closing record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reset_router();
    fake.on("GET", c.path, fake::Reply::text(c.body));
    try {
      fetch(c.capability, c.params);
      ADD_FAILURE() << "a changed answer was taken as data";
    } catch (const QxError& e) {
      EXPECT_NE(e.detail()->dump().find(c.expect), std::string::npos) << e.detail()->dump();
    }
  }

  // The share counts: a changed answer fails the daily naming the member;
  // "(null)" (a code without counts) leaves the turnover rate missing.
  struct ShareCase {
    std::string body;
    std::string expect;  // "" for an answer
  } share_cases[] = {
      {"<html>busy</html>", "ParseError: sina.stock_zh_a_daily: body not JSON"},
      {R"(var KKE_ShareAmount_sh600519=([{"date":"2001-08-27"}]);)", "sina.stock_zh_a_daily: share count amount missing"},
      {R"(var KKE_ShareAmount_sh600519=([{"day":"2001-08-27","amount":1}]);)", "sina.stock_zh_a_daily: share count date"},
      {"var KKE_ShareAmount_sh600519=(null);", ""},
  };
  for (const auto& c : share_cases) {
    SCOPED_TRACE(c.body);
    reset_router();
    fake.on("GET", "/sina.stock/stock/api/jsonp.php/*", fake::Reply::text(c.body));
    try {
      auto r = fetch("cn.daily", {{"symbol", "SH:600519"}});
      EXPECT_TRUE(c.expect.empty()) << "a changed answer was taken as data";
      EXPECT_EQ(r.source, "sina.stock_zh_a_daily");
      EXPECT_TRUE(std::isnan(r.df->col("turnover_pct").number(0)));
    } catch (const QxError& e) {
      EXPECT_FALSE(c.expect.empty()) << e.detail()->dump();
      if (!c.expect.empty()) {
        EXPECT_NE(e.detail()->dump().find(c.expect), std::string::npos) << e.detail()->dump();
      }
    }
  }

  // The A-share daily file of a code without data is an empty assignment:
  // an empty answer, not an error. A page instead of the file is an error.
  const auto* impls = process_registry().find("cn.daily");
  ASSERT_TRUE(impls);
  const auto& impl = *impls->front();
  ASSERT_EQ(impl.id, "sina.stock_zh_a_daily");
  Json params = {{"symbol", "SH:600000"}};
  fake.on("GET", "/sina.finance/realstock/company/sh600000/hisdata_klc2/klc_kl.js",
          fake::Reply::text("var KLC_K2_sh600000=\"\";"));
  auto raw = impl.fetch_raw(params, FetchContext{});
  EXPECT_EQ(impl.normalize(raw, params)->rows(), 0u);
  fake.on("GET", "/sina.finance/realstock/company/sh600000/hisdata_klc2/klc_kl.js",
          fake::Reply::text("<html>no such code</html>"));
  EXPECT_THROW(impl.fetch_raw(params, FetchContext{}), ProviderError);

  // One code of the ETF list that does not convert fails the list.
  Table etf({Column::of_text("代码", {"sh510300", "xx1"}), Column::of_text("名称", {"a", "b"})});
  EXPECT_THROW(norm_etf_spot(etf, data::now_utc()), std::exception);
}

// The runtime's context answers the stored mainland stocks and their share
// counts from a real market database.
TEST_F(SinaSite, RuntimeContextFeedsTheQuoteLines) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qx-sina-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  {
    auto duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*duck);
    auto repo = std::make_shared<SecuritiesRepo>(duck);
    Column listed("delisted", ColType::Bool);
    for (int i = 0; i < 3; ++i) listed.push_bool(false);
    repo->upsert(Table({Column::of_text("symbol", {"SH:600519", "SH:000001", "HK:00700"}),
                        Column::of_text("market", {"cn", "cn", "hk"}),
                        Column::of_text("type", {"stock", "index", "stock"}),
                        Column::of_text("name", {"贵州茅台", "上证指数", "腾讯控股"}),
                        Column::of_f64("total_shares", {1256197800, NAN, 9e9}),
                        Column::of_f64("float_shares", {1256197800, NAN, 9e9}), listed}),
                 {"symbol", "market", "type", "name", "total_shares", "float_shares", "delisted"});
    Runtime rt;
    rt.securities = repo;
    build_provider_context(rt);
    EXPECT_EQ(provider_context().cn_symbols(), std::vector<std::string>{"SH:600519"});
    fake.clear_log();
    auto spot = fetch("cn.spot");
    EXPECT_EQ(spot.source, "sina.hq_batch");
    ASSERT_EQ(fake.requests("/sina.hq/").size(), 1u);
    EXPECT_EQ(fake.requests("/sina.hq/")[0].path, "/sina.hq/list=sh600519");
    auto mt = *row_of_sina_site(*spot.df, "SH:600519");
    EXPECT_DOUBLE_EQ(spot.df->col("float_mv").number(mt), 1712.5 * 1256197800);
    provider_context().reset();
    duck->close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qx::sina
