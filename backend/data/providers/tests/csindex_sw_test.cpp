// CSIndex constituents and the Shenwan industry lists: the normalisers' rules
// as tables of cases and the site adapters against the fake upstream.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/providers/csindex_sw.h"
#include "data/providers/xls_reader.h"
#include "data/router/registration.h"
#include "fake_upstream.h"

namespace qx {
void bind_csindex_sw_providers();
}

namespace qx::csindex_sw {
namespace {

std::string text(const Table& t, std::string_view col, std::size_t row) {
  auto v = t.col(col).text(row);
  return v ? std::string(*v) : "<null>";
}
Column text_col(std::string name, std::vector<std::string> values) { return Column::of_text(std::move(name), std::move(values)); }

TEST(CsindexSwNormalise, EachListKeepsOnlyWhatItServes) {
  Table members = norm_index_members(
      Table({text_col("日期", {"20261016", "20261016", "20261016"}), text_col("成分券代码", {"830799", "1", "00700"}),
             text_col("成分券名称", {"艾融 软件", "平安银行", "腾讯"}),
             text_col("交易所", {"北京证券交易所", "深圳证券交易所", "香港联合交易所"})}),
      "SH:000300");
  ASSERT_EQ(members.column_names(), (std::vector<std::string>{"index_symbol", "symbol", "name", "as_of"}));
  ASSERT_EQ(members.rows(), 2u);
  EXPECT_EQ(text(members, "symbol", 0), "BJ:830799");
  EXPECT_EQ(text(members, "symbol", 1), "SZ:000001");
  EXPECT_EQ(text(members, "name", 0), "艾融软件");
  EXPECT_EQ(text(members, "index_symbol", 1), "SH:000300");
  EXPECT_EQ(members.col("as_of").integer(0), *parse_iso_date("2026-10-16"));

  Table l1 = norm_sw_l1(Table({text_col("行业代码", {"801010.SI", "801780"}), text_col("行业名称", {"农林牧渔", "银行"}),
                               text_col("成份个数", {"99", "-"})}));
  EXPECT_EQ(text(l1, "code", 0), "801010");
  EXPECT_EQ(text(l1, "code", 1), "801780");
  EXPECT_EQ(l1.col("count").f64[0], 99);
  EXPECT_TRUE(std::isnan(l1.col("count").f64[1]));

  Table sw = norm_sw_members(Table({text_col("证券代码", {"998", "159825", "200002", "600036"}),
                                    text_col("证券名称", {"隆平高科", "农业ETF", "B", "招商银行"}),
                                    text_col("最新权重", {"12.5", "1", "1", "15"})}));
  ASSERT_EQ(sw.rows(), 2u);  // the ETF and the B share leave
  EXPECT_EQ(text(sw, "symbol", 0), "SZ:000998");
  EXPECT_EQ(sw.col("weight").f64[0], 12.5);
  EXPECT_EQ(sw.col("weight").f64[1], 15);

  EXPECT_EQ(strip_si("801010.SI"), "801010");
  EXPECT_EQ(strip_si(" 801010 "), "801010");
}

class CsindexSwSite : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  void SetUp() override {
    load_providers();
    bind_csindex_sw_providers();
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "csindex_sw");
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override { data::clear_endpoint_override(); }
  Table run(std::string_view capability, const Json& params = Json::object()) {
    const auto& impl = *process_registry().find(capability)->front();
    return *impl.normalize(impl.fetch_raw(params, FetchContext{}), params);
  }
};

TEST_F(CsindexSwSite, ListsReadTheirRecordedShapes) {
  Table cons = run("cn.index_members", Json{{"index_symbol", "SH:000300"}});
  ASSERT_EQ(cons.rows(), 4u);  // the Hong Kong row leaves
  EXPECT_EQ(text(cons, "symbol", 1), "SZ:000001");  // a number cell padded
  EXPECT_EQ(text(cons, "symbol", 3), "BJ:830799");

  Table l1 = run("cn.sw_l1");
  ASSERT_EQ(l1.rows(), 2u);
  EXPECT_EQ(text(l1, "code", 0), "801010");

  Table members = run("cn.sw_members", Json{{"code", "801010.SI"}});
  EXPECT_EQ(members.rows(), 2u);
  EXPECT_NE(fake.requests("/sw/").back().query.find("swindexcode=801010&"), std::string::npos);

  Table hist = run("cn.sw_daily", Json{{"code", "801010"}});
  ASSERT_EQ(hist.rows(), 1u);  // the day without a close leaves
  EXPECT_EQ(hist.col("close").f64[0], 2810.5);
}

TEST_F(CsindexSwSite, BrokenAnswersFailLoudly) {
  fake.on("GET", "/csindex.oss/static/html/csindex/public/uploads/file/autofile/cons/000001cons.xls",
          fake::Reply::text("<html>not found</html>"));
  fake.on("GET", "/sw/institute-sw/api/index_publish/trend/", fake::Reply::json(R"({"code":"200"})"));
  fake.on("GET", "/sw/institute-sw/api/index_publish/details/component_stocks/",
          fake::Reply::json(R"({"code":"200","data":{"count":5,"results":[{"stockcode":"600036"}]}})"));
  struct Case {
    const char* capability;
    Json params;
    const char* kind;
  };
  const Case cases[] = {{"cn.index_members", Json{{"index_symbol", "SH:000001"}}, "ParseError"},
                        {"cn.sw_daily", Json{{"code", "801010"}}, "ParseError"},
                        {"cn.sw_members", Json{{"code", "801780"}}, "IncompleteList"}};
  for (const auto& c : cases) {
    try {
      run(c.capability, c.params);
      ADD_FAILURE() << c.capability;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.capability << ": " << e.what();
    }
  }
  // A list whose exchanges are all unknown normalises to no rows (the router
  // then fails the attempt as empty).
  EXPECT_EQ(run("cn.index_members", Json{{"index_symbol", "SH:999999"}}).rows(), 0u);
}

}  // namespace
}  // namespace qx::csindex_sw
