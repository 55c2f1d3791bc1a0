// The money-flow, Hong Kong, financial-statement and corporate-event
// providers against recorded-shape answers served by the fake upstream: each
// implementation through its bound fetch and normalise, the source probe over
// all of them, the case tables of their normalisers, and the loud failures of
// their site adapters.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "data/endpoints.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/providers/flow.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/registration.h"
#include "data/router/source_probe.h"
#include "data/router/source_router.h"
#include "data/text.h"
#include "fake_upstream.h"

namespace qx {

void bind_flow_providers();
void bind_hkco_providers();
void bind_finst_providers();
void bind_cnevents_providers();

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = QX_PROVIDER_FIXTURES_DIR;

class FlowProviders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only this issue's families: the process registry's other records stay "not built".
    static std::once_flag once;
    std::call_once(once, [] {
      load_providers();
      bind_flow_providers();
      bind_hkco_providers();
      bind_finst_providers();
      bind_cnevents_providers();
    });
    for (auto g : {"em", "em_dc", "exchanges", "ths", "yahoo", "baidu"}) data::limiter().set_interval(g, 0);
  }

  void SetUp() override {
    for (auto family : {"flow", "hkco", "finst", "cnevents"}) fake.load_fixtures(kFixtures / family);
    data::set_endpoint_override(fake.url());
  }
  void TearDown() override { data::clear_endpoint_override(); }

  const Impl& impl_of(std::string_view capability) {
    const auto* list = process_registry().find(capability);
    EXPECT_NE(list, nullptr) << capability;
    return *list->front();
  }

  Table run(std::string_view capability, const Json& params) {
    const auto& impl = impl_of(capability);
    FetchContext ctx;
    auto raw = impl.fetch_raw(params, ctx);
    auto t = impl.normalize(raw, params);
    EXPECT_TRUE(t.has_value());
    return t ? *t : Table{};
  }

  // The failure of a call as (kind, message, counted); kind "" when it passed.
  struct Failure {
    std::string kind, message;
    bool counted = true;
  };
  Failure fail_of(std::string_view capability, const Json& params) {
    try {
      run(capability, params);
    } catch (const ProviderError& e) {
      return {e.kind(), e.what(), e.counted()};
    } catch (const data::FetchError& e) {
      return {e.kind(), e.what(), true};
    }
    return {};
  }

  // The failure text the real router gives when every implementation of the
  // capability failed ("" when it answered): the attempts of its detail.
  std::string routed_failure(std::string_view capability, const Json& params) {
    RouterOptions o;
    o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    o.fetch_threads = 2;
    SourceRouter router(std::move(o));
    try {
      router.fetch(capability, params, FetchOptions{.ttl_s = 0});
    } catch (const QxError& e) {
      return e.detail() ? e.detail()->dump() : e.what();
    }
    return "";
  }

  void answer(std::string path, std::string query, fake::Reply reply) {
    fake.add(fake::Route{"GET", std::move(path), std::move(query), {std::move(reply)}});
  }

  fake::FakeUpstream fake;
};

std::optional<std::string> text_at(const Table& t, std::string_view col, std::size_t row) {
  auto v = t.col(col).text(row);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
double num_at(const Table& t, std::string_view col, std::size_t row) { return t.col(col).number(row); }
std::string date_at(const Table& t, std::string_view col, std::size_t row) {
  auto v = t.col(col).integer(row);
  return v ? iso_date(static_cast<std::int32_t>(*v)) : std::string("null");
}

constexpr std::string_view kDc = "/em.datacenter/api/data/v1/get";

// ---------------------------------------------------------------------------
// Every implementation answers its probe parameters with OK (or an allowed EMPTY).

TEST_F(FlowProviders, ProbeShowsEveryImplementationServed) {
  const std::vector<std::string> ids = {
      "em.stock_individual_fund_flow", "em.stock_individual_fund_flow_rank", "em.stock_market_fund_flow",
      "em.stock_lhb_detail_em", "em.stock_lhb_jgmmtj_em", "em.stock_lhb_stock_detail_em",
      "exchanges.stock_margin_detail", "em.stock_zh_a_gdhs_detail_em", "em.stock_gdfx_free_top_10_em",
      "em.stock_gdfx_free_holding_analyse_em", "em.stock_financial_hk_analysis_indicator_em",
      "em.stock_hk_company_profile_em", "em.stock_hsgt_individual_em", "em.stock_hk_dividend_payout_em",
      "em.stock_yjbb_em", "ths.stock_financial_abstract_ths", "em.stock_fhps_detail_em", "yahoo.financials",
      "yahoo.dividends", "em.stock_yysj_em", "em.stock_restricted_release_detail_em", "em.stock_fhps_em",
      "em.stock_xgsglb_em", "baidu.news_economic_baidu", "yahoo.calendar"};
  ASSERT_EQ(ids.size(), 25u);
  for (const auto& id : ids) {
    auto entry = process_registry().impl_entry(id);
    ASSERT_TRUE(entry) << id;
    std::ostringstream out;
    auto r = probe_impl(*entry, {}, out);
    bool ok = r.status == "OK" || (r.status == "EMPTY" && entry->first->allow_empty);
    EXPECT_TRUE(ok) << id << ": " << r.status << " " << r.error.value_or("") << "\n" << out.str();
  }
}

// ---------------------------------------------------------------------------
// Money flows

TEST_F(FlowProviders, FlowHistoriesAscendAndRankingReadsTheIndicatorColumns) {
  auto stock = run("cn.fund_flow_stock", {{"symbol", "SH:600519"}});
  ASSERT_EQ(stock.rows(), 2u);  // the line without a date is dropped
  EXPECT_EQ(date_at(stock, "date", 0), "2026-10-12");
  EXPECT_DOUBLE_EQ(num_at(stock, "main_net", 0), 2.5e8);
  EXPECT_DOUBLE_EQ(num_at(stock, "s_net", 0), -1.0e8);   // small orders are the second field
  EXPECT_DOUBLE_EQ(num_at(stock, "xl_pct", 0), 3.7);
  EXPECT_DOUBLE_EQ(num_at(stock, "close", 1), 1602.5);
  EXPECT_EQ(stock.column_names().size(), prov::FLOW_COLUMNS.size());

  auto market = run("cn.fund_flow_market", Json::object());
  ASSERT_EQ(market.rows(), 2u);
  EXPECT_EQ(date_at(market, "date", 0), "2026-10-12");
  EXPECT_DOUBLE_EQ(num_at(market, "sz_change_pct", 0), -0.81);
  EXPECT_DOUBLE_EQ(num_at(market, "sh_change_pct", 1), 0.61);

  auto rank = run("cn.fund_flow_rank", {{"indicator", "今日"}});
  ASSERT_EQ(rank.rows(), 2u);  // the B share does not classify
  EXPECT_EQ(text_at(rank, "symbol", 0), "SH:600519");
  EXPECT_DOUBLE_EQ(num_at(rank, "change_pct", 0), -0.85);
  EXPECT_DOUBLE_EQ(num_at(rank, "main_pct", 1), 1.1);
  auto q = fake.requests("/em.push2/api/qt/clist/get");
  ASSERT_FALSE(q.empty());
  EXPECT_NE(q.back().query.find("fid=f62"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Dragon-tiger list

TEST_F(FlowProviders, StockListedForTwoReasonsKeepsBothListRowsAndOneInstitutionRow) {
  auto lhb = run("cn.lhb", {{"start", "2026-10-12"}, {"end", "20261016"}});
  ASSERT_EQ(lhb.rows(), 3u);  // the exact duplicate goes, two reasons stay
  int rows_000048 = 0;
  for (std::size_t i = 0; i < lhb.rows(); ++i)
    if (text_at(lhb, "symbol", i) == "SZ:000048") ++rows_000048;
  EXPECT_EQ(rows_000048, 2);
  EXPECT_EQ(text_at(lhb, "reason", 2), "");  // a missing reason is empty text
  auto sent = fake.requests(std::string(kDc));
  ASSERT_FALSE(sent.empty());
  // Both dates reach the filter whatever form they came in.
  EXPECT_NE(sent.back().query.find("2026-10-12"), std::string::npos);
  EXPECT_NE(sent.back().query.find("2026-10-16"), std::string::npos);

  auto inst = run("cn.lhb_inst", {{"start", "20261012"}, {"end", "20261016"}});
  ASSERT_EQ(inst.rows(), 1u);
  EXPECT_EQ(text_at(inst, "symbol", 0), "SZ:000048");
  EXPECT_DOUBLE_EQ(num_at(inst, "inst_net", 0), 2.0e7);
}

TEST_F(FlowProviders, SeatsAreClassifiedBuyersFirst) {
  auto seats = run("cn.lhb_seats", {{"symbol", "SZ:000048"}, {"date", "2026-10-15"}});
  ASSERT_EQ(seats.rows(), 4u);
  struct Case {
    std::size_t row;
    const char* side;
    std::int64_t rank;
    const char* type;
  };
  for (const auto& c : {Case{0, "buyer", 1, "institution"}, Case{1, "buyer", 2, "hk_connect"},
                        Case{2, "buyer", 3, "branch"}, Case{3, "seller", 1, "branch"}}) {
    EXPECT_EQ(text_at(seats, "side", c.row), c.side) << c.row;
    EXPECT_EQ(seats.col("rank").integer(c.row), c.rank) << c.row;
    EXPECT_EQ(text_at(seats, "seat_type", c.row), c.type) << c.row;
  }
  EXPECT_DOUBLE_EQ(num_at(seats, "net", 3), -2.0e7);
}

TEST_F(FlowProviders, SeatSideWithoutListIsEmptyButAnyOtherFailureFailsTheAttempt) {
  answer(std::string(kDc), "reportName=RPT_BILLBOARD_DAILYDETAILSSELL",
         fake::Reply::json(R"({"result":null,"success":false,"message":"返回数据为空","code":9201})"));
  auto seats = run("cn.lhb_seats", {{"symbol", "SZ:000048"}, {"date", "20261015"}});
  EXPECT_EQ(seats.rows(), 3u);
  EXPECT_EQ(seats.num_cols(), 7u);

  answer(std::string(kDc), "reportName=RPT_BILLBOARD_DAILYDETAILSSELL", fake::Reply::text("busy", 502));
  auto f = fail_of("cn.lhb_seats", {{"symbol", "SZ:000048"}, {"date", "20261015"}});
  EXPECT_FALSE(f.kind.empty());
  EXPECT_TRUE(f.counted);
}

// ---------------------------------------------------------------------------
// Margin

TEST_F(FlowProviders, MarginJoinsShanghaiThenShenzhenKeepingFunds) {
  auto m = run("cn.margin", {{"date", "2026-10-15"}});
  ASSERT_EQ(m.rows(), 4u);
  EXPECT_EQ(m.column_names(), std::vector<std::string>(prov::MARGIN_COLUMNS.begin(), prov::MARGIN_COLUMNS.end()));
  EXPECT_EQ(text_at(m, "symbol", 0), "SH:600000");
  EXPECT_EQ(text_at(m, "symbol", 1), "SH:510300");
  EXPECT_EQ(text_at(m, "symbol", 3), "SZ:159915");  // a fund, its link markup removed
  EXPECT_TRUE(std::isnan(num_at(m, "rzrq_balance", 0)));
  EXPECT_DOUBLE_EQ(num_at(m, "rz_repay", 0), 1.8e8);
  EXPECT_TRUE(std::isnan(num_at(m, "rz_repay", 2)));
  EXPECT_TRUE(std::isnan(num_at(m, "rq_repay_shares", 2)));
  // Shenzhen's values scaled by their labels: 亿元 and 万股/万份.
  EXPECT_DOUBLE_EQ(num_at(m, "rz_balance", 2), 1045.68e8);
  EXPECT_DOUBLE_EQ(num_at(m, "rz_buy", 2), 1.23e8);
  EXPECT_DOUBLE_EQ(num_at(m, "rq_sell_shares", 2), 12300.0);
  EXPECT_DOUBLE_EQ(num_at(m, "rq_balance_shares", 3), 2000.0);
  EXPECT_DOUBLE_EQ(num_at(m, "rzrq_balance", 3), 2.0e9);
  for (std::size_t i = 0; i < m.rows(); ++i) EXPECT_EQ(date_at(m, "date", i), "2026-10-15");
  auto sse = fake.requests("/sse.query/");
  ASSERT_FALSE(sse.empty());
  EXPECT_NE(sse.back().query.find("detailsDate=20261015"), std::string::npos);
  EXPECT_EQ(fake.requests("/szse/").size(), 1u);
}

TEST_F(FlowProviders, ShenzhenMarginValuesAreScaledByTheirLabels) {
  // One Shenzhen row whose financing balance is "1,234.5" under the given
  // label, and whose lent quantity is "2" under the given label.
  auto answer_with = [&](const std::string& money_label, const std::string& shares_label) {
    Json cols = {{"zqdm", "证券代码"},          {"jrrzmr", money_label}, {"jrrzye", money_label},
                 {"jrrjmc", shares_label},     {"jrrjyl", shares_label}, {"jrrzrjye", money_label}};
    Json tab = {{"metadata", {{"tabkey", "tab2"}, {"pagecount", 1}, {"recordcount", 1}, {"cols", cols}}},
                {"data", Json::array({{{"zqdm", "000001"}, {"jrrzmr", "1"}, {"jrrzye", "1,234.5"}, {"jrrjmc", "1"},
                                       {"jrrjyl", "2"}, {"jrrzrjye", "1"}}})},
                {"error", nullptr}};
    answer("/szse/api/report/ShowReport/data", "", fake::Reply::json(Json::array({Json::object(), tab}).dump()));
  };
  struct Case {
    std::string money, shares;
    double balance, lent;  // NaN balance: the fetch fails naming the label
  };
  const std::vector<Case> cases = {
      {"融资余额<br>(亿元)", "融券余量<br>(万股/万份)", 1234.5e8, 2e4},
      {"融资余额(元)", "融券余量(股/份)", 1234.5, 2},
      {"融资余额（万元）", "融券余量（股）", 1234.5e4, 2},
      {"融资余额<br>(元)", "融券余量<br>(亿股/亿份)", 1234.5, 2e8},
      {"融资余额<br>(美元)", "融券余量<br>(股/份)", NAN, 0},
      {"融资余额", "融券余量<br>(股/份)", NAN, 0},
      {"融资余额<br>(元)", "融券余量<br>(万股/份)", NAN, 0},
      {"融资余额<br>(元)", "融券余量<br>(手)", NAN, 0},
  };
  for (const auto& c : cases) {
    answer_with(c.money, c.shares);
    if (std::isnan(c.balance)) {
      auto f = fail_of("cn.margin", {{"date", "20261015"}});
      EXPECT_EQ(f.kind, "ParseError") << c.money << " " << c.shares;
      EXPECT_NE(f.message.find("exchanges.stock_margin_detail"), std::string::npos) << f.message;
      EXPECT_NE(f.message.find("unknown unit in the label"), std::string::npos) << f.message;
      continue;
    }
    auto m = run("cn.margin", {{"date", "20261015"}});
    ASSERT_EQ(m.rows(), 3u) << c.money;
    EXPECT_DOUBLE_EQ(num_at(m, "rz_balance", 2), c.balance) << c.money;
    EXPECT_DOUBLE_EQ(num_at(m, "rq_balance_shares", 2), c.lent) << c.shares;
  }
}

// ---------------------------------------------------------------------------
// Shareholders

TEST_F(FlowProviders, FloatHolderChangesReadAsNumberOrTheSitesWord) {
  auto t = run("cn.float_holders", {{"symbol", "SH:600519"}, {"report_date", "20250930"}});
  ASSERT_EQ(t.rows(), 4u);
  struct Case {
    std::size_t row;
    double change;  // NaN: none
    const char* type;
  };
  for (const auto& c : {Case{0, NAN, "不变"}, Case{1, -1200, "减少"}, Case{2, NAN, "新进"}, Case{3, 30000, "增加"}}) {
    double got = num_at(t, "change_shares", c.row);
    if (std::isnan(c.change)) EXPECT_TRUE(std::isnan(got)) << c.row;
    else EXPECT_DOUBLE_EQ(got, c.change) << c.row;
    EXPECT_EQ(text_at(t, "change_type", c.row), c.type) << c.row;
    EXPECT_EQ(date_at(t, "report_date", c.row), "2025-09-30");
  }
  EXPECT_TRUE(std::isnan(num_at(t, "float_mv", 0)));
  auto q = fake.requests("/em.emweb/").back().query;
  EXPECT_NE(q.find("code=SH600519"), std::string::npos) << q;  // the blank-named holder is gone too

  auto all = run("cn.float_holders_all", {{"report_date", "2026-06-30"}});
  ASSERT_EQ(all.rows(), 2u);  // the B share does not classify; the blank holder name counts as none
  EXPECT_EQ(text_at(all, "symbol", 1), "SZ:000001");  // padded to six digits
  EXPECT_EQ(text_at(all, "change_type", 1), "新进");
  EXPECT_TRUE(std::isnan(num_at(all, "change_shares", 1)));
  EXPECT_DOUBLE_EQ(num_at(all, "change_shares", 0), -1200);
  EXPECT_DOUBLE_EQ(num_at(all, "float_mv", 0), 1.28e11);
  EXPECT_EQ(date_at(all, "announce_date", 0), "2026-08-10");
  auto dc = fake.requests(std::string(kDc)).back();
  EXPECT_NE(dc.query.find("reportName=RPT_F10_EH_FREEHOLDERS"), std::string::npos);
  EXPECT_NE(dc.query.find("pageSize=1000"), std::string::npos) << dc.query;
  EXPECT_NE(dc.query.find("XZCHANGE"), std::string::npos) << dc.query;

  auto counts = run("cn.holder_count", {{"symbol", "SH:600519"}});
  ASSERT_EQ(counts.rows(), 2u);
  EXPECT_EQ(date_at(counts, "end_date", 0), "2026-03-31");
  EXPECT_DOUBLE_EQ(num_at(counts, "holders_change_pct", 1), -6.25);
}

// ---------------------------------------------------------------------------
// Hong Kong

TEST_F(FlowProviders, HongKongCompanyData) {
  auto fin = run("hk.fin_indicator", {{"symbol", "HK:00700"}});
  ASSERT_EQ(fin.rows(), 3u);
  EXPECT_EQ(date_at(fin, "period", 0), "2025-06-30");
  EXPECT_EQ(text_at(fin, "currency", 0), std::nullopt);
  EXPECT_EQ(text_at(fin, "currency", 1), "CNY");
  EXPECT_EQ(text_at(fin, "currency", 2), "HKD");  // "港币"
  EXPECT_TRUE(std::isnan(num_at(fin, "roe_pct", 0)));

  auto co = run("hk.company", {{"symbol", "HK:00700"}});
  ASSERT_EQ(co.rows(), 1u);
  EXPECT_EQ(text_at(co, "name", 0), "腾讯控股有限公司");
  EXPECT_EQ(co.col("employees").integer(0), 105417);
  EXPECT_EQ(co.col("lot_size").integer(0), 100);
  EXPECT_EQ(co.col("sz_connect").integer(0), 1);
  EXPECT_EQ(co.col("sh_connect").integer(0), 0);
  EXPECT_EQ(date_at(co, "listing_date", 0), "2004-06-16");

  auto south = run("hk.southbound", {{"symbol", "HK:00700"}});
  ASSERT_EQ(south.rows(), 2u);
  EXPECT_EQ(date_at(south, "date", 0), "2026-10-14");
  auto div = run("hk.dividends", {{"symbol", "HK:00700"}});
  ASSERT_EQ(div.rows(), 1u);
  EXPECT_EQ(text_at(div, "year", 0), "2025");
  EXPECT_EQ(date_at(div, "ex_date", 0), "2026-05-15");
}

// ---------------------------------------------------------------------------
// Financial statements

TEST_F(FlowProviders, LatestPeriods) {
  struct Case {
    const char* today;
    int n;
    std::vector<std::string> want;
  };
  for (const auto& c : {Case{"2026-10-16", 2, {"2026-09-30", "2026-06-30"}},
                        Case{"2026-09-30", 2, {"2026-06-30", "2026-03-31"}},
                        Case{"2026-01-05", 3, {"2025-12-31", "2025-09-30", "2025-06-30"}},
                        Case{"2026-01-10", 1, {"2025-12-31"}}}) {
    std::vector<std::string> got;
    for (auto d : prov::latest_periods(*parse_iso_date(c.today), c.n)) got.push_back(iso_date(d));
    EXPECT_EQ(got, c.want) << c.today;
  }
}

TEST_F(FlowProviders, PeriodResultsAbstractAndDividendPlans) {
  auto yj = run("cn.fin_period", {{"period", "2026-06-30"}});
  ASSERT_EQ(yj.rows(), 2u);  // one row per symbol, the B share dropped
  EXPECT_EQ(yj.column_names(),
            std::vector<std::string>(prov::FIN_PERIOD_COLUMNS.begin(), prov::FIN_PERIOD_COLUMNS.end()));
  EXPECT_EQ(date_at(yj, "period", 1), "2026-06-30");
  EXPECT_DOUBLE_EQ(num_at(yj, "eps", 1), 1.2);  // the first of the symbol's rows
  EXPECT_EQ(text_at(yj, "industry", 0), "酿酒行业");
  auto none = fail_of("cn.fin_period", Json::object());
  EXPECT_FALSE(none.kind.empty());

  auto ab = run("cn.fin_abstract", {{"symbol", "SH:600519"}});
  ASSERT_EQ(ab.rows(), 3u);
  EXPECT_EQ(date_at(ab, "period", 0), "2025-12-31");
  EXPECT_EQ(date_at(ab, "period", 2), "2026-06-30");
  EXPECT_DOUBLE_EQ(num_at(ab, "net_profit", 2), 1.5e8);         // "1.5亿"
  EXPECT_DOUBLE_EQ(num_at(ab, "net_profit_yoy_pct", 2), -12.3);  // "-12.3%"
  EXPECT_TRUE(std::isnan(num_at(ab, "net_profit_yoy_pct", 1)));  // "--"
  EXPECT_DOUBLE_EQ(num_at(ab, "net_profit", 1), 8.0e7);          // "8000.00万"

  auto dv = run("cn.dividends", {{"symbol", "SH:600519"}});
  ASSERT_EQ(dv.rows(), 2u);
  EXPECT_DOUBLE_EQ(num_at(dv, "cash_per_share", 0), 2.5);
  EXPECT_NEAR(num_at(dv, "dividend_yield_pct", 0), 3.1, 1e-12);
}

TEST_F(FlowProviders, UsStatementsKeepPeriodsWithRevenueOrNetIncome) {
  auto f = run("us.fin", {{"symbol", "US:AAPL"}});
  std::vector<std::string> periods;
  for (std::size_t i = 0; i < f.rows(); ++i) periods.push_back(date_at(f, "period", i));
  // 2025-09-30 has only a balance sheet: dropped; 2025-12-31 has net income only.
  EXPECT_EQ(periods, (std::vector<std::string>{"2025-12-31", "2026-03-31", "2026-06-30"}));
  EXPECT_TRUE(std::isnan(num_at(f, "revenue", 0)));
  EXPECT_DOUBLE_EQ(num_at(f, "net_profit", 0), 3.0e10);
  EXPECT_DOUBLE_EQ(num_at(f, "total_liabilities", 2), 2.6e11);
  EXPECT_TRUE(std::isnan(num_at(f, "shares", 2)));
  EXPECT_NE(fake.requests("/yahoo.query2/ws/").back().query.find("quarterlyTotalRevenue"), std::string::npos);

  auto d = run("us.dividends", {{"symbol", "US:AAPL"}});
  ASSERT_EQ(d.rows(), 2u);
  EXPECT_LT(d.col("ex_date").integer(0), d.col("ex_date").integer(1));
  EXPECT_DOUBLE_EQ(num_at(d, "cash_per_share", 1), 0.26);

  // A class share goes out in the hyphen form.
  answer("/yahoo.query2/v8/finance/chart/BRK-B", "", fake::Reply::json(R"({"chart":{"result":[{"meta":{}}],"error":null}})"));
  EXPECT_EQ(run("us.dividends", {{"symbol", "US:BRK.B"}}).rows(), 0u);
}

// ---------------------------------------------------------------------------
// Corporate events

TEST_F(FlowProviders, EventCalendars) {
  auto div = run("cn.dividends_market", {{"period", "2026-06-30"}});
  ASSERT_EQ(div.rows(), 3u);
  EXPECT_EQ(text_at(div, "plan", 0), "10送转4股派3.2元");
  EXPECT_EQ(text_at(div, "plan", 1), "10派5元");
  EXPECT_EQ(text_at(div, "plan", 2), std::nullopt);  // bonus 0 and cash 0
  EXPECT_DOUBLE_EQ(num_at(div, "cash_per_share", 2), 0.0);
  EXPECT_DOUBLE_EQ(num_at(div, "cash_per_share", 0), 0.32);
  EXPECT_EQ(text_at(div, "progress", 1), std::nullopt);

  auto ul = run("cn.unlocks", {{"start", "2026-10-01"}, {"end", "2026-12-31"}});
  ASSERT_EQ(ul.rows(), 1u);
  EXPECT_NEAR(num_at(ul, "ratio_pct", 0), 5.23, 1e-12);
  EXPECT_DOUBLE_EQ(num_at(ul, "shares", 0), 1.2e8);  // sent in 10,000 shares

  auto ipo = run("cn.ipo", Json::object());
  ASSERT_EQ(ipo.rows(), 1u);
  EXPECT_EQ(text_at(ipo, "code", 0), "001234");
  EXPECT_TRUE(text_at(ipo, "board", 0).has_value());

  auto sched = run("cn.earnings_schedule", {{"period", "2026-09-30"}});
  ASSERT_EQ(sched.rows(), 2u);
  EXPECT_EQ(date_at(sched, "change1", 0), "2026-10-28");
  EXPECT_EQ(date_at(sched, "change2", 0), "null");

  auto macro = run("macro.calendar", {{"date", "2026-10-20"}});
  ASSERT_EQ(macro.rows(), 2u);  // the event without a title goes
  EXPECT_EQ(text_at(macro, "time", 0), "21:30");
  EXPECT_EQ(text_at(macro, "time", 1), std::nullopt);
  EXPECT_EQ(date_at(macro, "date", 1), "2026-10-20");  // taken from its day
  EXPECT_TRUE(std::isnan(num_at(macro, "forecast", 1)));
  EXPECT_DOUBLE_EQ(num_at(macro, "importance", 0), 3);
  EXPECT_EQ(text_at(macro, "region", 0), "美国");  // the country, not the continent
  EXPECT_DOUBLE_EQ(num_at(macro, "actual", 0), 135.4);
  EXPECT_DOUBLE_EQ(num_at(macro, "previous", 0), 131.1);
}

TEST_F(FlowProviders, EventCalendarsThroughTheRouterCarryTheSitesUnits) {
  RouterOptions o;
  o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
  o.fetch_threads = 2;
  SourceRouter router(std::move(o));
  auto fetch = [&](std::string_view cap, const Json& params) {
    auto r = router.fetch(cap, params, FetchOptions{.ttl_s = 0});
    EXPECT_EQ(r.source, impl_of(cap).id);
    return *r.df;
  };
  auto ul = fetch("cn.unlocks", {{"start", "2026-10-01"}, {"end", "2026-12-31"}});
  ASSERT_EQ(ul.rows(), 1u);
  EXPECT_DOUBLE_EQ(num_at(ul, "shares", 0), 1.2e8);  // 12,000 of 10,000 shares
  EXPECT_NEAR(num_at(ul, "ratio_pct", 0), 5.23, 1e-12);

  auto ipo = fetch("cn.ipo", Json::object());
  ASSERT_EQ(ipo.rows(), 1u);
  EXPECT_EQ(text_at(ipo, "board", 0), "深圳证券交易所创业板");

  auto macro = fetch("macro.calendar", {{"date", "2026-10-20"}});
  ASSERT_EQ(macro.rows(), 2u);
  EXPECT_EQ(text_at(macro, "region", 0), "美国");
  EXPECT_DOUBLE_EQ(num_at(macro, "forecast", 0), 133.0);
  auto asked = fake.requests("/baidu.finance/");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().query,
            "start_date=2026-10-20&end_date=2026-10-20&pn=0&rn=100&cate=economic_data&finClientType=pc");
}

TEST_F(FlowProviders, UsCalendarKeepsUpcomingDatesOnly) {
  struct Case {
    const char* today;
    std::vector<std::string> kinds;
  };
  // Earnings dates 2025-10-30 and 2030-01-01; ex-dividend 2030-01-01.
  for (const auto& c : {Case{"2026-10-16", {"earnings", "dividend"}}, Case{"2030-01-01", {"earnings", "dividend"}},
                        Case{"2030-01-02", {}}}) {
    auto t = run("us.calendar", {{"symbol", "US:AAPL"}, {"today", c.today}});
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < t.rows(); ++i) kinds.push_back(*text_at(t, "kind", i));
    EXPECT_EQ(kinds, c.kinds) << c.today;
    if (!kinds.empty()) {
      EXPECT_EQ(date_at(t, "date", 0), "2030-01-01");
      EXPECT_DOUBLE_EQ(num_at(t, "eps_avg", 0), 1.77);
    }
  }
  EXPECT_NE(fake.requests("/yahoo.query2/v10/").back().query.find("crumb=abcDEF123xy"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Bad input and faults

TEST_F(FlowProviders, WrongMarketFailsBeforeAnyRequestWithoutCounting) {
  struct Case {
    const char* capability;
    const char* symbol;
  };
  for (const auto& c : {Case{"cn.fund_flow_stock", "HK:00700"}, Case{"cn.lhb_seats", "US:AAPL"},
                        Case{"hk.company", "SH:600519"}, Case{"us.fin", "HK:00700"},
                        Case{"cn.holder_count", "not a symbol"}}) {
    fake.clear_log();
    auto f = fail_of(c.capability, {{"symbol", c.symbol}, {"date", "20261015"}});
    EXPECT_EQ(f.kind, "NotApplicable") << c.capability;
    EXPECT_FALSE(f.counted) << c.capability;
    EXPECT_TRUE(fake.requests().empty()) << c.capability;
  }
}

TEST_F(FlowProviders, LoudParsersNameTheImplementationAndTheField) {
  struct Case {
    const char* capability;
    std::string path, query, body;
    Json params;
    const char* expect;  // in the message
  };
  const std::vector<Case> cases = {
      {"cn.lhb", std::string(kDc), "reportName=RPT_DAILYBILLBOARD_DETAILSNEW",
       R"({"result":{"pages":1,"count":1,"data":[{"TRADE_DATE":"2026-10-15","EXPLANATION":"x"}]},"success":true})",
       {{"start", "20261012"}, {"end", "20261016"}}, "代码"},
      {"cn.float_holders_all", std::string(kDc), "reportName=RPT_F10_EH_FREEHOLDERS",
       R"({"result":{"pages":1,"count":1,"data":[{"END_DATE":"2026-06-30","SECURITY_CODE":"600519"}]},"success":true})",
       {{"report_date", "20260630"}}, "股东名称"},
      {"cn.holder_count", std::string(kDc), "reportName=RPT_HOLDERNUM_DET",
       R"({"result":{"pages":1,"count":1,"data":[{"HOLDER_NUM":1}]},"success":true})", {{"symbol", "SH:600519"}},
       "股东户数统计截止日"},
      {"cn.fin_period", std::string(kDc), "reportName=RPT_LICO_FN_CPD", R"({"result":{"pages":1,"count":1,"data":[{"BASIC_EPS":1})",
       {{"period", "2026-06-30"}}, "truncated"},
      {"cn.fund_flow_stock", "/em.push2his/api/qt/stock/fflow/daykline/get", "",
       R"(jQuery123({"data":{"klines":[]}});)", {{"symbol", "SH:600519"}}, "not JSON"},
      {"cn.float_holders", "/em.emweb/PC_HSF10/ShareholderResearch/PageSDLTGD", "", R"({"gdfx":[]})",
       {{"symbol", "SH:600519"}, {"report_date", "20250930"}}, "sdltgd"},
      {"cn.margin", "/szse/api/report/ShowReport/data", "",
       R"([{"metadata":{}},{"metadata":{"pagecount":1,"recordcount":1},"data":[{"jrrzye":"1"}]}])",
       {{"date", "20261015"}}, "metadata.cols"},
  };
  for (const auto& c : cases) {
    answer(c.path, c.query, fake::Reply::json(c.body));
    auto f = fail_of(c.capability, c.params);
    EXPECT_EQ(f.kind, "ParseError") << c.capability << ": " << f.message;
    EXPECT_NE(f.message.find(impl_of(c.capability).id), std::string::npos) << f.message;
    EXPECT_NE(f.message.find(c.expect), std::string::npos) << f.message;
  }
}

TEST_F(FlowProviders, ChangedEventAndStatementAnswersFailThroughTheRouterNamingTheField) {
  // HTML in place of JSON, a missing member, the site's own refusal: each
  // attempt fails naming the implementation and what it missed, never an
  // empty table taken as data.
  const std::string baidu = "/baidu.finance/sapi/v1/financecalendar";
  auto row = [](const std::string& members) {
    return R"({"result":{"pages":1,"count":1,"data":[{)" + members + R"(}]},"success":true})";
  };
  struct Case {
    const char* capability;
    std::string path, query, body;
    Json params;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"macro.calendar", baidu, "", "<!DOCTYPE html><html><body>安全验证</body></html>", {{"date", "2026-10-20"}},
       "not JSON"},
      {"macro.calendar", baidu, "", R"({"ResultCode":"0","Result":{}})", {{"date", "2026-10-20"}},
       "Result.calendarInfo"},
      {"macro.calendar", baidu, "", R"({"ResultCode":"1002","Result":{}})", {{"date", "2026-10-20"}},
       "ResultCode 1002"},
      {"macro.calendar", baidu, "",
       R"({"ResultCode":"0","Result":{"calendarInfo":[{"date":"2026-10-20","total":1,"list":[{"time":"10:00"}]}]}})",
       {{"date", "2026-10-20"}}, "事件 (title)"},
      {"cn.earnings_schedule", std::string(kDc), "reportName=RPT_PUBLIC_BS_APPOIN", "<html>502 Bad Gateway</html>",
       {{"period", "2026-09-30"}}, "not JSON"},
      {"cn.unlocks", std::string(kDc), "reportName=RPT_LIFT_STAGE", row(R"("SECURITY_CODE":"688001")"),
       {{"start", "2026-10-01"}, {"end", "2026-12-31"}}, "解禁时间 (FREE_DATE)"},
      {"cn.ipo", std::string(kDc), "reportName=RPTA_APP_IPOAPPLY", row(R"("SECURITY_CODE":"001234")"),
       Json::object(), "申购日期 (APPLY_DATE)"},
      {"cn.dividends_market", std::string(kDc), "sortColumns=PLAN_NOTICE_DATE&",
       R"({"result":{"pages":1,"count":1},"success":true})", {{"period", "2026-06-30"}}, "result.data"},
      {"cn.dividends", std::string(kDc), "sortColumns=REPORT_DATE&", row(R"("PRETAX_BONUS_RMB":25)"),
       {{"symbol", "SH:600519"}}, "报告期 (REPORT_DATE)"},
      {"cn.fin_period", std::string(kDc), "reportName=RPT_LICO_FN_CPD", row(R"("BASIC_EPS":1.2)"),
       {{"period", "2026-06-30"}}, "股票代码 (SECURITY_CODE)"},
      {"cn.fin_abstract", "/ths.basic/new/600519/finance.html", "", "<html><body>访问过于频繁</body></html>",
       {{"symbol", "SH:600519"}}, "lacks the field <p id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + c.body);
    answer(c.path, c.query, fake::Reply::json(c.body));
    auto text = routed_failure(c.capability, c.params);
    EXPECT_NE(text.find(impl_of(c.capability).id), std::string::npos) << text;
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    EXPECT_TRUE(text.find("ParseError") != std::string::npos || text.find("SiteError") != std::string::npos) << text;
    for (auto family : {"finst", "cnevents"}) fake.load_fixtures(kFixtures / family);  // the fixtures' answers again
  }
  // The calendar service's refusal of a non-browser client names itself.
  answer(baidu, "", fake::Reply::text("Forbidden", 403));
  auto refused = routed_failure("macro.calendar", {{"date", "2026-10-20"}});
  EXPECT_NE(refused.find("baidu.news_economic_baidu: the calendar service refused the request (HTTP 403)"),
            std::string::npos)
      << refused;
}

TEST_F(FlowProviders, ReportPagesAreAllReadOrTheFetchFails) {
  auto page = [](int n, const std::string& code, int count) {
    return R"({"result":{"pages":2,"count":)" + std::to_string(count) + R"(,"data":[{"END_DATE":"2026-06-30","SECURITY_CODE":")" +
           code + R"(","HOLDER_NAME":"h)" + std::to_string(n) + R"("}]},"success":true})";
  };
  const std::string q1 = "reportName=RPT_F10_EH_FREEHOLDERS&pageNumber=1";
  const std::string q2 = "reportName=RPT_F10_EH_FREEHOLDERS&pageNumber=2";
  answer(std::string(kDc), q1, fake::Reply::json(page(1, "600519", 2)));
  answer(std::string(kDc), q2, fake::Reply::json(page(2, "000001", 2)));
  auto t = run("cn.float_holders_all", {{"report_date", "20260630"}});
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(text_at(t, "symbol", 1), "SZ:000001");

  answer(std::string(kDc), q2, fake::Reply::text("gateway", 502));  // a failing page
  EXPECT_EQ(fail_of("cn.float_holders_all", {{"report_date", "20260630"}}).kind, "HTTPError");

  answer(std::string(kDc), q1, fake::Reply::json(page(1, "600519", 5)));  // short of the site's count
  answer(std::string(kDc), q2, fake::Reply::json(page(2, "000001", 5)));
  auto f = fail_of("cn.float_holders_all", {{"report_date", "20260630"}});
  EXPECT_EQ(f.kind, "ParseError");
  EXPECT_NE(f.message.find("of the site's 5"), std::string::npos) << f.message;

  // "No data" is an empty table, which this implementation may not answer.
  answer(std::string(kDc), q1, fake::Reply::json(R"({"result":null,"success":false,"message":"返回数据为空","code":9201})"));
  EXPECT_EQ(run("cn.float_holders_all", {{"report_date", "20260630"}}).rows(), 0u);
  EXPECT_FALSE(impl_of("cn.float_holders_all").allow_empty);
}

TEST_F(FlowProviders, HolderSweepPastTheDataCentresLastPageFailsLoudly) {
  const Json params = {{"report_date", "20260630"}};
  const std::string q = "reportName=RPT_F10_EH_FREEHOLDERS&pageNumber=";
  const std::string row = R"({"END_DATE":"2026-06-30","SECURITY_CODE":"600519","HOLDER_NAME":"h"})";
  // A period counted in more pages than the data centre serves fails on its
  // first page, before any page it would refuse is asked for.
  answer(std::string(kDc), q + "1",
         fake::Reply::json(R"({"result":{"pages":101,"count":100100,"data":[)" + row + R"(]},"success":true,"code":0})"));
  fake.clear_log();
  auto why = routed_failure("cn.float_holders_all", params);
  EXPECT_NE(why.find("em.stock_gdfx_free_holding_analyse_em"), std::string::npos) << why;
  EXPECT_NE(why.find("no page past 100"), std::string::npos) << why;
  EXPECT_EQ(fake.requests(std::string(kDc)).size(), 1u);

  // Code 9701 on a later page (the answer past the last page) fails naming the cap.
  answer(std::string(kDc), q + "1",
         fake::Reply::json(R"({"result":{"pages":3,"count":3,"data":[)" + row + R"(]},"success":true,"code":0})"));
  answer(std::string(kDc), q + "2",
         fake::Reply::json(R"({"version":null,"result":null,"success":false,"message":"服务器繁忙","code":9701})"));
  auto f = fail_of("cn.float_holders_all", params);
  EXPECT_EQ(f.kind, "SiteError");
  EXPECT_NE(f.message.find("page 2"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("9701"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("no page past 100"), std::string::npos) << f.message;
}

// Every data-centre report reader takes the site's refusals as its own failure
// naming the report and the site's code, never as an empty table.
TEST_F(FlowProviders, DataCentreRefusalsFailEveryReportReader) {
  struct Case {
    const char* capability;
    std::string path;
    const char* report;
    Json params;
  };
  const std::string hk = "/em.datacenter_api/securities/api/data/v1/get";
  const std::vector<Case> cases = {
      {"cn.lhb", std::string(kDc), "RPT_DAILYBILLBOARD_DETAILSNEW", {{"start", "20261012"}, {"end", "20261016"}}},
      {"cn.holder_count", std::string(kDc), "RPT_HOLDERNUM_DET", {{"symbol", "SH:600519"}}},
      {"cn.float_holders_all", std::string(kDc), "RPT_F10_EH_FREEHOLDERS", {{"report_date", "20260630"}}},
      {"cn.fin_period", std::string(kDc), "RPT_LICO_FN_CPD", {{"period", "2026-06-30"}}},
      {"cn.unlocks", std::string(kDc), "RPT_LIFT_STAGE", {{"start", "2026-10-01"}, {"end", "2026-12-31"}}},
      {"hk.fin_indicator", hk, "RPT_HKF10_FN_MAININDICATOR", {{"symbol", "HK:00700"}}},
  };
  struct Refusal {
    const char* body;
    std::vector<const char*> expect;
  };
  const std::vector<Refusal> refusals = {
      {R"({"version":null,"result":null,"success":false,"message":"服务器繁忙","code":9701})", {"9701", "no page past 100"}},
      {R"({"version":null,"result":null,"success":false,"message":"XZ列不存在","code":9501})", {"9501", "XZ列不存在"}},
      {R"({"version":null,"result":{"pages":1,"count":1,"data":[]},"success":false,"message":"系统繁忙","code":9999})",
       {"9999", "系统繁忙"}},
  };
  for (const auto& c : cases) {
    for (const auto& r : refusals) {
      answer(c.path, std::string("reportName=") + c.report, fake::Reply::json(r.body));
      auto f = fail_of(c.capability, c.params);
      EXPECT_EQ(f.kind, "SiteError") << c.capability << ": " << f.message;
      EXPECT_NE(f.message.find(impl_of(c.capability).id), std::string::npos) << f.message;
      EXPECT_NE(f.message.find(c.report), std::string::npos) << f.message;
      for (const char* e : r.expect) EXPECT_NE(f.message.find(e), std::string::npos) << f.message;
    }
    // An HTML page in place of the answer, and an answer without its result.
    answer(c.path, std::string("reportName=") + c.report, fake::Reply::text("<html><body>验证</body></html>"));
    EXPECT_EQ(fail_of(c.capability, c.params).kind, "ParseError") << c.capability;
    answer(c.path, std::string("reportName=") + c.report, fake::Reply::json(R"({"success":true,"code":0})"));
    auto f = fail_of(c.capability, c.params);
    EXPECT_EQ(f.kind, "ParseError") << c.capability;
    EXPECT_NE(f.message.find("result"), std::string::npos) << f.message;
  }
}

TEST_F(FlowProviders, UndecodableGbkPageFailsNamingTheSource) {
  fake::Reply r = fake::Reply::text(data::encode_gbk("<p id=\"main\">{\"title\":[],\"report\":[]}</p>") + "\xFF\xFE");
  r.headers = {{"Content-Type", "text/html; charset=gbk"}};
  answer("/ths.basic/new/600519/finance.html", "", r);
  auto f = fail_of("cn.fin_abstract", {{"symbol", "SH:600519"}});
  EXPECT_EQ(f.kind, "ParseError");
  EXPECT_NE(f.message.find("ths.stock_financial_abstract_ths"), std::string::npos);
  EXPECT_NE(f.message.find("GBK"), std::string::npos);
}

}  // namespace
}  // namespace qx
