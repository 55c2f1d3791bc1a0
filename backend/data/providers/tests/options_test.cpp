// Option providers: the Cboe chain reader's rules, the Yahoo window and
// filters, the SSE risk indicators, the Sina option line layout, and the
// request shapes (batches, Referer, pacing) seen by the fake upstream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/providers/options.h"
#include "data/rate_limit.h"
#include "data/router/registration.h"
#include "data/text.h"
#include "fake_upstream.h"

namespace qx {
void bind_options_providers();
}

namespace qx::options {
namespace {

using namespace std::chrono_literals;

class Options : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override {
    load_providers();
    bind_options_providers();
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "options");
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override { data::clear_endpoint_override(); }

  const Impl& impl(std::string_view capability, std::size_t place = 0) {
    return *process_registry().find(capability)->at(place);
  }
  Table run(std::string_view capability, const Json& params) { return run_at(capability, 0, params); }
  Table run_at(std::string_view capability, std::size_t place, const Json& params) {
    const auto& i = impl(capability, place);
    return *i.normalize(i.fetch_raw(params, FetchContext{}), params);
  }
};

std::string sina_line(std::string id, std::size_t n, std::string f32 = "2026-10-16 14:59:58",
                      std::string f46 = "2026-10-28") {
  std::vector<std::string> f(n, "0");
  f[1] = "0.05";
  f[2] = "0.06";
  f[3] = "0.07";
  f[5] = "100";
  f[7] = "2.85";
  if (n > 32) f[32] = f32;
  if (n > 41) f[41] = "1520";
  if (n > 46) f[46] = f46;
  std::string body;
  for (std::size_t i = 0; i < n; ++i) body += (i ? "," : "") + f[i];
  return "var hq_str_CON_OP_" + id + "=\"" + body + "\";";
}

TEST_F(Options, CboeChainReadsQuotesVolatilityAndTime) {
  Table t = run("us.options", Json{{"symbol", "US:AAPL"}});
  auto reqs = fake.requests("/cboe/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/cboe/api/global/delayed_quotes/options/AAPL.json");
  ASSERT_EQ(t.rows(), 3u);
  // iv 0: no volatility and no greeks, quotes kept (zero and negative dropped)
  EXPECT_TRUE(std::isnan(t.col("iv").number(1)));
  EXPECT_TRUE(std::isnan(t.col("delta").number(1)));
  EXPECT_TRUE(std::isnan(t.col("bid").number(1)));
  EXPECT_TRUE(std::isnan(t.col("last").number(1)));
  EXPECT_DOUBLE_EQ(t.col("ask").number(1), 4.9);
  EXPECT_DOUBLE_EQ(t.col("oi").number(1), 980);
  EXPECT_DOUBLE_EQ(t.col("delta").number(0), 0.52);
  EXPECT_TRUE(std::isnan(t.col("bid").number(2)));  // null bid
  EXPECT_DOUBLE_EQ(t.col("iv30").number(0), 0.235);
  EXPECT_DOUBLE_EQ(t.col("underlying_price").number(2), 231.4);  // current_price 0 -> close
  EXPECT_TRUE(t.col("cp").is_null(0));
  EXPECT_TRUE(t.col("expiry").is_null(0));
  EXPECT_EQ(iso_utc_micros(*t.col("ts").integer(0)), "2026-10-16T20:15:03+00:00");

  fake.clear_log();
  run("us.options", Json{{"symbol", "USI:SPX"}});
  EXPECT_EQ(fake.requests("/cboe/").at(0).path, "/cboe/api/global/delayed_quotes/options/_SPX.json");
}

TEST(CboeChain, EdgeAnswers) {
  struct Case {
    const char* name;
    const char* body;
    std::size_t rows;
    double iv30;  // NaN: null
  };
  const Case cases[] = {
      {"iv30 zero", R"({"data":{"iv30":0,"current_price":10,"options":[{"option":"X","iv":0.2}]}})", 1, nan_value()},
      {"no data", R"({"timestamp":"2026-10-16 20:00:00"})", 0, nan_value()},
      {"empty options", R"({"data":{"iv30":20,"options":[]}})", 0, nan_value()},
      {"nested values ignored", R"({"data":{"extra":{"options":[{"option":"no"}]},"options":[{"option":"Y","iv":"0.3","x":[1,{"iv":9}]}]}})",
       1, nan_value()},
  };
  for (const auto& c : cases) {
    Table t = cboe_chain(c.body);
    ASSERT_EQ(t.rows(), c.rows) << c.name;
    EXPECT_EQ(t.column_names().size(), CHAIN_COLUMNS.size()) << c.name;
    if (c.rows) {
      EXPECT_TRUE(std::isnan(t.col("iv30").number(0))) << c.name;
    }
  }
  Table nested = cboe_chain(cases[3].body);
  EXPECT_EQ(*nested.col("contract").text(0), "Y");
  EXPECT_DOUBLE_EQ(nested.col("iv").number(0), 0.3);
  EXPECT_TRUE(nested.col("ts").is_null(0));
  try {
    cboe_chain("<html>not json</html>");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.kind(), "ParseError");
    EXPECT_NE(std::string(e.what()).find("cboe"), std::string::npos);
  }
}

TEST_F(Options, WrongMarketIsRefusedBeforeAnyRequest) {
  try {
    impl("us.options").fetch_raw(Json{{"symbol", "SH:600519"}}, FetchContext{});
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_FALSE(e.counted());
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(YahooChain, ExpiryWindowAndRegularContractsOnly) {
  std::int32_t today = *parse_iso_date("2026-10-16");
  auto kept = yahoo_expiries_in_window({"2026-10-15", "2026-10-16", "2027-02-13", "2027-02-14", "junk"}, today);
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-10-16", "2027-02-13"}));

  Table raw({Column::of_text("contractSymbol", {"A", "B", "C"}), Column::of_f64("strike", {100, 105, 110}),
             Column::of_f64("bid", {1.0, 0.0, 2.0}), Column::of_f64("ask", {1.2, 0.5, 2.2}),
             Column::of_f64("lastPrice", {1.1, -1, 2.1}), Column::of_f64("impliedVolatility", {0.3, 0, 0.2}),
             Column::of_f64("openInterest", {10, 20, 30}), Column::of_f64("volume", {1, 2, 3}),
             Column::of_text("contractSize", {"REGULAR", "REGULAR", "MINI"}), Column::of_text("cp", {"C", "P", "C"})});
  Column when("lastTradeDate", ColType::Instant);
  when.push_int(1'000'000);
  when.push_int(5'000'000);
  when.push_int(9'000'000);
  raw.set(std::move(when));
  raw.attrs["underlying_price"] = "101.5";
  Table t = yahoo_chain(raw);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(*t.col("ts").integer(0), 5'000'000);  // the MINI contract's later trade does not count
  EXPECT_TRUE(std::isnan(t.col("bid").number(1)));
  EXPECT_TRUE(std::isnan(t.col("iv").number(1)));
  EXPECT_TRUE(std::isnan(t.col("delta").number(0)));
  EXPECT_DOUBLE_EQ(t.col("underlying_price").number(1), 101.5);
  EXPECT_EQ(*t.col("cp").text(1), "P");
}

TEST_F(Options, SseRiskIndicatorsScaleThetaAndVega) {
  Table t = run("opt.sse_greeks", Json{{"date", "2026-10-16"}});
  auto reqs = fake.requests("/sse.query/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].query.find("trade_date=20261016"), std::string::npos);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_NEAR(t.col("theta").number(0), -0.73 / 365, 1e-12);
  EXPECT_NEAR(t.col("vega").number(0), 0.0052, 1e-12);
  EXPECT_TRUE(std::isnan(t.col("iv").number(1)));
  EXPECT_EQ(iso_date(int32_t(*t.col("trade_date").integer(0))), "2026-10-16");
  EXPECT_EQ(*t.col("name").text(0), "50ETF购10月2850");

  EXPECT_EQ(sse_greeks_raw(parse_json(R"({"result":[{"TRADE_DATE":"20261017"}]})")).rows(), 0u);
  EXPECT_EQ(sse_greeks_raw(parse_json(R"({"result":[]})")).rows(), 0u);
  EXPECT_THROW(sse_greeks_raw(parse_json(R"({"error":"busy"})")), ProviderError);
}

TEST_F(Options, YahooChainAsksTheExpiriesInTheWindow) {
  Table t = run_at("us.options", 1, Json{{"symbol", "US:AAPL"}, {"today", "2026-10-16"}});
  std::vector<std::string> dates;
  for (const auto& r : fake.requests("/yahoo.query2/v7/finance/options/AAPL")) {
    auto p = r.query.find("date=");
    if (p != std::string::npos) dates.push_back(r.query.substr(p + 5, 10));
  }
  // 2026-10-16 and 2027-02-13 (120 days); 2026-10-15 and 2027-02-14 skipped
  EXPECT_EQ(dates, (std::vector<std::string>{"1792108800", "1802476800"}));
  ASSERT_EQ(t.rows(), 4u);  // per expiry one regular call and one put
  EXPECT_EQ(*t.col("cp").text(0), "C");
  EXPECT_EQ(*t.col("cp").text(1), "P");
  EXPECT_EQ(iso_date(int32_t(*t.col("expiry").integer(2))), "2027-02-13");
  EXPECT_DOUBLE_EQ(t.col("underlying_price").number(0), 231.4);
  EXPECT_TRUE(std::isnan(t.col("iv").number(1)));
  EXPECT_EQ(iso_utc_micros(*t.col("ts").integer(0)), "2026-10-16T19:59:00+00:00");
}

TEST(SinaOptionLines, LayoutRules) {
  std::string text = sina_line("1", 48) + "\n" + sina_line("2", 46) + "\n" +
                     sina_line("3", 47, "", "not a date") + "\nvar hq_str_sh600519=\"x\";\n\n";
  Table t = sina_option_quotes(text);
  ASSERT_EQ(t.rows(), 2u);  // the 46-field line and the stock line are skipped
  EXPECT_EQ(*t.col("security_id").text(0), "1");
  EXPECT_EQ(iso_date(int32_t(*t.col("expiry").integer(0))), "2026-10-28");
  EXPECT_EQ(iso_utc_micros(*t.col("ts").integer(0)), "2026-10-16T06:59:58+00:00");
  EXPECT_DOUBLE_EQ(t.col("volume").number(0), 1520);
  EXPECT_TRUE(t.col("expiry").is_null(1));
  EXPECT_TRUE(t.col("ts").is_null(1));
  EXPECT_DOUBLE_EQ(t.col("bid").number(1), 0.05);

  try {
    sina_option_quotes(sina_line("1", 48) + "\n" + sina_line("4", 48, "15:00 yesterday"));
    FAIL() << "a bad field 32 was accepted";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.kind(), "ParseError");
    EXPECT_NE(std::string(e.what()).find("field 32"), std::string::npos);
  }
  EXPECT_EQ(sina_option_quotes("var hq_str_CON_OP_1=\"\";").rows(), 0u);
}

TEST_F(Options, SinaOptionBatchesOfTwoHundredOnlyLaterOnesPaced) {
  std::vector<std::string> ids;
  Json jids = Json::array();
  for (int i = 0; i < 450; ++i) {
    ids.push_back(std::to_string(10000000 + i));
    jids.push_back(ids.back());
  }
  // Taken before the router's wait, so that each paced start, a whole interval
  // after the one before, lies at least that far after it.
  const auto before = std::chrono::steady_clock::now();
  data::limiter().wait("sina");  // the router's wait before the fetch
  auto start = std::chrono::steady_clock::now();
  Table t = run("opt.sse_quotes", Json{{"ids", jids}});
  EXPECT_EQ(t.rows(), 6u);  // the fixture's two lines per answer
  EXPECT_TRUE(std::isnan(t.col("bid").number(1)));  // 0 -> null
  EXPECT_TRUE(t.col("expiry").is_null(1));
  auto reqs = fake.requests("/sina.hq/");
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("referer"), SINA_REFERER);
    std::string list = r.path.substr(std::string("/sina.hq/list=").size());
    sizes.push_back(data::split_fields(list, ',').size());
    EXPECT_TRUE(list.starts_with("CON_OP_"));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_NE(reqs[0].path.find("CON_OP_10000000,"), std::string::npos);
  EXPECT_LT(reqs[0].at - start, 250ms);
  // The server may log a request late under load, never early: the bounds are
  // taken from before the first start.
  EXPECT_GE(reqs[1].at - before, 300ms);
  EXPECT_GE(reqs[2].at - before, 600ms);
}

}  // namespace
}  // namespace qx::options
