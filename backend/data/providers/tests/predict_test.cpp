// Prediction-market providers against the fake upstream: the market reader's
// rules, the request shapes and the loud failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/providers/predict.h"
#include "data/router/registration.h"
#include "fake_upstream.h"

namespace qx {
void bind_predict_providers();
}

namespace qx::predict {
namespace {

class Predict : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override {
    load_providers();
    bind_predict_providers();
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "predict");
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override { data::clear_endpoint_override(); }

  Table run(std::string_view capability, const Json& params) {
    const auto& impl = *process_registry().find(capability)->front();
    RawAnswer raw = impl.fetch_raw(params, FetchContext{});
    return *impl.normalize(raw, params);
  }
  static std::string text(const Table& t, std::string_view col, std::size_t row) {
    auto v = t.col(col).text(row);
    return v ? std::string(*v) : "<null>";
  }
};

TEST(GammaMarket, ReadsListsAsTextOrArraysAndSkipsInvalidMarkets) {
  struct Case {
    const char* name;
    const char* market;
    bool kept;
    const char* outcomes;
    const char* prices;
  };
  const Case cases[] = {
      {"text arrays", R"({"id":"1","outcomes":"[\"是\", \"否\"]","outcomePrices":"[\"0.25\", \"0.75\"]"})", true,
       R"(["是", "否"])", "[0.25, 0.75]"},
      {"real arrays", R"({"id":"2","outcomes":["Yes","No"],"outcomePrices":[0.5,"0.5"]})", true, R"(["Yes", "No"])",
       "[0.5, 0.5]"},
      {"two outcomes three prices", R"({"id":"3","outcomes":["A","B"],"outcomePrices":[0.2,0.3,0.5]})", false, "", ""},
      {"price above one", R"({"id":"4","outcomes":["A","B"],"outcomePrices":[1.02,0]})", false, "", ""},
      {"price not a number", R"({"id":"5","outcomes":["A","B"],"outcomePrices":["x","0.5"]})", false, "", ""},
      {"outcomes not JSON", R"({"id":"6","outcomes":"Yes, No","outcomePrices":"[]"})", false, "", ""},
      {"no outcomes", R"({"id":"7","outcomes":[],"outcomePrices":[]})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto row = parse_gamma_market(parse_json(c.market));
    ASSERT_EQ(row.has_value(), c.kept) << c.name;
    if (!row) continue;
    EXPECT_EQ(row->outcomes, c.outcomes) << c.name;
    EXPECT_EQ(row->prices, c.prices) << c.name;
  }
}

TEST(GammaMarket, TakesEventFieldsTagsAndTimes) {
  Json event = parse_json(R"({"id":"77","title":"E","slug":"e","tags":[{"label":"Politics"},{"label":""},{"x":1}]})");
  Json market = parse_json(
      R"({"id":"1","outcomes":["Y","N"],"outcomePrices":[0.1,0.9],"endDate":"2026-11-03T14:00:00+02:00",
          "volume":"12.5","description":"","closed":true})");
  auto row = parse_gamma_market(market, &event);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->tags, R"(["Politics"])");
  EXPECT_EQ(row->event_id, "77");
  ASSERT_TRUE(row->end_date_us);
  EXPECT_EQ(iso_utc_micros(*row->end_date_us), "2026-11-03T12:00:00+00:00");
  EXPECT_DOUBLE_EQ(row->volume, 12.5);
  EXPECT_FALSE(row->description);
  EXPECT_FALSE(row->active);
  EXPECT_TRUE(row->closed);

  // Without a given event the first of the market's own events is used.
  market["events"] = Json::array({event});
  market["tags"] = Json::array({Json{{"label", "Own"}}});
  auto own = parse_gamma_market(market);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->event_title, "E");
  EXPECT_EQ(own->tags, R"(["Own"])");
}

TEST_F(Predict, MarketPageAsksTheDocumentedQueryAndKeepsValidMarkets) {
  Table t = run("pm.markets", Json{{"offset", 0}, {"limit", 100}});
  auto reqs = fake.requests("/polymarket.gamma/markets");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query,
            "limit=100&offset=0&active=true&closed=false&order=volume24hr&ascending=false&include_tag=true");
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.column_names().size(), MARKET_COLUMNS.size());
  EXPECT_EQ(text(t, "id", 0), "501");
  EXPECT_EQ(text(t, "tags", 0), R"(["经济"])");
  EXPECT_EQ(text(t, "token_ids", 0), R"(["111", "222"])");
  EXPECT_EQ(text(t, "event_slug", 0), "fed-december");
  EXPECT_EQ(text(t, "resolution_source", 0), "<null>");
  EXPECT_DOUBLE_EQ(t.col("volume").number(0), 5000000);
  EXPECT_DOUBLE_EQ(t.col("volume").number(1), 1234.5);
  EXPECT_EQ(iso_utc_micros(*t.col("end_date").integer(1)), "2026-11-03T12:00:00+00:00");

  fake.clear_log();
  run("pm.markets", Json{{"market_id", "501"}});
  EXPECT_EQ(fake.requests("/polymarket.gamma/markets").at(0).query, "id=501&include_tag=true");
}

TEST_F(Predict, EventMarketsTakeTheEventsTagsAndIdsStayOneSegment) {
  Table t = run("pm.events", Json{{"event_id", "1206098"}});
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(text(t, "tags", 0), R"(["Politics", "美国"])");
  EXPECT_EQ(text(t, "event_title", 0), "US election");

  fake.clear_log();
  run("pm.events", Json{{"event_id", "a/b c"}});
  auto reqs = fake.requests("/polymarket.gamma/events/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/polymarket.gamma/events/a%2Fb%20c");

  run("kalshi.markets", Json{{"ticker", "X/Y Z"}});
  EXPECT_EQ(fake.requests("/kalshi/").back().path, "/kalshi/trade-api/v2/markets/X%2FY%20Z");
}

TEST_F(Predict, HistoryHoldersAndKalshi) {
  Table h = run("pm.history", Json{{"token_id", "111"}, {"interval", "1w"}, {"fidelity", 60}});
  EXPECT_EQ(fake.requests("/polymarket.clob/").at(0).query, "market=111&interval=1w&fidelity=60");
  ASSERT_EQ(h.rows(), 3u);  // 1.5 dropped, repeated t once, point without t dropped
  EXPECT_EQ(*h.col("ts").integer(0), 1760000000000);
  EXPECT_EQ(*h.col("ts").integer(1), 1760000060000);
  EXPECT_DOUBLE_EQ(h.col("price").number(1), 0.41);
  EXPECT_DOUBLE_EQ(h.col("price").number(2), 0.44);

  Table holders = run("pm.holders", Json{{"condition_id", "0xabc"}});
  EXPECT_EQ(fake.requests("/polymarket.data/").at(0).query, "market=0xabc&limit=20");
  ASSERT_EQ(holders.rows(), 2u);
  EXPECT_EQ(text(holders, "wallet", 1), "0xw3");
  EXPECT_EQ(*holders.col("outcome_index").integer(1), 1);

  Table k = run("kalshi.markets", Json{{"ticker", "KXLALIGAGOAL-26OCT18OSASAN-OSAABUDIM17-1"}});
  ASSERT_EQ(k.rows(), 1u);
  EXPECT_DOUBLE_EQ(k.col("yes_bid").number(0), 0.42);
  EXPECT_EQ(iso_utc_micros(*k.col("close_time").integer(0)), "2026-10-18T21:00:00+00:00");
  EXPECT_EQ(kalshi_from_answer(parse_json(R"({"market":{"title":"no ticker"}})")).rows(), 0u);
}

TEST_F(Predict, AnswersThatAreNotJsonFailLoudly) {
  fake.on("GET", "/polymarket.gamma/markets", fake::Reply::text("<html>busy</html>"));
  fake.on("GET", "/kalshi/trade-api/v2/markets/*", fake::Reply::text("oops"));
  for (auto [cap, params] : {std::pair{"pm.markets", Json{{"offset", 0}}}, std::pair{"kalshi.markets", Json{{"ticker", "T"}}}}) {
    try {
      run(cap, params);
      ADD_FAILURE() << cap << " accepted a body that is not JSON";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), "ParseError");
      EXPECT_NE(std::string(e.what()).find("not JSON"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(markets_from_event(parse_json(R"({"id":"1"})")), ProviderError);
}

// JSON answers of another shape: each fails naming its source and the member
// it lacks, never as an empty table.
TEST_F(Predict, ChangedAnswersNameTheSourceAndTheMember) {
  struct Case {
    const char* capability;
    Json params;
    const char* path;
    const char* body;
    const char* member;
  };
  const Case cases[] = {
      {"pm.markets", {{"offset", 0}}, "/polymarket.gamma/markets", R"({"data":[],"next_cursor":"x"})",
       "markets"},
      {"pm.events", {{"event_id", "1"}}, "/polymarket.gamma/events/*", R"({"id":"1","title":"t"})",
       "markets"},
      {"pm.history", {{"token_id", "1"}}, "/polymarket.clob/prices-history", R"({"error":"invalid market"})",
       "history"},
      {"pm.holders", {{"condition_id", "0x1"}}, "/polymarket.data/holders", R"({"data":[]})", "holders"},
      {"kalshi.markets", {{"ticker", "T"}}, "/kalshi/trade-api/v2/markets/*", R"({"error":{"code":"not_found"}})",
       "market"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability);
    fake.on("GET", c.path, fake::Reply::json(c.body));
    try {
      run(c.capability, c.params);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), "ParseError");
      const std::string what = e.what();
      const std::string source = std::string(c.capability).starts_with("pm.") ? "polymarket: " : "kalshi: ";
      EXPECT_TRUE(what.starts_with(source)) << what;
      EXPECT_NE(what.find("'" + std::string(c.member) + "'"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace qx::predict
