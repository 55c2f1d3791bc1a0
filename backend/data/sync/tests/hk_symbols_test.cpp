// The Hong Kong universe file and the registration of its stocks.
#include <nlohmann/json.hpp>

#include "data/store/securities_repo.h"
#include "data/sync/hk_symbols.h"
#include "sync_fixture.h"

namespace qx::sync_test {
namespace {

namespace hk = sync::hk_symbols;

TEST(HkUniverse, ParsesTheFileAndRefusesMalformedOnes) {
  auto u = hk::parse_universe(R"({"as_of": "2026-09-08", "source_url": "x", "items": [
      {"symbol": "HK:00700", "name": "腾讯控股", "industry": "工商业", "indexes": ["HSI", "HSTECH"]},
      {"symbol": "HK:09988", "name": "阿里巴巴-W", "industry": null, "indexes": ["HSTECH"]}]})");
  EXPECT_EQ(u.as_of.value_or(""), "2026-09-08");
  ASSERT_EQ(u.items.size(), 2u);
  EXPECT_EQ(u.items[0].indexes, (std::vector<std::string>{"HSI", "HSTECH"}));
  EXPECT_FALSE(u.items[1].industry.has_value());
  EXPECT_TRUE(hk::parse_universe(R"({"as_of": null})").items.empty());  // no items: an empty list
  for (const char* bad : {"", "[]", R"({"items": {}})", R"({"items": [{"symbol": "00700"}]})"})
    EXPECT_THROW(hk::parse_universe(bad), std::runtime_error) << bad;
  // The shipped file parses (an empty universe until the tool has run with access to the publisher).
  EXPECT_NO_THROW(hk::load_universe());
}

TEST_F(SyncRuntime, HkSecurityRowsCarryTheirFixedValues) {
  Table f = hk::securities_frame({{"HK:00700", "腾讯控股"}});
  ASSERT_EQ(rt->securities->upsert(f, f.column_names()), 1);
  auto row = rt->securities->get("HK:00700");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->code.value_or(""), "00700");
  EXPECT_EQ(row->currency.value_or(""), "HKD");
  EXPECT_EQ(row->bar_adjust.value_or(""), "qfq_source");
  EXPECT_EQ(row->pinyin_abbr.value_or(""), "txkg");
  EXPECT_EQ(hk::register_universe(*rt), 0);  // empty universe, no watchlist
}

}  // namespace
}  // namespace qx::sync_test
