// Futures providers against the fake upstream: pairing quote lines with
// codes, continuous codes, bars in China time, the fee table's modes and the
// spot-price table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/providers/futures.h"
#include "data/router/registration.h"
#include "data/text.h"
#include "fake_upstream.h"

namespace qx {
void bind_futures_providers();
}

namespace qx::futures {
namespace {

class Futures : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override {
    load_providers();
    bind_futures_providers();
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "futures");
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override { data::clear_endpoint_override(); }

  const Impl& impl(std::string_view capability) { return *process_registry().find(capability)->front(); }
  Table run(std::string_view capability, const Json& params) {
    const auto& i = impl(capability);
    return *i.normalize(i.fetch_raw(params, FetchContext{}), params);
  }
};

std::string at(const Table& t, std::string_view col, std::size_t row) {
  auto v = t.col(col).text(row);
  return v ? std::string(*v) : "<null>";
}

// Index futures answer the financial layout: the name is the line's last
// field, after a run of fields whose length differs between line vintages.
TEST_F(Futures, MainSpotReadsTheFinancialLayout) {
  Json params{{"codes", {"IF0", "IH0"}}, {"market", "FF"}};
  Table t = run("cf.main_spot", params);
  auto reqs = fake.requests("/sina.hq/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/sina.hq/list=nf_IF0,nf_IH0");
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(at(t, "name", 0), "沪深300指数期货");
  EXPECT_DOUBLE_EQ(t.col("price").number(0), 4545.6);
  EXPECT_DOUBLE_EQ(t.col("prev_settle").number(0), 4530.4);
  EXPECT_DOUBLE_EQ(t.col("volume").number(0), 52482);
  EXPECT_DOUBLE_EQ(t.col("oi").number(0), 129902);
  EXPECT_EQ(at(t, "name", 1), "");  // a line ending in a number has no name
  EXPECT_DOUBLE_EQ(t.col("prev_settle").number(1), 2866.8);
}

TEST_F(Futures, MainSpotPairsRowsWithCodes) {
  Json params{{"codes", {"RB0", "CU0", "AU0"}}, {"market", "CF"}};
  auto before = std::chrono::system_clock::now();
  Table t = run("cf.main_spot", params);
  auto reqs = fake.requests("/sina.hq/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/sina.hq/list=nf_RB0,nf_CU0,nf_AU0");
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(at(t, "symbol", 0), "CF:RB0");
  EXPECT_EQ(at(t, "name", 0), "螺纹钢");
  EXPECT_NEAR(t.col("change_pct").number(0), (3510.0 / 3490 - 1) * 100, 1e-9);
  EXPECT_DOUBLE_EQ(t.col("oi").number(0), 2345678);
  EXPECT_TRUE(std::isnan(t.col("prev_settle").number(2)));  // last settlement 0
  EXPECT_TRUE(std::isnan(t.col("change_pct").number(2)));
  ASSERT_TRUE(t.as_of_us);
  EXPECT_EQ(*t.col("ts").integer(1), *t.as_of_us);
  EXPECT_GE(*t.as_of_us, to_micros(before));

  // Two lines for three codes cannot be paired: an empty answer.
  std::string two = data::encode_gbk("var hq_str_nf_RB0=\"螺纹钢连续,1,2,3,4,5,6,7,8,9,10,11,12,13,14\";\n"
                                     "var hq_str_nf_CU0=\"沪铜连续,1,2,3,4,5,6,7,8,9,10,11,12,13,14\";\n"
                                     "var hq_str_nf_AU0=\"\";\n");
  fake.on("GET", "/sina.hq/*", fake::Reply::text(two));
  Table empty = run("cf.main_spot", params);
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.num_cols(), MAIN_SPOT_COLUMNS.size());
}

TEST_F(Futures, ContractsDropContinuousCodes) {
  Table t = run("cf.contracts", Json{{"sina_name", "螺纹钢"}});
  EXPECT_NE(fake.requests("/sina.vip/").at(0).query.find("node=lwg_qh"), std::string::npos);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(at(t, "contract", 0), "RB2605");
  EXPECT_EQ(at(t, "contract", 1), "RB2610");
  EXPECT_TRUE(std::isnan(t.col("price").number(1)));
  EXPECT_TRUE(std::isnan(t.col("settle").number(1)));
  EXPECT_EQ(iso_date(int32_t(*t.col("trade_date").integer(0))), "2026-10-16");
  EXPECT_THROW(impl("cf.contracts").fetch_raw(Json{{"sina_name", "不存在"}}, FetchContext{}), ProviderError);
}

TEST_F(Futures, DayAndMinuteBars) {
  Table d = run("cf.main_daily", Json{{"symbol", "CF:RB0"}});
  ASSERT_EQ(d.rows(), 2u);
  EXPECT_EQ(d.column_names(), (std::vector<std::string>{"date", "open", "high", "low", "close", "volume", "amount",
                                                        "turnover_pct", "oi", "settle"}));
  EXPECT_DOUBLE_EQ(d.col("oi").number(1), 2345678);
  EXPECT_DOUBLE_EQ(d.col("settle").number(0), 3495);
  EXPECT_TRUE(std::isnan(d.col("settle").number(1)));
  EXPECT_TRUE(std::isnan(d.col("amount").number(0)));

  Table m = run("cf.minute", Json{{"symbol", "CF:RB0"}, {"period", 5}});
  EXPECT_NE(fake.requests("/sina.stock2/").back().query.find("type=5"), std::string::npos);
  ASSERT_EQ(m.rows(), 1u);  // the bar without a close is dropped
  EXPECT_EQ(iso_utc_micros(*m.col("ts").integer(0)), "2026-10-15T13:05:00+00:00");

  fake.clear_log();
  EXPECT_THROW(impl("cf.minute").fetch_raw(Json{{"symbol", "SH:600519"}}, FetchContext{}), ProviderError);
  EXPECT_TRUE(fake.requests().empty());
}

// Changed answers fail naming the implementation and the member.
TEST_F(Futures, ChangedAnswersFailLoudly) {
  struct Case {
    std::string capability;
    Json params;
    std::string path;
    std::string body;
    std::string expect;
  } cases[] = {
      {"cf.main_spot", {{"codes", {"RB0"}}, {"market", "CF"}}, "/sina.hq/list=nf_*", "<html>Forbidden</html>",
       "sina.futures_zh_spot: "},
      {"cf.contracts", {{"sina_name", "螺纹钢"}}, "/sina.vip/*", "<html>busy</html>", "sina.futures_zh_realtime: "},
      {"cf.contracts", {{"sina_name", "螺纹钢"}}, "/sina.vip/*", R"([{"name":"螺纹钢2605"}])",
       "sina.futures_zh_realtime: "},
      {"cf.main_daily", {{"symbol", "CF:RB0"}}, "/sina.stock2/*", "<html>busy</html>", "sina.futures_zh_daily_sina: "},
      {"cf.main_daily", {{"symbol", "CF:RB0"}}, "/sina.stock2/*", R"(var _RB0=([{"o":"3500"}]);)",
       "sina.futures_zh_daily_sina: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.on("GET", c.path, fake::Reply::text(c.body));
    try {
      run(c.capability, c.params);
      ADD_FAILURE() << "a changed answer was taken as data";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), "ParseError") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
}

TEST_F(Futures, FeeTableCollapsesToTheMostFrequentValue) {
  Table t = run("cf.fees", Json::object());
  ASSERT_EQ(t.rows(), 2u);  // sc has no multiplier
  EXPECT_EQ(at(t, "code", 0), "CU");
  EXPECT_EQ(at(t, "code", 1), "RB");
  EXPECT_DOUBLE_EQ(t.col("multiplier").number(1), 10);
  EXPECT_DOUBLE_EQ(t.col("tick").number(0), 10);
  EXPECT_EQ(at(t, "exchange", 1), "上期所");

  // A tie takes the smaller value.
  Table raw({Column::of_text("品种代码", {"a", "a"}), Column::of_text("交易所", {"x", "y"}),
             Column::of_text("合约乘数", {"10", "5"}), Column::of_text("最小跳动", {"1", "1"})});
  Table tie = fees(raw);
  EXPECT_DOUBLE_EQ(tie.col("multiplier").number(0), 5);
  EXPECT_EQ(at(tie, "exchange", 0), "x");

  try {
    fees_raw("<table><tr><th>品种代码</th><th>交易所</th><th>合约乘数</th></tr></table>");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_NE(std::string(e.what()).find("最小跳动"), std::string::npos);
  }
}

TEST_F(Futures, SpotPriceTable) {
  Table t = run("cf.basis", Json{{"date", "2026-10-16"}});
  EXPECT_EQ(fake.requests("/misc_cn.spot_price/").at(0).path, "/misc_cn.spot_price/sf/day-2026-10-16.html");
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(at(t, "variety", 1), "RB");
  EXPECT_EQ(at(t, "near_contract", 1), "RB2610");
  EXPECT_EQ(at(t, "dom_contract", 0), "CU2612");
  EXPECT_DOUBLE_EQ(t.col("dom_price").number(1), 3510);
  EXPECT_DOUBLE_EQ(t.col("spot_price").number(0), 78120);
  EXPECT_EQ(iso_date(int32_t(*t.col("date").integer(0))), "2026-10-16");
  // A day without data: no table, an empty (allowed) answer.
  EXPECT_EQ(basis(basis_raw("<html><body>无数据</body></html>", "20261017")).rows(), 0u);
}

}  // namespace
}  // namespace qx::futures
