// CFTC positions, coin quotes and funding rates, and Tencent daily bars: the
// request shapes against the fake upstream, the readers' rules and their
// loud failures.
#include "misc_test_util.h"

#include <cmath>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "data/http.h"
#include "data/providers/cftc.h"
#include "data/providers/crypto.h"
#include "data/providers/tencent.h"
#include "data/router/source_router.h"

namespace qx::misc_test {
namespace {

using Cftc = Upstream;
using Crypto = Upstream;
using Tencent = Upstream;

TEST(CftcQuery, SelectsTheElevenFieldsAndDoublesQuotesInCodes) {
  auto q = cftc::socrata_query({"088691", "O'X"}, "2026-09-01");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].first, "$select");
  EXPECT_EQ(q[0].second,
            "report_date_as_yyyy_mm_dd,cftc_contract_market_code,market_and_exchange_names,open_interest_all,"
            "noncomm_positions_long_all,noncomm_positions_short_all,noncomm_postions_spread_all,"
            "comm_positions_long_all,comm_positions_short_all,nonrept_positions_long_all,nonrept_positions_short_all");
  EXPECT_EQ(q[1].second,
            "cftc_contract_market_code in ('088691','O''X') AND report_date_as_yyyy_mm_dd >= "
            "'2026-09-01T00:00:00.000'");
  EXPECT_EQ(q[2].second, "report_date_as_yyyy_mm_dd");
  EXPECT_EQ(q[3].second, "50000");
}

TEST(CftcParse, ReadsRecordsSkipsIncompleteOnesAndFailsLoudOnBrokenJson) {
  Table t = cftc::parse_positions(R"([
    {"report_date_as_yyyy_mm_dd":"2026-09-01T00:00:00.000","cftc_contract_market_code":"088691",
     "market_and_exchange_names":"GOLD","open_interest_all":"n/a","noncomm_positions_long_all":"250000",
     "noncomm_postions_spread_all":40000, "extra":{"nested":[1,2]}},
    {"cftc_contract_market_code":"088691","open_interest_all":"1"},
    {"report_date_as_yyyy_mm_dd":"2026-09-08T00:00:00.000","open_interest_all":"1"},
    {"report_date_as_yyyy_mm_dd":"2026-09-15T00:00:00.000","cftc_contract_market_code":"099741"}])");
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"report_date", "market_code", "market_name", "oi", "nc_long",
                                                        "nc_short", "nc_spread", "comm_long", "comm_short",
                                                        "nonrept_long", "nonrept_short"}));
  EXPECT_EQ(iso_date(static_cast<std::int32_t>(*t.col("report_date").integer(0))), "2026-09-01");
  EXPECT_TRUE(std::isnan(num(t, "oi", 0)));  // not a number
  EXPECT_EQ(num(t, "nc_long", 0), 250000);
  EXPECT_EQ(num(t, "nc_spread", 0), 40000);
  EXPECT_TRUE(std::isnan(num(t, "nc_short", 0)));  // absent
  EXPECT_EQ(text(t, "market_code", 1), "099741");
  EXPECT_EQ(text(t, "market_name", 1), "<null>");

  EXPECT_EQ(cftc::parse_positions("[]").rows(), 0u);  // no record since then
  for (const char* broken : {R"([{"report_date_as_yyyy_mm_dd":"2026-09-01T00:00)", "[{]", "", R"({"error":"bad query"})",
                             R"([{"report_date":"2026-09-01T00:00:00.000","cftc_contract_market_code":"088691"}])",
                             R"([{"report_date_as_yyyy_mm_dd":"2026-09-01T00:00:00.000","contract_code":"088691"}])"}) {
    std::string msg;
    EXPECT_EQ(provider_error_kind([&] { cftc::parse_positions(broken); }, &msg), "ParseError") << broken;
    EXPECT_NE(msg.find("cftc.socrata"), std::string::npos) << msg;
  }
}

TEST_F(Cftc, SendsTheQueryWithItsTimeouts) {
  Table t = run("cot.legacy", Json{{"codes", {"088691", "O'X"}}, {"since", "20260901"}});
  EXPECT_EQ(t.rows(), 2u);
  auto reqs = fake.requests("/cftc/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/cftc/resource/6dca-aqww.json");
  EXPECT_NE(query_param(reqs[0].query, "$where").find("('088691','O''X')"), std::string::npos);
  EXPECT_NE(query_param(reqs[0].query, "$where").find(">= '2026-09-01T00:00:00.000'"), std::string::npos);
  EXPECT_EQ(query_param(reqs[0].query, "$limit"), "50000");

  EXPECT_EQ(provider_error_kind([&] { run("cot.legacy", Json{{"codes", {"1"}}, {"since", "soon"}}); }),
            "NotApplicable");
  EXPECT_EQ(fake.requests("/cftc/").size(), 1u);
}

TEST(CryptoRules, OkxIntervalAndCoinGeckoDuplicates) {
  const double t0 = 1792108800000.0;
  EXPECT_FALSE(crypto::okx_interval_h(t0, t0));                      // equal times
  EXPECT_EQ(crypto::okx_interval_h(t0, t0 + 8 * 3600000.0), 8.0);  // 8 h apart
  EXPECT_FALSE(crypto::okx_interval_h(t0, t0 - 1));                  // next before
  EXPECT_FALSE(crypto::okx_interval_h(NAN, t0));

  Table q = crypto::coingecko_quotes(parse_json(
      R"([{"symbol":"btc","name":"Bitcoin","current_price":"x","last_updated":"2026-10-16T08:00:00Z"},
          {"symbol":"BTC","name":"Second"},{"name":"no symbol"},{"symbol":"eth","name":"Ethereum"}])"));
  ASSERT_EQ(q.rows(), 2u);
  EXPECT_EQ(text(q, "symbol", 0), "CC:BTC");
  EXPECT_EQ(text(q, "name", 0), "Bitcoin");
  EXPECT_TRUE(std::isnan(num(q, "price", 0)));
  EXPECT_EQ(iso_utc_micros(*q.col("ts").integer(0)), "2026-10-16T08:00:00+00:00");
  EXPECT_TRUE(q.col("ts").is_null(1));
  EXPECT_EQ(provider_error_kind([] { crypto::coingecko_quotes(parse_json(R"({"status":"busy"})")); }),
            "ParseError");
}

TEST_F(Crypto, AsksPerCoinAndFailsWholeOnAnyFailure) {
  Table b = run("crypto.funding", Json{{"symbols", {"BTC", "eth"}}});
  ASSERT_EQ(b.rows(), 2u);  // the fixture answers BTCUSDT for both
  EXPECT_EQ(text(b, "exchange", 0), "binance");
  EXPECT_EQ(text(b, "symbol", 0), "BTC");
  EXPECT_DOUBLE_EQ(num(b, "rate", 0), 0.0001);
  EXPECT_TRUE(std::isnan(num(b, "interval_h", 0)));
  EXPECT_DOUBLE_EQ(num(b, "mark_price", 0), 65010.1);
  EXPECT_EQ(iso_utc_micros(*b.col("next_funding_time").integer(0)), iso_utc(from_micros(1792137600000LL * 1000)));
  auto reqs = fake.requests("/binance.fapi/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(query_param(reqs[0].query, "symbol"), "BTCUSDT");
  EXPECT_EQ(query_param(reqs[1].query, "symbol"), "ETHUSDT");

  Table o = run("crypto.funding", Json{{"symbols", {"BTC"}}}, 1);
  ASSERT_EQ(o.rows(), 1u);
  EXPECT_EQ(text(o, "symbol", 0), "BTC");
  EXPECT_DOUBLE_EQ(num(o, "interval_h", 0), 8.0);
  EXPECT_EQ(query_param(fake.requests("/okx/").at(0).query, "instId"), "BTC-USDT-SWAP");

  // The second coin meets the region restriction: no partial answer.
  fake.on("GET", "/binance.fapi/fapi/v1/premiumIndex",
          std::vector<fake::Reply>{fake::Reply::json(R"({"symbol":"BTCUSDT","lastFundingRate":"0.0001"})"),
                                   fake::Reply::json(R"({"code":0,"msg":"restricted location"})", 451)});
  EXPECT_THROW(run("crypto.funding", Json{{"symbols", {"BTC", "ETH"}}}), data::HttpStatusError);
}

// A site answering text nested past the reader's bound fails as a parse
// failure of each implementation the router tries, and nothing is built from it.
TEST_F(Crypto, HostileNestingIsAParseErrorThroughTheRouter) {
  RouterOptions o;
  o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
  SourceRouter router(std::move(o));
  try {
    router.fetch("crypto.funding", Json{{"symbols", {"DEEP"}}}, FetchOptions{.ttl_s = 0, .allow_stale = false});
    ADD_FAILURE() << "a hostile answer was taken";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "SOURCE_UNAVAILABLE");
    const auto& attempts = e.detail()->at("attempts");
    ASSERT_EQ(attempts.size(), 2u) << e.detail()->dump();
    for (const auto& a : attempts) {
      const std::string error = a.at("error").get<std::string>();
      EXPECT_NE(error.find("ParseError"), std::string::npos) << error;
      EXPECT_NE(error.find("JSON 嵌套层数超过 256"), std::string::npos) << error;
      EXPECT_NE(error.find(a.at("impl").get<std::string>()), std::string::npos) << error;
    }
  }
  EXPECT_EQ(fake.requests("/binance.fapi/").size(), 1u);
  EXPECT_EQ(fake.requests("/okx/").size(), 1u);
}

TEST_F(Crypto, CoinGeckoQuery) {
  Table t = run("crypto.spot", Json::object());
  EXPECT_EQ(t.rows(), 2u);  // the repeated btc keeps its first row
  EXPECT_EQ(text(t, "name", 0), "Bitcoin");
  auto q = fake.requests("/coingecko/").at(0).query;
  EXPECT_EQ(query_param(q, "vs_currency"), "usd");
  EXPECT_EQ(query_param(q, "order"), "market_cap_desc");
  EXPECT_EQ(query_param(q, "per_page"), "100");
  EXPECT_EQ(query_param(q, "page"), "1");
  EXPECT_EQ(query_param(q, "price_change_percentage"), "24h");
}

TEST(TencentBars, MapsTheServiceFieldOrderAndUnits) {
  // open 10, close 11, high 12, low 9: a swapped field shows at once.
  const char* body = R"({"code":0,"data":{"sz000001":{"day":[
      ["2026-10-15","10.00","11.00","12.00","9.00","1234.000",{},"0.15","5678.900"],
      ["2026-10-16","11.00","11.50","11.80","10.90","100.000"],
      ["","1","1","1","1","1",{},"0","0"]]}}})";
  Table raw = tencent::bars_raw(body, "sz000001", 0, 1'000'000);
  Table t = tencent::daily_from_raw(raw);
  ASSERT_EQ(t.rows(), 2u);  // the bar without a date is dropped
  EXPECT_EQ(iso_date(static_cast<std::int32_t>(*t.col("date").integer(0))), "2026-10-15");
  EXPECT_EQ(num(t, "open", 0), 10);
  EXPECT_EQ(num(t, "high", 0), 12);
  EXPECT_EQ(num(t, "low", 0), 9);
  EXPECT_EQ(num(t, "close", 0), 11);
  EXPECT_EQ(num(t, "volume", 0), 123400);            // hands of 100 shares
  EXPECT_NEAR(num(t, "amount", 0), 56789000, 1e-3);  // 10^4 yuan
  EXPECT_NEAR(num(t, "turnover_pct", 0), 0.15, 1e-12);  // the service already gives percent
  EXPECT_TRUE(std::isnan(num(t, "turnover_pct", 1)));

  // A STAR-market answer counts shares.
  Table star = tencent::bars_raw(R"({"data":{"sh688981":{"day":[["2026-10-16","1","1","1","1","39368171"]]}}})",
                                 "sh688981", 0, 1'000'000);
  EXPECT_EQ(num(tencent::daily_from_raw(star), "volume", 0), 39368171);

  EXPECT_EQ(provider_error_kind([] { tencent::bars_raw(R"({"data":{}})", "sh600519", 0, 1); }), "ParseError");
  EXPECT_EQ(provider_error_kind([] { tencent::bars_raw(R"({"data":{"sh600519":{"day":[[)", "sh600519", 0, 1); }),
            "ParseError");
}

TEST_F(Tencent, AsksYearByYearForTheSinaCodeAndRefusesBeijing) {
  Table t = run("cn.daily", Json{{"symbol", "SH:600519"}, {"start", "20251001"}, {"end", "20261016"}}, 2);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(num(t, "close", 1), 1505);
  EXPECT_NEAR(num(t, "turnover_pct", 0), 0.20, 1e-12);
  auto reqs = fake.requests("/tencent.web/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(query_param(reqs[0].query, "param"), "sh600519,day,2025-10-01,2025-12-31,640,");
  EXPECT_EQ(query_param(reqs[1].query, "param"), "sh600519,day,2026-01-01,2026-10-16,640,");

  bool counted = true;
  EXPECT_EQ(provider_error_kind([&] { run("cn.daily", Json{{"symbol", "BJ:830799"}}, 2); }, nullptr, &counted),
            "NotApplicable");
  EXPECT_EQ(fake.requests("/tencent.web/").size(), 2u);
}

}  // namespace
}  // namespace qx::misc_test
