// Answers of another shape from the CFTC, crypto, SEC and popularity-list
// services, served by the fake upstream and read through the registry: each
// fails as ParseError naming its source and the member it lacks, never as an
// empty table taken as data.
#include "misc_test_util.h"

namespace qx::misc_test {
namespace {

using ChangedAnswers = Upstream;

TEST_F(ChangedAnswers, NameTheSourceAndTheMember) {
  ProviderOps ops;
  ops.sec_user_agent = [] { return std::optional<std::string>("Research Desk desk@example.org"); };
  provider_context().inject(std::move(ops));
  const Json cot = {{"codes", {"088691"}}, {"since", "2026-09-01"}};
  struct Case {
    const char* capability;
    std::size_t place;
    Json params;
    const char* path;
    std::string body;
    const char* expected;  // "<source>: <member>"
  };
  const Case cases[] = {
      {"cot.legacy", 0, cot, "/cftc/resource/6dca-aqww.json",
       R"({"error":true,"message":"query.soql.no-such-column"})", "cftc.socrata: body"},
      {"cot.legacy", 0, cot, "/cftc/resource/6dca-aqww.json",
       R"([{"report_date":"2026-09-01T00:00:00.000","cftc_contract_market_code":"088691"}])",
       "cftc.socrata: report_date_as_yyyy_mm_dd"},
      {"crypto.spot", 0, Json::object(), "/coingecko/api/v3/coins/markets", R"([{"id":"bitcoin","ticker":"btc"}])",
       "crypto.coingecko_markets: symbol"},
      {"crypto.funding", 0, {{"symbols", {"BTC"}}}, "/binance.fapi/fapi/v1/premiumIndex", R"({"msg":"ok"})",
       "crypto.binance_premium_index: symbol"},
      {"crypto.funding", 1, {{"symbols", {"BTC"}}}, "/okx/api/v5/public/funding-rate", R"({"code":"0","msg":""})",
       "crypto.okx_funding_rate: data"},
      {"us.13f", 0, {{"cik", "1067983"}}, "/sec.data/submissions/*", R"({"cik":"1067983","name":"X"})",
       "sec.submissions: filings.recent"},
      {"us.13f", 0, {{"cik", "1067983"}}, "/sec.data/submissions/*",
       R"({"name":"X","filings":{"recent":{"accessionNumber":[],"filingDate":[],"form":[],"primaryDocument":[]}}})",
       "sec.submissions: filings.recent.reportDate"},
      {"us.entity_search", 0, {{"q", "berkshire"}}, "/sec.efts/LATEST/search-index", R"({"took":3})",
       "sec.entity_search: hits.hits"},
      {"cn.ths_hot", 0, {{"period", "hour"}}, "/ths.hot/fuyao/hot_list_data/out/hot_list/v1/stock",
       R"({"status_code":0,"data":{}})", "ths.hot_list: data.stock_list"},
      {"cn.ths_hot", 0, {{"period", "hour"}}, "/ths.hot/fuyao/hot_list_data/out/hot_list/v1/stock",
       "<!DOCTYPE html><html><body>busy</body></html>", "ths.hot_list: body"},
      {"us.social", 0, Json::object(), "/apewisdom/api/v1.0/filter/all-stocks/page/*", R"({"count":0,"pages":0})",
       "apewisdom.filter: results"},
      {"cn.xq_hot", 0, {{"kind", "follow"}}, "/xueqiu.home/service/v5/stock/screener/screen",
       R"({"data":{},"error_code":0})", "xueqiu.stock_hot_xq: data.list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + c.body);
    fake.on("GET", c.path, fake::Reply::json(c.body));
    std::string msg;
    EXPECT_EQ(provider_error_kind([&] { run(c.capability, c.params, c.place); }, &msg), "ParseError");
    EXPECT_TRUE(msg.starts_with(c.expected)) << msg;
  }
}

}  // namespace
}  // namespace qx::misc_test
