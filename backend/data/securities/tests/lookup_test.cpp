// Security lookup: precision and the security record as tables of rows, and
// the registration of unknown US / Hong Kong stocks through a fresh quote.
#include "data/securities/lookup.h"

#include "data/securities/search_index.h"
#include "store_runtime.h"

namespace qx::sec_test {
namespace {

SecurityRow row(std::string symbol, std::string market, std::string type = "stock") {
  SecurityRow r;
  r.symbol = std::move(symbol);
  r.market = std::move(market);
  r.type = std::move(type);
  return r;
}

TEST(Precision, ByMarketTypeAndLastPrice) {
  struct Case {
    SecurityRow r;
    std::optional<double> last;
    int want;
  };
  const Case cases[] = {
      {row("GF:NG", "gf", "commodity"), std::nullopt, 3},
      {row("GF:GC", "gf", "commodity"), std::nullopt, 2},
      {row("US:SNDL", "us"), 0.85, 4},
      {row("US:SNDL", "us"), 1.00, 2},
      {row("US:SNDL", "us"), std::nullopt, 2},
      {row("SH:510300", "cn", "etf"), std::nullopt, 3},
      {row("SH:600519", "cn"), 0.5, 2},
      {row("HK:00700", "hk"), std::nullopt, 3},
      {row("CF:RB0", "cf", "future"), std::nullopt, 2},
      {row("JP:7203", "jp"), 0.5, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(price_precision(c.r, c.last), c.want) << c.r.symbol;
  auto cf = cf_precision("CF:RB0");
  EXPECT_EQ(cf.decimals, 2);
  EXPECT_EQ(cf.note.value_or(""), CF_PRECISION_UNKNOWN_NOTE);
  for (auto [step, want] : std::vector<std::pair<double, int>>{{0.2, 1}, {0.005, 3}, {1, 0}, {5, 0}, {0.5, 1}})
    EXPECT_EQ(step_decimals(step), want) << step;
}

TEST(SecurityRecord, FallbacksLimitsAndIndustry) {
  SecurityRow cn = row("SH:600519", "cn");
  cn.name = "贵州茅台";
  cn.exchange = "SH";
  cn.board = "main";
  cn.sw_l1_name = "食品饮料";
  cn.gics_sector = "Consumer Staples";
  cn.list_date = *parse_iso_date("2001-08-27");
  auto s = security_model(cn);
  EXPECT_EQ(s.currency, "CNY");  // no stored currency: the market's
  EXPECT_EQ(s.industry.value_or(""), "食品饮料");
  EXPECT_EQ(s.limit_pct, 10.0);
  EXPECT_FALSE(s.is_st);
  EXPECT_EQ(s.list_date->iso(), "2001-08-27");

  SecurityRow us = row("US:AAPL", "us");
  us.sw_l1_name = "x";
  us.gics_sector = "Information Technology";
  auto u = security_model(us, 0.85);
  EXPECT_EQ(u.currency, "USD");
  EXPECT_EQ(u.industry.value_or(""), "Information Technology");
  EXPECT_FALSE(u.limit_pct);
  EXPECT_EQ(u.price_precision, 4);
  EXPECT_EQ(security_model(row("PM:X", "pm")).currency, "CNY");  // no market currency either
  EXPECT_EQ(security_model(row("SH:600519", "cn", "")).type, "");

  struct Limit {
    const char* board;
    bool st;
    const char* type;
    std::optional<double> want;
  };
  const Limit limits[] = {{"main", false, "stock", 10}, {"main", true, "stock", 5}, {"gem", true, "stock", 20},
                          {"star", false, "stock", 20}, {"bse", false, "stock", 30}, {nullptr, false, "etf", 10},
                          {nullptr, false, "stock", std::nullopt}, {"main", false, "index", std::nullopt}};
  for (const auto& l : limits) {
    auto b = l.board ? std::optional<std::string>(l.board) : std::nullopt;
    EXPECT_EQ(cn_limit_pct(b, l.st, l.type), l.want) << (l.board ? l.board : "-") << l.st << l.type;
  }
}

class Lookup : public StoreRuntime {
 protected:
  // The quote answer for a symbol: price and name (or no row at all).
  std::map<std::string, std::pair<double, std::string>> quotes;
  void SetUp() override {
    StoreRuntime::SetUp();
    rt->search = std::make_shared<SearchIndex>(rt->duck);
    auto quote = [this](const Json& params) {
      Table t({Column("symbol", ColType::Text), Column("price", ColType::F64), Column("prev_close", ColType::F64),
               Column("name", ColType::Text)});
      for (const auto& s : params.at("symbols")) {
        auto it = quotes.find(s.get<std::string>());
        if (it == quotes.end()) continue;
        t.col("symbol").push_text(it->first);
        t.col("price").push(it->second.first);
        t.col("prev_close").push(it->second.first);
        t.col("name").push_text(it->second.second);
      }
      return t;
    };
    answers["us.quote"] = quote;
    answers["hk.quote"] = quote;
    serve({"us.quote", "hk.quote"});
  }
};

TEST_F(Lookup, RegistersPricedUsAndHkStocksOnly) {
  quotes["US:ZZZZ"] = {12.5, ""};
  quotes["US:ZERO"] = {0, ""};
  quotes["HK:09999"] = {120.0, "网易-S"};
  auto us = get_security(*rt, "US:ZZZZ");
  EXPECT_EQ(us.name.value_or(""), "ZZZZ");
  EXPECT_EQ(us.en_name.value_or(""), "ZZZZ");
  EXPECT_EQ(us.lot_size.value_or(0), 1);
  EXPECT_EQ(us.bar_adjust.value_or(""), "qfq_source");
  auto found = rt->search->search("zzzz");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(found[0].unverified);

  auto hk = get_security(*rt, "HK:09999");
  EXPECT_EQ(hk.name.value_or(""), "网易-S");
  EXPECT_EQ(hk.pinyin_abbr.value_or(""), "wy-s");
  EXPECT_EQ(hk.currency.value_or(""), "HKD");
  EXPECT_FALSE(hk.lot_size);

  const int before = calls["us.quote"] + calls["hk.quote"];
  for (const char* s : {"US:ZERO", "US:NONE", "HK:08888"}) {
    try {
      get_security(*rt, s);
      ADD_FAILURE() << s;
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "SYMBOL_NOT_FOUND");
      EXPECT_EQ(e.message(), std::string("证券代码不存在：") + s);
    }
  }
  EXPECT_EQ(calls["us.quote"] + calls["hk.quote"], before + 3);
  // Malformed symbols, index prefixes and a lookup without verification never fetch.
  for (const char* s : {"us:aapl", "USI:NDX", "HKI:HSI", "US:", "XX:1", "SH:600000"})
    EXPECT_THROW(get_security(*rt, s), QxError) << s;
  EXPECT_THROW(get_security(*rt, "US:ZZZY", false), QxError);
  EXPECT_EQ(calls["us.quote"] + calls["hk.quote"], before + 3);
  EXPECT_FALSE(rt->securities->exists("US:ZERO"));
}

TEST_F(Lookup, AFailingSourceLeavesTheSymbolUnknown) {
  answers["us.quote"] = [](const Json&) -> Table { throw failing("us.quote"); };
  EXPECT_FALSE(verify_us(*rt, "US:ZZZZ"));
  EXPECT_FALSE(rt->securities->exists("US:ZZZZ"));
}

TEST_F(Lookup, LastCloseFromTheStoredBars) {
  EXPECT_FALSE(last_close(*rt, "US:AAPL"));
  rt->bars_repo->upsert_daily("US:AAPL", bars({{"2026-10-14", 0.9}, {"2026-10-15", 0.85}}), "t");
  EXPECT_EQ(last_close(*rt, "US:AAPL"), 0.85);
}

}  // namespace
}  // namespace qx::sec_test
