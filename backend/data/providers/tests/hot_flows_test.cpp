// Popularity lists, sector flows and quotes, exchange rates and GitHub
// projects: the list rules, the request shapes and the loud failures.
#include "misc_test_util.h"

#include <cmath>

#include "core/base/time.h"
#include "data/http.h"
#include "data/providers/flows_fx.h"
#include "data/providers/hot.h"
#include "data/providers/misc_support.h"
#include "data/rate_limit.h"
#include "data/router/source_router.h"

namespace qx::misc_test {
namespace {

using Hot = Upstream;
using Flows = Upstream;

TEST(HotLists, TonghuashunRanksAndSymbols) {
  Table t = hot::ths_hot_from_answer(parse_json(R"({"data":{"stock_list":[
      {"order":5,"code":"000001","name":"平安银行","rate":"1500.5","hot_rank_chg":3},
      {"order":6,"code":"600519","name":"贵州茅台","rate":"1000"},
      {"order":7,"code":"900901","name":"云赛B股","rate":"10","hot_rank_chg":1},
      {"order":8,"code":"300750","rate":"x","hot_rank_chg":-2}]}})"));
  ASSERT_EQ(t.rows(), 3u);  // the B share is dropped
  EXPECT_EQ(t.column_names(),
            (std::vector<std::string>{"rank", "symbol", "name", "metric", "rank_prev", "metric_prev"}));
  EXPECT_EQ(num(t, "rank", 0), 5);
  EXPECT_EQ(num(t, "rank_prev", 0), 8);
  EXPECT_DOUBLE_EQ(num(t, "metric", 0), 1500.5);
  EXPECT_TRUE(std::isnan(num(t, "rank_prev", 1)));  // no change given
  EXPECT_EQ(text(t, "symbol", 2), "SZ:300750");
  EXPECT_EQ(text(t, "name", 2), "");
  EXPECT_EQ(num(t, "rank_prev", 2), 6);
  EXPECT_TRUE(std::isnan(num(t, "metric", 2)));
  EXPECT_EQ(provider_error_kind([] { hot::ths_hot_from_answer(parse_json(R"({"data":{}})")); }), "ParseError");
}

TEST(HotLists, XueqiuCountsRanksBeforeDroppingRows) {
  Table raw = hot::xq_raw(R"({"data":{"list":[{"symbol":"SH600519","name":"贵州茅台","follow":300},
      {"symbol":"00700","name":"腾讯控股","follow":200},{"symbol":"sz000001","name":"平安银行","follow":100}]}})",
                          "follow");
  Table t = hot::xq_hot_from_raw(raw);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(num(t, "rank", 0), 1);
  EXPECT_EQ(num(t, "rank", 1), 3);
  EXPECT_EQ(text(t, "symbol", 1), "SZ:000001");
  EXPECT_EQ(num(t, "metric", 1), 100);

  // A table without any of the measures keeps a null metric.
  Table bare(std::vector<Column>{Column::of_text("股票代码", {"SH600000"}), Column::of_text("股票简称", {"浦发银行"})});
  EXPECT_TRUE(std::isnan(num(hot::xq_hot_from_raw(bare), "metric", 0)));
  EXPECT_EQ(provider_error_kind([] { hot::xq_raw(R"({"data":{"list":[{"name":"x"}]}})", "follow"); }), "ParseError");
}

TEST(HotLists, ApeWisdomDecodesNamesAndEastmoneyPrefixes) {
  Table a = hot::apewisdom_from_answer(parse_json(R"({"results":[
      {"rank":2,"ticker":"T","name":"AT&amp;T Inc &#38; Co &#x26; &bogus; &","mentions":"90","rank_24h_ago":"7","mentions_24h_ago":"30"},
      {"rank":3,"name":"no ticker"}]})"));
  ASSERT_EQ(a.rows(), 1u);
  EXPECT_EQ(text(a, "symbol", 0), "US:T");
  EXPECT_EQ(text(a, "name", 0), "AT&T Inc & Co & &bogus; &");
  EXPECT_EQ(num(a, "metric", 0), 90);
  EXPECT_EQ(num(a, "rank_prev", 0), 7);
  EXPECT_EQ(num(a, "metric_prev", 0), 30);

  for (auto [code, sym] : std::vector<std::pair<const char*, const char*>>{
           {"SH600519", "SH:600519"}, {"bj830799", "BJ:830799"}, {"00700", ""}, {"SH60051", ""}, {"AAPL", ""}})
    EXPECT_EQ(hot::prefixed_symbol(code).value_or(""), sym) << code;
}

TEST_F(Hot, ListsFromTheFakeUpstream) {
  Table em = run("cn.hot_rank", Json::object());
  ASSERT_EQ(em.rows(), 3u);
  EXPECT_EQ(text(em, "symbol", 0), "SH:600519");
  EXPECT_EQ(text(em, "name", 0), "贵州茅台");
  EXPECT_TRUE(std::isnan(num(em, "metric", 0)));
  auto rank_req = fake.requests("/em.emappdata/").at(0);
  EXPECT_EQ(rank_req.method, "POST");
  EXPECT_EQ(parse_json(rank_req.body)["pageSize"], 100);
  EXPECT_EQ(query_param(fake.requests("/em.push2/").at(0).query, "secids"), "1.600519,0.000001,0.830799");

  Table hist = run("cn.hot_hist", Json{{"symbol", "SH:600519"}});
  ASSERT_EQ(hist.rows(), 3u);
  EXPECT_EQ(iso_date(static_cast<std::int32_t>(*hist.col("date").integer(0))), "2026-10-14");
  EXPECT_EQ(num(hist, "rank", 2), 8);
  Json hist_body = parse_json(fake.requests("/em.emappdata/stockrank/getHisList").at(0).body);
  EXPECT_EQ(hist_body["srcSecurityCode"], "SH600519");
  EXPECT_EQ(hist_body["yearType"], "5");

  Table xq = run("cn.xq_hot", Json{{"kind", "follow"}});
  ASSERT_EQ(xq.rows(), 2u);
  EXPECT_EQ(num(xq, "rank", 1), 3);
  EXPECT_EQ(query_param(fake.requests("/xueqiu.home/service/").at(0).query, "order_by"), "follow");

  Table ths = run("cn.ths_hot", Json{{"period", "day"}});
  EXPECT_EQ(ths.rows(), 3u);
  auto ths_req = fake.requests("/ths.hot/").at(0);
  EXPECT_EQ(query_param(ths_req.query, "type"), "day");
  EXPECT_EQ(query_param(ths_req.query, "stock_type"), "a");
  EXPECT_EQ(query_param(ths_req.query, "list_type"), "normal");
  EXPECT_EQ(ths_req.header("user-agent"), "Mozilla/5.0");

  Table ape = run("us.social", Json::object());
  EXPECT_EQ(text(ape, "name", 1), "AT&T Inc");
  EXPECT_EQ(text(ape, "name", 2), "Berkshire 'B'");
  EXPECT_EQ(fake.requests("/apewisdom/").at(0).path, "/apewisdom/api/v1.0/filter/all-stocks/page/1");

  const std::size_t before = fake.requests().size();
  for (auto [cap, params] : std::vector<std::pair<const char*, Json>>{{"cn.xq_hot", Json{{"kind", "hot"}}},
                                                                       {"cn.ths_hot", Json{{"period", "week"}}}})
    EXPECT_EQ(provider_error_kind([&] { run(cap, params); }), "NotApplicable") << cap;
  EXPECT_EQ(fake.requests().size(), before);

  fake.on("GET", "/apewisdom/api/v1.0/filter/all-stocks/page/1", fake::Reply::text("<html>busy</html>"));
  EXPECT_EQ(provider_error_kind([&] { run("us.social", Json::object()); }), "ParseError");
}

// Changed Eastmoney ranking answers fail naming the implementation and the
// member, never as an empty list.
TEST_F(Hot, ChangedEastmoneyRankAnswersFailNamingTheMember) {
  struct Case {
    const char* capability;
    const char* path;
    const char* body;
    const char* names;
  };
  const Case cases[] = {
      {"cn.hot_rank", "/em.emappdata/stockrank/getAllCurrentList", "<html>请稍后再试</html>", "em.stock_hot_rank_em"},
      {"cn.hot_rank", "/em.emappdata/stockrank/getAllCurrentList", R"({"status":0,"message":"ok"})", "data"},
      {"cn.hot_rank", "/em.emappdata/stockrank/getAllCurrentList", R"({"status":0,"data":[{"rk":1}]})", "sc"},
      {"cn.hot_hist", "/em.emappdata/stockrank/getHisList", "<html>请稍后再试</html>", "em.stock_hot_rank_detail_em"},
      {"cn.hot_hist", "/em.emappdata/stockrank/getHisList", R"({"status":0,"message":"ok"})", "data"},
  };
  for (const auto& c : cases) {
    fake.on("POST", c.path, fake::Reply::json(c.body));
    std::string message;
    EXPECT_EQ(provider_error_kind([&] { run(c.capability, Json{{"symbol", "SH:600519"}}); }, &message), "ParseError")
        << c.body;
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
  }
}

TEST_F(Hot, XueqiuVisitsTheHomePageWhenRefused) {
  fake.on("GET", "/xueqiu.home/service/v5/stock/screener/screen",
          std::vector<fake::Reply>{fake::Reply::json(R"({"error_code":"400016"})", 400),
                                   fake::Reply::json(R"({"data":{"list":[{"symbol":"SH600000","name":"浦发","tweet":5}]}})")});
  fake.on("GET", "/xueqiu.home/", fake::Reply::text("ok"));
  Table t = run("cn.xq_hot", Json{{"kind", "tweet"}});
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(num(t, "metric", 0), 5);
  std::size_t home_visits = 0;
  for (const auto& r : fake.requests("/xueqiu.home/")) home_visits += r.path == "/xueqiu.home/";
  EXPECT_EQ(home_visits, 1u);
  EXPECT_EQ(fake.requests("/xueqiu.home/service/").size(), 2u);
}

TEST(SectorFlows, UnitsPercentTextAndDroppedRows) {
  auto page = flows::ths_flow_page("t", R"(<html><body><table><thead><tr><th>序号<th>行业<th>公司家数<th>行业指数
      <th>阶段涨跌幅<th>流入资金(亿)<th>流出资金(亿)<th>净额(亿)</thead><tbody>
      <tr><td>1<td><a href="/x">人工智能</a><td>160<td>1500.0<td>3.21%<td>12.5<td>10.0<td>2.5
      <tr><td>2</td><td>缺净额</td><td>1</td><td>1</td><td>1%</td><td>1</td><td>1</td><td>--</td></tr>
      </tbody></table><span class="page_info">1/4</span></body></html>)",
                                   false);
  EXPECT_EQ(page.pages, 4);
  Table t = flows::flow_from_raw(page.raw);
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"name", "change_pct", "inflow", "outflow", "net", "count",
                                                        "leader", "leader_change_pct"}));
  EXPECT_EQ(text(t, "name", 0), "人工智能");
  EXPECT_DOUBLE_EQ(num(t, "change_pct", 0), 3.21);
  EXPECT_DOUBLE_EQ(num(t, "inflow", 0), 1.25e9);
  EXPECT_DOUBLE_EQ(num(t, "outflow", 0), 1e9);
  EXPECT_DOUBLE_EQ(num(t, "net", 0), 2.5e8);
  EXPECT_EQ(num(t, "count", 0), 160);
  EXPECT_TRUE(t.col("leader").is_null(0));

  EXPECT_EQ(provider_error_kind([] { flows::ths_flow_page("t", "<table><tr><td>1</td>", true); }), "ParseError");
  EXPECT_EQ(provider_error_kind([] { flows::ths_flow_page("t", "<p>登录后查看</p>", true); }), "ParseError");
  EXPECT_EQ(flows::flow_from_raw(Table()).rows(), 0u);
}

TEST(SectorQuotes, SinaLinesAndLeaderSymbols) {
  Table raw = flows::sina_sector_raw(
      R"(var S_Finance_bankuai_sinaindustry = {"a":"new_blhy,玻璃行业,19,19.29,-0.02,-0.09,111,2222,sh600819,3.12,4.50,0.14,耀皮玻璃","b":"x,其他,5,3,0,0,0,0,,0,0,0,"})");
  Table t = flows::sectors_from_raw(raw);
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(text(t, "code", 0), "new_blhy");
  EXPECT_EQ(text(t, "name", 0), "玻璃行业");
  EXPECT_EQ(num(t, "count", 0), 19);
  EXPECT_DOUBLE_EQ(num(t, "change_pct", 0), -0.09);
  EXPECT_EQ(num(t, "amount", 0), 2222);
  EXPECT_EQ(text(t, "leader", 0), "耀皮玻璃");
  EXPECT_EQ(text(t, "leader_symbol", 0), "SH:600819");
  EXPECT_DOUBLE_EQ(num(t, "leader_change_pct", 0), 3.12);
  EXPECT_EQ(text(t, "leader_symbol", 1), "<null>");
  EXPECT_EQ(provider_error_kind([] { flows::sina_sector_raw(R"(var x = {"a":"1,2,3"})"); }), "ParseError");
  EXPECT_EQ(provider_error_kind([] { flows::sina_sector_raw(R"(var x = {"a":"1,2,3")"); }), "ParseError");
}

TEST(Rates, CfetsMidAndYahooLastPositiveClose) {
  Table raw = flows::cfets_raw(R"({"records":[{"ccyPair":" USD/CNY ","bidPrc":"7.1200","askPrc":"7.1210"},
      {"ccyPair":"HKD/CNY","bidPrc":"","askPrc":"0.9150"}]})");
  Table usd = flows::cfets_rate(raw, "USDCNY", 42);
  ASSERT_EQ(usd.rows(), 1u);
  EXPECT_NEAR(num(usd, "rate", 0), 7.1205, 1e-12);
  EXPECT_EQ(*usd.col("ts").integer(0), 42);
  EXPECT_EQ(flows::cfets_rate(raw, "HKDCNY", 42).rows(), 0u);  // empty bid: hand over to Yahoo
  EXPECT_EQ(provider_error_kind([] { flows::cfets_raw(R"({"data":{}})"); }), "ParseError");

  Table y = flows::yahoo_history_raw(R"({"chart":{"result":[{"timestamp":[1760486400,1760572800,1760659200],
      "indicators":{"quote":[{"close":[0.9151,0.9149,0]}]}}],"error":null}})");
  Table r = flows::yahoo_rate(y, "HKDCNY");
  ASSERT_EQ(r.rows(), 1u);
  EXPECT_DOUBLE_EQ(num(r, "rate", 0), 0.9149);
  EXPECT_EQ(iso_utc_micros(*r.col("ts").integer(0)), "2025-10-16T00:00:00+00:00");
  Table zeros = flows::yahoo_history_raw(
      R"({"chart":{"result":[{"timestamp":[1],"indicators":{"quote":[{"close":[null]}]}}],"error":null}})");
  EXPECT_EQ(flows::yahoo_rate(zeros, "HKDCNY").rows(), 0u);
  EXPECT_EQ(provider_error_kind([] {
              flows::yahoo_history_raw(R"({"chart":{"result":null,"error":{"description":"No data found"}}})");
            }),
            "UpstreamError");
}

TEST(Repos, OneRowPerProjectWithItsFirstTopicByStars) {
  EXPECT_EQ(flows::github_query("quant", *parse_iso_date("2026-10-16")), "topic:quant pushed:>2026-07-18");
  Table t = flows::repos_from_groups(parse_json(R"([
      {"topic":"quant","items":[{"full_name":"a/x","stargazers_count":10,"description":"  d  ","pushed_at":"2026-10-01T01:02:03Z",
        "topics":["1","2","3","4","5","6","7","8","9"],"language":"Python","html_url":"u"},
        {"full_name":"b/y","stargazers_count":50}]},
      {"topic":"backtesting","items":[{"full_name":"a/x","stargazers_count":10},{"full_name":"c/z","stargazers_count":10},{"stargazers_count":99}]}])"));
  ASSERT_EQ(t.rows(), 3u);
  EXPECT_EQ(text(t, "repo", 0), "b/y");
  EXPECT_EQ(text(t, "repo", 1), "a/x");  // equal stars keep the earlier row first
  EXPECT_EQ(text(t, "topic", 1), "quant");
  EXPECT_EQ(text(t, "repo", 2), "c/z");
  EXPECT_EQ(text(t, "topic", 2), "backtesting");
  EXPECT_EQ(text(t, "description", 1), "d");
  EXPECT_EQ(text(t, "description", 0), "");
  EXPECT_EQ(text(t, "pushed_at", 1), "2026-10-01");
  EXPECT_EQ(parse_json(text(t, "topics", 1)).size(), 8u);
  EXPECT_EQ(text(t, "language", 0), "<null>");
}

TEST_F(Flows, PagesWindowsKindsAndPairs) {
  Table ind = run("cn.industry_flow", Json::object());
  ASSERT_EQ(ind.rows(), 3u);  // two pages
  EXPECT_EQ(text(ind, "name", 0), "半导体");
  EXPECT_EQ(text(ind, "leader", 0), "北方华创");
  EXPECT_DOUBLE_EQ(num(ind, "change_pct", 0), 2.35);
  EXPECT_DOUBLE_EQ(num(ind, "leader_change_pct", 0), 6.01);
  EXPECT_DOUBLE_EQ(num(ind, "net", 1), -5.2e8);
  EXPECT_EQ(fake.requests("/ths.data/").size(), 2u);

  Table con = run("cn.concept_flow", Json{{"period", "5d"}});
  ASSERT_EQ(con.rows(), 2u);
  EXPECT_DOUBLE_EQ(num(con, "change_pct", 0), 3.21);
  EXPECT_DOUBLE_EQ(num(con, "inflow", 0), 1.25e9);
  EXPECT_EQ(fake.requests("/ths.data/").back().path,
            "/ths.data/funds/gnzjl/board/5/field/tradezdf/order/desc/page/1/ajax/1/free/1/");

  EXPECT_EQ(run("cn.sina_sectors", Json::object()).rows(), 3u);
  EXPECT_EQ(text(run("cn.sina_sectors", Json{{"kind", "concept"}}), "leader", 1), "粤电力Ａ");

  Table usd = run("fx.usdcny", Json{{"pair", "USDCNY"}});
  ASSERT_EQ(usd.rows(), 1u);
  EXPECT_NEAR(num(usd, "rate", 0), 7.1205, 1e-12);
  EXPECT_EQ(run("fx.hkdcny", Json{{"pair", "HKDCNY"}}).rows(), 0u);  // outside trading hours
  Table hkd = run("fx.hkdcny", Json{{"pair", "HKDCNY"}}, 1);
  EXPECT_DOUBLE_EQ(num(hkd, "rate", 0), 0.9152);
  EXPECT_EQ(fake.requests("/yahoo.query1/").at(0).path, "/yahoo.query1/v8/finance/chart/HKDCNY=X");
  EXPECT_EQ(query_param(fake.requests("/yahoo.query1/").at(0).query, "range"), "5d");

  Table gh = run("gh.quant_repos", Json{{"today", "2026-10-16"}, {"per_topic", 5}});
  EXPECT_EQ(gh.rows(), 2u);
  auto reqs = fake.requests("/github.api/");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(query_param(reqs[2].query, "q"), "topic:quant pushed:>2026-07-18");
  EXPECT_EQ(query_param(reqs[2].query, "per_page"), "5");
  EXPECT_EQ(query_param(reqs[2].query, "sort"), "stars");
  EXPECT_EQ(reqs[2].header("accept"), "application/vnd.github+json");

  const std::size_t before = fake.requests().size();
  for (auto [cap, params] : std::vector<std::pair<const char*, Json>>{
           {"cn.industry_flow", Json{{"period", "2d"}}}, {"cn.concept_flow", Json{{"period", "1w"}}},
           {"cn.sina_sectors", Json{{"kind", "area"}}}, {"fx.usdcny", Json{{"pair", "EURCNY"}}}})
    EXPECT_EQ(provider_error_kind([&] { run(cap, params); }), "NotApplicable") << cap;
  EXPECT_EQ(fake.requests().size(), before);
}

// Without the hexin-v token the site's page script computes, the flow pages
// answer a page of script or a refusal: the attempt fails with its own text
// naming the token, and the router answers from the capability's next source.
TEST_F(Flows, RefusedFlowPageNamesTheTokenAndTheRouterTakesTheNextSource) {
  const std::string first_page = "/ths.data/funds/hyzjl/field/tradezdf/order/desc/page/1/ajax/1/free/1/";
  fake::Reply script = fake::Reply::text(
      R"(<html><head><script type="text/javascript" src="//s.thsi.cn/js/chameleon/chameleon.min.js"></script></head><body></body></html>)");
  script.headers = {{"Content-Type", "text/html; charset=gbk"}};
  for (const auto& reply : {script, fake::Reply::text("Nginx forbidden", 403), fake::Reply::text("", 401)}) {
    fake.on("GET", first_page, reply);
    std::string message;
    EXPECT_EQ(provider_error_kind([] { run("cn.industry_flow", Json::object()); }, &message), "SiteRefused");
    EXPECT_NE(message.find("ths.stock_fund_flow_industry"), std::string::npos) << message;
    EXPECT_NE(message.find(flows::THS_HEXIN_REFUSAL), std::string::npos) << message;
  }

  // The same refusal through the real router, with a second source behind Tonghuashun.
  fake.on("GET", first_page, script);
  auto second = std::make_shared<Impl>();
  second->id = "test.industry_flow_after_ths";
  second->source = "test";
  second->fetch_raw = [](const Json&, const FetchContext&) -> RawAnswer {
    return Table(std::vector<Column>{Column::of_text("name", {"半导体"}), Column::of_f64("change_pct", {1.5}),
                                     Column::of_f64("net", {2.5e8})});
  };
  second->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return std::get<Table>(raw); };
  auto registry = std::make_shared<Registry>();
  registry->register_capability("cn.industry_flow", {process_registry().find("cn.industry_flow")->front(), second});
  RouterOptions o;
  o.registry = registry;
  o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
  o.fetch_threads = 2;
  SourceRouter router(std::move(o));
  FetchResult r = router.fetch("cn.industry_flow", Json::object(), FetchOptions{.ttl_s = 0});
  EXPECT_EQ(r.source, "test.industry_flow_after_ths");
  ASSERT_EQ(r.attempts.size(), 2u);
  EXPECT_EQ(r.attempts[0].impl, "ths.stock_fund_flow_industry");
  ASSERT_TRUE(r.attempts[0].error);
  EXPECT_NE(r.attempts[0].error->find("hexin-v"), std::string::npos) << *r.attempts[0].error;
  EXPECT_FALSE(r.attempts[1].error);
}

}  // namespace
}  // namespace qx::misc_test
