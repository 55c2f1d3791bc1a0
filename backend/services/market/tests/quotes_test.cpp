// get_quotes over a router whose quote capabilities answer from memory.
#include <gtest/gtest.h>

#include "services/market/tests/quote_fixture.h"

namespace qx::quotes_test {
namespace {

std::vector<std::string> symbols_of(const QuotesResult& r) {
  std::vector<std::string> out;
  for (const auto& q : r.quotes) out.push_back(q.symbol);
  return out;
}

TEST(QuoteMarket, GroupsByPrefix) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SH:600519", "cn"}, {"SZ:000001", "cn"}, {"BJ:830799", "cn"}, {"US:AAPL", "us"}, {"USI:SPX", "us"},
      {"HK:00700", "hk"},  {"HKI:HSI", "hk"},   {"JPI:N225", "jp"},  {"KRI:KS11", "kr"}, {"GF:GC", "gf"},
      {"CF:RB0", "cf"},    {"USO:AAPL", std::nullopt}, {"PM:X", std::nullopt}, {"CC:BTC", std::nullopt},
      {"JP:7203", std::nullopt}, {"KR:005930", std::nullopt}, {"FOO", std::nullopt}, {"sh:600519", std::nullopt}};
  for (const auto& [s, want] : cases) EXPECT_EQ(quote_market(s), want) << s;
}

TEST(GetQuotes, RequestOrderPartsAndUnknown) {
  QuoteWorld w(china(10, 0));
  w.set("SH:600519", {1500, 10});
  w.set("US:AAPL", {200, 20});
  w.set("JPI:N225", {38000, 0});
  auto r = get_quotes(*w.rt, {"SH:600519", "US:AAPL", "SH:600519", "FOO", "JP:7203", "CC:BTC", "JPI:N225"});
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"SH:600519", "US:AAPL", "JPI:N225"}));
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"FOO", "JP:7203", "CC:BTC"}));
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts.items[0].first, "cn");
  EXPECT_EQ(r.parts.items[1].first, "us");
  EXPECT_EQ(r.parts.items[2].first, "jp");
  EXPECT_EQ(r.quotes[0].price, 1500);
  EXPECT_EQ(r.quotes[0].name, "src-SH:600519");  // no stored name: the source's
  EXPECT_EQ(r.quotes[0].phase, Phase::open);
  ASSERT_EQ(w.calls("us.index_quote").size(), 1u);
  EXPECT_EQ(w.calls("us.index_quote")[0]["symbols"], Json::array({"JPI:N225"}));
  EXPECT_EQ(w.calls("cn.quote").size(), 1u);
}

TEST(GetQuotes, FailingGroupIsStaleAndOthersAnswer) {
  QuoteWorld w(china(10, 0));
  w.set("SH:600519", {1500, 10});
  w.set("HK:00700", {400, 10});
  w.down.insert("hk.quote");
  auto r = get_quotes(*w.rt, {"HK:00700", "SH:600519"});
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"SH:600519"}));
  const PartMeta* hk = r.parts.find("hk");
  ASSERT_NE(hk, nullptr);
  EXPECT_TRUE(hk->stale);
  ASSERT_TRUE(hk->note);
  EXPECT_NE(hk->note->find("暂时无法获取"), std::string::npos) << *hk->note;
  EXPECT_FALSE(r.parts.find("cn")->stale);
}

TEST(GetQuotes, UsBatchesAndOneFailingBatchDropsTheGroup) {
  QuoteWorld w(china(10, 0));
  std::vector<std::string> asked;
  for (int i = 0; i < 45; ++i) {
    std::string s = "US:T" + std::to_string(100 + i);
    w.set(s, {1.0 + i, 1});
    asked.push_back(s);
  }
  asked.push_back("USI:SPX");
  w.set("USI:SPX", {5000, 0});
  auto r = get_quotes(*w.rt, asked);
  EXPECT_EQ(r.quotes.size(), 46u);
  EXPECT_EQ(w.calls("us.quote").size(), 3u);  // 20 + 20 + 5
  EXPECT_EQ(w.calls("us.index_quote").size(), 1u);

  w.down.insert("us.index_quote");
  w.rt->router->invalidate();
  auto r2 = get_quotes(*w.rt, asked);
  EXPECT_TRUE(r2.quotes.empty());
  EXPECT_TRUE(r2.parts.find("us")->stale);
}

TEST(GetQuotes, FuturesSettlementRules) {
  QuoteWorld w(china(10, 0));
  w.set("RB0", {3500, 1000, 3450});
  w.set("IF0", {3900, 50, std::nullopt});  // financial: no settlement in the snapshot, none stored
  w.set("RB2701", {3600, 10, 3550});
  auto r = get_quotes(*w.rt, {"CF:RB0", "CF:RB2701", "CF:IF0"});
  EXPECT_TRUE(r.unknown.empty());
  ASSERT_EQ(symbols_of(r), (std::vector<std::string>{"CF:RB0", "CF:IF0"}));
  EXPECT_EQ(r.quotes[0].prev_close, 3450);
  EXPECT_EQ(r.quotes[0].change, 50);
  EXPECT_EQ(r.quotes[0].change_pct, 1.5);  // the commodity's as the source gave it
  EXPECT_EQ(r.quotes[1].prev_close, std::nullopt);
  EXPECT_EQ(r.quotes[1].change, std::nullopt);
  EXPECT_EQ(r.quotes[1].change_pct, std::nullopt);
  auto cf = w.calls("cf.main_spot");
  ASSERT_EQ(cf.size(), 2u);
  EXPECT_EQ(cf[0]["market"], "CF");
  EXPECT_EQ(cf[0]["codes"], Json::array({"RB0"}));
  EXPECT_EQ(cf[1]["market"], "FF");
}

TEST(GetQuotes, FuturesPhaseFollowsItsOwnHours) {
  // Commodity futures pause 10:15-10:30 while A-shares trade on.
  QuoteWorld w(china(13, 40));
  w.set("RB0", {3500, 1000, 3450});
  w.set("SH:600519", {1500, 10});
  auto at = [&](SysTime t) {
    auto r = get_quotes(*w.rt, {"CF:RB0", "SH:600519"}, t);
    return std::pair{r.quotes.at(0).phase, r.quotes.at(1).phase};
  };
  EXPECT_EQ(at(china(10, 20)), std::pair(Phase::closed, Phase::open));  // futures break 10:15-10:30
  EXPECT_EQ(at(china(14, 0)), std::pair(Phase::open, Phase::open));
  // Rebar's night session runs while the stock market is closed.
  EXPECT_EQ(at(china(21, 30)), std::pair(Phase::open, Phase::closed));
  EXPECT_EQ(at(china(23, 30)), std::pair(Phase::closed, Phase::closed));
}

}  // namespace
}  // namespace qx::quotes_test
