// The Yahoo normalisers on small tables, and the Yahoo implementations
// through the real registry and router against the fake upstream (the yahoo
// and sina fixtures): crumb handling, caps, fallbacks, loud parse failures.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/providers/sina.h"
#include "data/providers/yahoo.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"
#include "data/router/source_router.h"
#include "fake_upstream.h"

namespace qx::yahoo {
namespace {

std::int64_t at(std::string_view iso) { return to_micros(*parse_iso_time(iso)); }
std::int32_t day(std::string_view iso) { return *parse_iso_date(iso); }

Table chart_of(std::vector<std::string> times, std::vector<double> closes, std::string zone) {
  ChartSeries s;
  s.zone = zone;
  for (std::size_t i = 0; i < times.size(); ++i) {
    s.ts_us.push_back(at(times[i]));
    s.open.push_back(1);
    s.high.push_back(2);
    s.low.push_back(0.5);
    s.close.push_back(closes[i]);
    s.volume.push_back(100);
  }
  return chart_table(s);
}

TEST(YahooNorm, BarDatesAndMinuteEnds) {
  // Midnight in Tokyo is 15:00 UTC the day before.
  Table jp = norm_history(chart_of({"2026-10-15T15:00:00Z"}, {38000}, "Asia/Tokyo"), "JPI:N225");
  EXPECT_EQ(jp.col("date").integer(0), day("2026-10-16"));
  // 20:30 New York is 00:30 UTC the next day; the bar keeps its New York date.
  Table us = norm_history(chart_of({"2026-10-16T13:30:00Z", "2026-10-17T00:30:00Z", "2026-10-19T13:30:00Z"},
                                   {230, 231, NAN}, "America/New_York"),
                          "US:AAPL");
  ASSERT_EQ(us.rows(), 2u);  // a bar without close is dropped
  EXPECT_EQ(us.col("date").integer(1), day("2026-10-16"));
  EXPECT_EQ(us.as_of_us, at("2026-10-16T20:00:00Z"));  // 16:00 New York
  Table hk = norm_history(chart_of({"2026-10-16T01:30:00Z"}, {480}, "Asia/Hong_Kong"), "HK:00700");
  EXPECT_EQ(hk.as_of_us, at("2026-10-16T08:10:00Z"));  // 16:10 Hong Kong

  Table m = norm_minute(chart_of({"2026-10-16T13:30:00Z"}, {230}, "America/New_York"), 5);
  EXPECT_EQ(m.col("ts").integer(0), at("2026-10-16T13:35:00Z"));  // 09:35 New York
  EXPECT_EQ(minute_range(1), "7d");
  EXPECT_EQ(minute_range(60), "730d");
  EXPECT_EQ(minute_range(2), "60d");
}

TEST(YahooNorm, FiveDayBatch) {
  Table raw({Column("Ticker", ColType::Text), Column("Date", ColType::Instant), Column("Open", ColType::F64),
             Column("High", ColType::F64), Column("Low", ColType::F64), Column("Close", ColType::F64),
             Column("Volume", ColType::F64)});
  auto add = [&](std::string t, std::string when, double close) {
    raw.col("Ticker").push_text(t);
    raw.col("Date").push_int(at(when));
    for (auto c : {"Open", "High", "Low", "Volume"}) raw.col(c).push(1);
    raw.col("Close").push(close);
  };
  add("BRK-B", "2026-10-15T13:30:00Z", 400);
  add("BRK-B", "2026-10-16T13:30:00Z", 410);
  add("ONE", "2026-10-15T13:30:00Z", NAN);
  add("ONE", "2026-10-16T13:30:00Z", 10);
  Table t = norm_download_spot(raw);
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.col("symbol").text(0), "US:BRK.B");
  EXPECT_NEAR(t.col("change_pct").number(0), 2.5, 1e-9);
  EXPECT_TRUE(t.has("pe"));
  EXPECT_EQ(t.col("ts").integer(0), at("2026-10-16T20:00:00Z"));
  Table long_t = norm_download_long(raw);
  EXPECT_EQ(long_t.rows(), 3u);
  EXPECT_EQ(long_t.column_names().front(), "symbol");
}

TEST(YahooNorm, ProfileShortAndRegion) {
  Json info = {{"returnOnEquity", 0.25},       {"beta", true},          {"trailingPE", Json{{"raw", 30.5}}},
               {"dividendYield", 0.44},        {"sector", " Technology "}, {"industry", ""},
               {"shortPercentOfFloat", 0.01}, {"dateShortInterest", 1790726400}};
  Table p = norm_profile(info);
  ASSERT_EQ(p.rows(), 1u);
  EXPECT_EQ(p.num_cols(), 33u);
  EXPECT_DOUBLE_EQ(p.col("roe_pct").number(0), 25.0);
  EXPECT_TRUE(std::isnan(p.col("beta").number(0)));  // a flag is no number
  EXPECT_EQ(p.col("pe_ttm").number(0), 30.5);
  EXPECT_EQ(p.col("dividend_yield_pct").number(0), 0.44);  // as given
  EXPECT_EQ(p.col("sector").text(0), "Technology");
  EXPECT_TRUE(p.col("industry").is_null(0));
  Table none = norm_profile(Json{{"beta", 1.2}});
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.column_names(), std::vector<std::string>{"total_mv"});
  EXPECT_THROW(norm_profile(Json{{"marketCap", Json{{"fmt", "1T"}}}}), ProviderError);  // unknown wrapper

  Table s = norm_short(info);
  EXPECT_DOUBLE_EQ(s.col("short_pct_float").number(0), 1.0);
  EXPECT_EQ(s.col("as_of").integer(0), day("2026-09-30"));

  Table raw({Column("symbol", ColType::Text), Column("shortName", ColType::Text), Column("longName", ColType::Text),
             Column("sector", ColType::Text), Column("marketCap", ColType::F64),
             Column("regularMarketPrice", ColType::F64), Column("regularMarketVolume", ColType::F64)});
  auto add = [&](std::string sym, std::string sn, double mv, std::string sector = "科技") {
    raw.col("symbol").push_text(sym);
    raw.col("shortName").push_text(sn);
    raw.col("longName").push_null();
    raw.col("sector").push_text(sector);
    raw.col("marketCap").push(mv);
    raw.col("regularMarketPrice").push(10);
    raw.col("regularMarketVolume").push(5);
  };
  add("7203.T", "TOYOTA", 10);
  add("005930.KS", "SAMSUNG", 20);
  add("1234.T", "PREF (A)", 30);
  add("AAPL", "APPLE", 40);
  add("7203.T", "TOYOTA AGAIN", 50);
  for (int i = 0; i < 20; ++i) add(std::to_string(1000 + i) + ".T", "X", i * 0.1, "能源");
  Table r = norm_region_top(raw);
  EXPECT_EQ(r.col("symbol").text(0), "KR:005930.KS");
  EXPECT_EQ(r.col("symbol").text(1), "JP:7203");
  EXPECT_EQ(r.col("name").text(1), "TOYOTA");  // first row of a symbol kept
  EXPECT_EQ(r.col("amount").number(0), 50.0);
  EXPECT_EQ(r.rows(), 2u + REGION_PER_SECTOR);
}

class YahooSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    load_providers();
    bind_yahoo_providers();
    bind_sina_providers();
  }
  fake::FakeUpstream fake;
  std::unique_ptr<SourceRouter> router;

  void SetUp() override {
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "yahoo");
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "sina");
    data::set_endpoint_override(fake.url());
    data::limiter().set_interval("yahoo", 0);
    client().forget_crumb();
    RouterOptions o;
    o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    o.fetch_threads = 2;
    router = std::make_unique<SourceRouter>(std::move(o));
  }
  void TearDown() override {
    router.reset();
    data::limiter().set_interval("yahoo", 0.5);
    data::clear_endpoint_override();
  }
  FetchResult fetch(std::string_view cap, const Json& params) {
    return router->fetch(cap, params, FetchOptions{.ttl_s = 0, .allow_stale = false});
  }
  // The error text of a call against a fresh upstream whose one route
  // answers `reply` instead of its fixture (a fresh crumb too).
  std::string error_with(const std::string& method, const std::string& path, fake::Reply reply, std::string_view cap,
                         const Json& params) {
    fake::FakeUpstream site;
    site.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "yahoo");
    site.on(method, path, std::move(reply));
    data::set_endpoint_override(site.url());
    client().forget_crumb();
    auto text = error_text(cap, params);
    data::set_endpoint_override(fake.url());
    return text;
  }
  std::string error_text(std::string_view cap, const Json& params) {
    try {
      fetch(cap, params);
    } catch (const QxError& e) {
      return e.detail() ? e.detail()->dump() : e.what();
    }
    return "answered";
  }
};

// What the source probe does for each id: the first record with its probe
// parameters, raw answer and normaliser, without the router.
TEST_F(YahooSite, EveryIdAnswersItsProbeParameters) {
  for (const auto& entry : process_registry().all_impls()) {
    const auto& impl = *entry.first;
    static const std::set<std::string> mine = {
        "yahoo.history",       "yahoo.history_minute", "yahoo.fast_info",        "yahoo.download_batch",
        "yahoo.info",          "yahoo.info_profile",   "yahoo.screen_region",    "yahoo.institutional_holders",
        "yahoo.insider_transactions", "github.sp500_csv"};
    if (!mine.count(impl.id)) continue;
    SCOPED_TRACE(impl.id);
    Json params = impl.probe_params ? *impl.probe_params : Json::object();
    try {
      auto raw = impl.fetch_raw(params, FetchContext{});
      auto table = impl.normalize(raw, params);
      ASSERT_TRUE(table);
      EXPECT_GT(table->rows(), 0u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(YahooSite, HistoryIsAdjustedAndUsDailyFallsBackToSina) {
  auto r = fetch("us.daily", {{"symbol", "US:AAPL"}, {"period", "1mo"}});
  EXPECT_EQ(r.source, "yahoo.history");
  ASSERT_EQ(r.df->rows(), 2u);  // the bar without a close is dropped
  EXPECT_DOUBLE_EQ(r.df->col("close").number(0), 228.87);
  EXPECT_DOUBLE_EQ(r.df->col("open").number(0), 228.1 * 228.87 / 229.1);
  auto reqs = fake.requests("/yahoo.query2/v8/finance/chart/AAPL");
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().query.find("range=1mo"), std::string::npos);

  fake.on("GET", "/yahoo.query2/v8/finance/chart/*", fake::Reply::json(R"({"chart":{"result":null}})", 500));
  auto fb = fetch("us.daily", {{"symbol", "US:AAPL"}, {"period", "1mo"}});
  EXPECT_EQ(fb.source, "sina.stock_us_daily");
  EXPECT_EQ(fb.df->rows(), 3u);  // the whole history the site has
  ASSERT_EQ(fb.attempts.size(), 2u);
  EXPECT_NE(fb.attempts[0].error->find("500"), std::string::npos);
}

TEST_F(YahooSite, QuoteAsksForTwentySymbols) {
  fake.on("GET", "/sina.hq/*", fake::Reply::text("down", 502));
  Json symbols = Json::array();
  for (int i = 0; i < 25; ++i) symbols.push_back("US:T" + std::to_string(i));
  auto r = fetch("us.quote", {{"symbols", symbols}});
  EXPECT_EQ(r.source, "yahoo.fast_info");
  EXPECT_EQ(fake.requests("/yahoo.query2/v7/finance/quote").size(), 20u);
  EXPECT_EQ(r.df->rows(), 20u);
}

TEST_F(YahooSite, CrumbRenewedOnceAfter401And429IsAStatusError) {
  fake.on("GET", "/yahoo.query2/v1/test/getcrumb",
          std::vector<fake::Reply>{fake::Reply::text("crumbOne"), fake::Reply::text("crumbTwo")});
  fake::Reply ok = fake::Reply::json(R"({"quoteSummary":{"result":[{"defaultKeyStatistics":{"shortRatio":1.5}}],"error":null}})");
  fake.on("GET", "/yahoo.query2/v10/finance/quoteSummary/*",
          std::vector<fake::Reply>{fake::Reply::text("Unauthorized", 401), ok});
  auto r = fetch("us.short", {{"symbol", "US:AAPL"}});
  EXPECT_EQ(r.df->col("short_ratio_days").number(0), 1.5);
  auto summary = fake.requests("/yahoo.query2/v10/finance/quoteSummary/");
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_NE(summary[0].query.find("crumb=crumbOne"), std::string::npos);
  EXPECT_NE(summary[1].query.find("crumb=crumbTwo"), std::string::npos);

  fake.on("GET", "/yahoo.query2/v8/finance/chart/*", fake::Reply::text("Too Many Requests", 429));
  auto text = error_text("us.minute", {{"symbol", "US:AAPL"}, {"period", 5}});
  EXPECT_NE(text.find("429"), std::string::npos) << text;
  EXPECT_FALSE(router->source_blocked("yahoo"));
}

TEST_F(YahooSite, MissingMembersAreLoud) {
  fake.on("GET", "/yahoo.query2/v8/finance/chart/*", fake::Reply::json(R"({"chart":{"result":[{"meta":{}}],"error":null}})"));
  auto text = error_text("us.minute", {{"symbol", "US:AAPL"}, {"period", 5}});
  EXPECT_NE(text.find("ParseError: yahoo chart: result[0].timestamp missing"), std::string::npos) << text;

  fake.on("GET", "/github.raw/*", fake::Reply::text("Ticker,Name\nAAPL,Apple\n"));
  text = error_text("us.sp500", Json::object());
  EXPECT_NE(text.find("ParseError: github.sp500_csv: Symbol column missing"), std::string::npos) << text;
}

TEST_F(YahooSite, Sp500ListReadsQuotedCommas) {
  auto r = fetch("us.sp500", Json::object());
  ASSERT_EQ(r.df->rows(), 3u);
  EXPECT_EQ(r.df->col("symbol").text(2), "US:BRK.B");
  EXPECT_EQ(r.df->col("gics_sub_industry").text(1), "Technology Hardware, Storage & Peripherals");
}

TEST_F(YahooSite, InsiderKindFromMoneyTextAndScreenerOperatorsInUpperCase) {
  auto r = fetch("us.insider", {{"symbol", "US:AAPL"}});
  ASSERT_EQ(r.df->rows(), 2u);  // the row without a start date is dropped
  std::map<std::string, std::string> kind;
  for (std::size_t i = 0; i < r.df->rows(); ++i)
    kind[std::string(*r.df->col("insider").text(i))] = std::string(*r.df->col("transaction").text(i));
  EXPECT_EQ(kind["ADAMS KATHERINE L"], "Gift");                            // moneyText
  EXPECT_EQ(kind["COOK TIMOTHY D"], "Sale at price 230.00 per share.");  // empty moneyText: the text

  auto top = fetch("gl.region_top", {{"region", "kr"}});
  auto reqs = fake.requests("/yahoo.query2/v1/finance/screener");
  ASSERT_EQ(reqs.size(), REGION_SECTORS.size());
  Json body = parse_json(reqs.back().body);
  ASSERT_TRUE(body.is_object()) << reqs.back().body;
  EXPECT_EQ(body["query"]["operator"], "AND");
  ASSERT_EQ(body["query"]["operands"].size(), 2u);
  EXPECT_EQ(body["query"]["operands"][0], (Json{{"operator", "EQ"}, {"operands", {"region", "kr"}}}));
  EXPECT_EQ(body["query"]["operands"][1], (Json{{"operator", "EQ"}, {"operands", {"sector", "Utilities"}}}));
}

// Yahoo's cookie-consent wall, met in some regions, in each of its forms: the
// source fails with its own error (never a parse of the form), and an
// ordinary redirect is still followed.
TEST_F(YahooSite, ConsentWallFailsTheSourceClearly) {
  const std::string form =
      "<!DOCTYPE html><html lang=\"en-US\"><head><title>Yahoo</title></head><body>"
      "<form method=\"post\" action=\"https://consent.yahoo.com/v2/collectConsent?sessionId=3_cc-session_0f1\">"
      "<input type=\"hidden\" name=\"csrfToken\" value=\"tok\"><input type=\"hidden\" name=\"sessionId\" "
      "value=\"3_cc-session_0f1\"><button type=\"submit\" name=\"agree\" value=\"agree\">Accept all</button>"
      "</form></body></html>";
  fake::Reply html = fake::Reply::text(form);
  html.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  struct Case {
    const char* what;
    const char* path;
    fake::Reply reply;
    const char* capability;
    Json params;
  };
  const Case cases[] = {
      {"cookie request sent to the consent host", "/yahoo.fc/*",
       fake::Reply::redirect("https://guce.yahoo.com/consent?brandType=eu&gcrumb=g1&done=https%3A%2F%2Ffc.yahoo.com%2F"),
       "us.short", {{"symbol", "US:AAPL"}}},
      {"crumb request sent to the consent host", "/yahoo.query2/v1/test/getcrumb",
       fake::Reply::redirect("https://consent.yahoo.com/v2/collectConsent?sessionId=3_cc-session_0f1", 307),
       "us.profile", {{"symbol", "US:AAPL"}}},
      {"chart sent to the consent host", "/yahoo.query2/v8/finance/chart/*",
       fake::Reply::redirect("https://consent.yahoo.com/v2/collectConsent?sessionId=3_cc-session_0f1"), "us.minute",
       {{"symbol", "US:AAPL"}, {"period", 5}}},
      {"consent form in place of the quote summary", "/yahoo.query2/v10/finance/quoteSummary/*", html, "us.insider",
       {{"symbol", "US:AAPL"}}},
      {"consent form in place of the screener answer", "/yahoo.query2/v1/finance/screener", html, "gl.region_top",
       {{"region", "jp"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = error_with(std::string(c.path) == "/yahoo.query2/v1/finance/screener" ? "POST" : "GET", c.path, c.reply,
                           c.capability, c.params);
    EXPECT_NE(text.find("ConsentRequired: yahoo: the site answers with its cookie-consent page"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("ParseError"), std::string::npos) << text;
  }

  // A redirect elsewhere is followed (here to another path of the same host).
  fake.on("GET", "/yahoo.query2/v8/finance/chart/AAPL", fake::Reply::redirect(fake.url("/yahoo.query2/v8/finance/chart/AAPL.moved?interval=5m&range=60d")));
  auto r = fetch("us.minute", {{"symbol", "US:AAPL"}, {"period", 5}});
  EXPECT_GT(r.df->rows(), 0u);
  EXPECT_EQ(fake.requests("/yahoo.query2/v8/finance/chart/AAPL.moved").size(), 1u);
}

// Answers of another shape, each through the router: the source fails as
// ParseError naming the call and the member, never as an empty table.
TEST_F(YahooSite, ChangedAnswersNameTheCallAndTheMember) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* capability;
    Json params;
    const char* expected;
  };
  const Json aapl = {{"symbol", "US:AAPL"}};
  const Case cases[] = {
      {"GET", "/yahoo.query2/v7/finance/quote", R"({"finance":{"result":null,"error":null}})", "hk.caps",
       {{"symbols", {"HK:00700"}}}, "ParseError: yahoo quote: quoteResponse missing"},
      {"GET", "/yahoo.query2/v10/finance/quoteSummary/*", R"({"quoteSummary":{"result":[],"error":null}})",
       "us.institutions", aapl, "ParseError: yahoo quoteSummary: result[0] missing"},
      {"GET", "/yahoo.query2/v10/finance/quoteSummary/*", R"({"quoteSummary":{"result":[{"price":{}}],"error":null}})",
       "us.insider", aapl, "ParseError: yahoo.insider_transactions: insiderTransactions missing"},
      {"GET", "/yahoo.query2/v10/finance/quoteSummary/*", R"({"quoteSummary":{"result":[{"price":{}}],"error":null}})",
       "us.short", aapl, "ParseError: yahoo.info: defaultKeyStatistics missing"},
      {"POST", "/yahoo.query2/v1/finance/screener", R"({"finance":{"result":[{"count":0}],"error":null}})",
       "gl.region_top", {{"region", "kr"}}, "ParseError: yahoo screener: finance.result[0].quotes missing"},
      {"GET", "/yahoo.query2/v8/finance/chart/*", "<!DOCTYPE html><html><body>Will be right back</body></html>",
       "us.minute", {{"symbol", "US:AAPL"}, {"period", 5}}, "ParseError: yahoo chart: body not JSON"},
      {"GET", "/yahoo.query2/v10/finance/quoteSummary/*", "<html><body>Oops</body></html>", "us.profile", aapl,
       "ParseError: yahoo /v10/finance/quoteSummary/AAPL: body not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + c.body);
    auto text = error_with(c.method, c.path, fake::Reply::json(c.body), c.capability, c.params);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

// What the crumb call may answer instead of a crumb: a throttled session's
// text is the rate limit (a status error like any 429), anything else that is
// no single token fails as ParseError; no call goes out with it.
TEST_F(YahooSite, AnswersThatAreNoCrumb) {
  // One capability per case: each failure counts against its own breaker.
  const std::tuple<std::string, const char*, std::string> cases[] = {
      {"Too Many Requests", "us.short", "HTTPError: 429"},
      {"<!DOCTYPE html><html lang=\"zh\"><body></body></html>", "us.profile",
       "ParseError: yahoo crumb: answer is no crumb"},
      {R"({"finance":{"error":{"code":"Unauthorized"}}})", "us.insider", "ParseError: yahoo crumb: answer is no crumb"},
      {"", "us.institutions", "ParseError: yahoo crumb: answer is no crumb"},
  };
  for (const auto& [answer, capability, expected] : cases) {
    SCOPED_TRACE(answer);
    auto text = error_with("GET", "/yahoo.query2/v1/test/getcrumb", fake::Reply::text(answer), capability,
                           {{"symbol", "US:AAPL"}});
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
  EXPECT_TRUE(fake.requests("/yahoo.query2/v10/finance/quoteSummary/").empty());
}

}  // namespace
}  // namespace qx::yahoo
