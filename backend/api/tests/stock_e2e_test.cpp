// Stock detail routes end to end: the real backend over a folder seeded with
// bars and the mainland tables (flows, dragon-tiger list, seats, margin,
// holders, metrics, industry members, the outside chip figures), every
// outside source down (the fake upstream answers nothing), the test clock on
// a Saturday (last session Friday 2026-10-16).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "core/base/errors.h"
#include "core/base/utf8.h"
#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "core/testing/zigzag_seed.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The n weekdays ending Friday 2026-10-16, oldest first.
std::vector<std::string> weekdays(int n) { return testing::weekdays_ending("2026-10-16", n); }

json security(const std::string& symbol, const std::string& market, const std::string& type, const std::string& name,
              const std::string& adjust) {
  auto colon = symbol.find(':');
  return {{"symbol", symbol},  {"market", market}, {"code", symbol.substr(colon + 1)},
          {"exchange", symbol.substr(0, colon)}, {"type", type}, {"name", name},
          {"is_st", false},    {"delisted", false}, {"bar_adjust", adjust}};
}

void add_bars(json& rows, const std::string& symbol, int n, double base) {
  auto dates = weekdays(n);
  for (int i = 0; i < n; ++i) {
    double c = base + 3 * std::sin(i / 7.0) + 0.01 * i;
    rows.push_back({{"symbol", symbol}, {"date", dates[i]}, {"open", c - 0.2}, {"high", c + 0.5}, {"low", c - 0.5},
                    {"close", c}, {"volume", 1000000.0}, {"amount", c * 1000000}, {"turnover_pct", 1.0},
                    {"source", "seed"}});
  }
}

std::map<std::string, std::string>& param_values();

// A saved moving-average cross with named periods, so that the tests
// against over-fitting have parameters to vary.
const std::string kStrategy =
    R"({"name":"均线交叉","mode":"blocks","definition":)" + std::string(testing::kCrossStrategy) + "}";

// The backtest the suite runs: the saved strategy over the seeded stock.
const char* kRun = R"({"strategy_id":1,"settings":{"start":"2026-03-02","end":"2026-10-16","benchmark":"SH:600519",
  "universe":{"kind":"list","symbols":["SH:600519"]}}})";

// The text at `member` (dotted from the top: "data.run_id") of `answer`;
// empty when there is none.
std::string text_of(const json& answer, const std::string& member) {
  std::string pointer = "/" + member;
  std::replace(pointer.begin(), pointer.end(), '.', '/');
  const json::json_pointer at(pointer);
  if (!answer.is_object() || !answer.contains(at) || !answer.at(at).is_string()) return "";
  return answer.at(at).get<std::string>();
}

// The words for an answer of `route` without the text `member`.
std::string lacks(const std::string& route, const std::string& member, const json& answer) {
  return route + ": answer has no " + member + " " + answer.dump().substr(0, 300);
}

class StockBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;
  static inline std::vector<std::string> days;

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("qx-stock-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    days = weekdays(300);
    json seed;
    json secs = json::array(), bars = json::array(), sync = json::array();
    json maotai = security("SH:600519", "cn", "stock", "贵州茅台", "raw");
    maotai["sw_l1_code"] = "801120";
    maotai["sw_l1_name"] = "食品饮料";
    maotai["float_shares"] = 1.2e9;
    maotai["currency"] = "CNY";
    maotai["board"] = "main";
    secs.push_back(maotai);
    add_bars(bars, "SH:600519", 300, 100);
    sync.push_back({{"task", "cn_backfill"}, {"scope", "SH:600519"}, {"last_success_at", "2026-10-16T08:00:00Z"}});
    for (int k = 0; k < 13; ++k) {
      const std::string code = fmt::format("SZ:0008{:02}", k);
      secs.push_back(security(code, "cn", "stock", std::string("同行") + std::to_string(k), "raw"));
    }
    secs.push_back(security("SZ:000001", "cn", "stock", "平安银行", "raw"));
    secs.push_back(security("SH:000001", "cn", "index", "上证指数", "raw"));
    secs.push_back(security("SH:510300", "cn", "etf", "沪深300ETF", "raw"));
    secs.push_back(security("SZ:159915", "cn", "etf", "创业板ETF", "raw"));
    add_bars(bars, "SH:510300", 60, 4);
    add_bars(bars, "SZ:159915", 60, 2);
    add_bars(bars, "SH:000001", 60, 3000);
    secs.push_back(security("US:AAPL", "us", "stock", "Apple", "qfq_source"));
    add_bars(bars, "US:AAPL", 130, 180);
    sync.push_back({{"task", "us_backfill"}, {"scope", "US:AAPL"}, {"last_success_at", "2026-10-16T08:00:00Z"}});
    secs.push_back(security("HK:00700", "hk", "stock", "腾讯控股", "qfq_source"));
    add_bars(bars, "HK:00700", 60, 400);
    secs.push_back(security("JPI:N225", "jp", "index", "日经225", "qfq_source"));
    add_bars(bars, "JPI:N225", 60, 38000);
    for (const char* s : {"SH:510300", "SZ:159915", "SH:000001"}) {
      sync.push_back({{"task", "cn_backfill"}, {"scope", s}, {"last_success_at", "2026-10-16T08:00:00Z"}});
    }
    seed["securities"] = secs;
    seed["bars_daily"] = bars;
    seed["sync_state"] = sync;
    const fs::path file = dir / "seed.json";
    std::ofstream(file) << seed.dump();
    const fs::path data = dir / "data";
    std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + data.string() + " " + file.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    seed_tables(data / "market.duckdb");

    fake = std::make_unique<fake::FakeUpstream>();
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), data, "2026-10-17T02:00:00Z"));
    run_problem = make_run();
  }

  // Why the suite has no backtest run to call the routes of a run with; empty
  // when it has one. The cases that call routes by their parameters fail
  // with it; the others still run.
  static inline std::string run_problem;

  // A saved strategy (id 1) and a real backtest run of it over the seeded
  // stock, so that the routes of a strategy and of a run (detail, series,
  // trades, holdings, ...) answer from their rows and tables; the problem,
  // naming the route, when there is none.
  static std::string make_run() {
    const auto saved = testing::api_call(*p, "POST", "/strategies", kStrategy);
    if (saved.status != 200) return "POST /api/v1/strategies answered " + saved.body.dump().substr(0, 300);
    const std::string route = "POST /api/v1/backtests";
    const auto posted = testing::api_call(*p, "POST", "/backtests", kRun);
    if (posted.status != 200) return route + " answered " + posted.body.dump().substr(0, 300);
    const std::string run_id = text_of(posted.body, "data.run_id"), job_id = text_of(posted.body, "data.job_id");
    if (run_id.empty()) return lacks(route, "data.run_id", posted.body);
    if (job_id.empty()) return lacks(route, "data.job_id", posted.body);
    const json job = testing::wait_job(*p, job_id);
    if (!job.is_object() || job.value("status", "") != "succeeded") return route + ": the run's job " + job.dump();
    param_values()["run_id"] = run_id;
    param_values()["run_ids"] = run_id;
    param_values()["job_id"] = job_id;
    return "";
  }

  static void seed_tables(const fs::path& file) {
    db::DuckDB duck(file);
    const std::string last = days.back();
    auto d = [](int back) { return "DATE '" + days[days.size() - 1 - back] + "'"; };
    duck.write([&](db::DuckCursor& c) {
      // Four stored flow days.
      for (int b = 3; b >= 0; --b) {
        c.execute("INSERT INTO fund_flow_daily (symbol, date, main_net, m_net, s_net, main_pct) VALUES ('SH:600519', " +
                  d(b) + ", " + std::to_string((4 - b) * 1e6) + ", -2e5, -1e5, 1.5)");
      }
      // One stored flow day of another stock: its history is fetched on demand.
      c.execute("INSERT INTO fund_flow_daily (symbol, date, main_net) VALUES ('SZ:000001', " + d(0) + ", 1e6)");
      // One listing three stored days before the last close, with its institutions and seats.
      c.execute("INSERT INTO lhb_daily (date, symbol, reason, interpretation, net_buy) VALUES (" + d(3) +
                ", 'SH:600519', '日涨幅偏离值达7%', '买入', 3e7)");
      c.execute("INSERT INTO lhb_inst_daily (date, symbol, inst_buy_count, inst_sell_count, inst_net) VALUES (" + d(3) +
                ", 'SH:600519', 2, 1, 5e6)");
      c.execute("INSERT INTO lhb_seats VALUES (" + d(3) +
                ", 'SH:600519', 'seller', 1, '某营业部', 'branch', 0, 1e7, -1e7), (" + d(3) +
                ", 'SH:600519', 'buyer', 1, '机构专用', 'institution', 2e7, 0, 2e7)");
      for (int b = 2; b >= 0; --b) {
        c.execute("INSERT INTO margin_daily (symbol, date, rz_balance, rz_buy, rz_repay, rzrq_balance) VALUES "
                  "('SH:600519', " + d(b) + ", " + std::to_string(1e9 + (2 - b) * 1e7) + ", 5e7, 4e7, 1.1e9)");
      }
      // Fourteen quarters of holder counts.
      for (int q = 0; q < 14; ++q) {
        const char* ends[] = {"03-31", "06-30", "09-30", "12-31"};
        c.execute("INSERT INTO holder_counts (symbol, end_date, holders) VALUES ('SH:600519', DATE '" +
                  std::to_string(2023 + q / 4) + "-" + ends[q % 4] + "', " + std::to_string(100000 + q) + ")");
      }
      c.execute("INSERT INTO float_holders (report_date, symbol, holder_name, shares) VALUES "
                "(DATE '2026-06-30', 'SH:600519', '甲', 5e8), (DATE '2026-06-30', 'SH:600519', '乙', 9e8)");
      c.execute("INSERT INTO cyq_em_daily (symbol, date, profit_ratio, avg_cost, conc90) VALUES ('SH:600519', DATE '" +
                last + "', 0.6, 99.5, 12.0)");
      // Industry members: the stock is 12th of 14 by market value.
      c.execute("INSERT INTO group_members (taxonomy, group_code, symbol) VALUES ('sw_l1', '801120', 'SH:600519')");
      for (int k = 0; k < 13; ++k) {
        const std::string code = fmt::format("SZ:0008{:02}", k);
        c.execute(std::string("INSERT INTO group_members (taxonomy, group_code, symbol) VALUES ('sw_l1', '801120', '") +
                  code + "')");
        c.execute(std::string("INSERT INTO daily_metrics (symbol, date, total_mv, pe_ttm) VALUES ('") + code + "', " +
                  d(0) + ", " + std::to_string((k < 11 ? 100 - k : 10 - k) * 1e9) + ", " + std::to_string(10 + k) + ")");
      }
      // Twenty positive pb values over the last weeks, no positive pe_ttm (overview ranks);
      // SZ:000001 has 19 (history bands without a rank).
      for (int b = 19; b >= 0; --b) {
        c.execute("INSERT INTO daily_metrics (symbol, date, total_mv, pe_ttm, pb) VALUES ('SH:600519', " + d(b) +
                  ", 2e10, -5, " + std::to_string(5 + b * 0.1) + ")");
        if (b < 19) {
          c.execute("INSERT INTO daily_metrics (symbol, date, pb) VALUES ('SZ:000001', " + d(b) + ", " +
                    std::to_string(1 + b * 0.1) + ")");
        }
      }
      // The last day's screening features of the stock, and one stored
      // prediction market (pm-1): what a screen and a watched market or pair
      // need.
      c.execute("INSERT INTO features_daily (symbol, date, market, close) VALUES ('SH:600519', " + d(0) +
                ", 'cn', 100)");
      c.execute("INSERT INTO pm_markets (id, question, outcomes, prices, active, closed, updated_at) VALUES ('pm-1', "
                "'美联储 12 月降息？', '[\"Yes\",\"No\"]', '[0.6,0.4]', true, false, TIMESTAMP '2026-10-17 01:00:00')");
    });
    duck.close();
  }

  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  static std::pair<int, json> get(const std::string& path) {
    auto r = testing::api_request(*p, "GET", "/api/v1/stock/" + path);
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  static std::string note_of(const json& b) { return b["meta"]["note"].is_string() ? b["meta"]["note"].get<std::string>() : ""; }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(StockBackend, Chips) {
  auto [s, b] = get("SH%3A600519/chips");
  ASSERT_EQ(s, 200) << b.dump();
  const json& d = b["data"];
  EXPECT_EQ(d["symbol"], "SH:600519");
  EXPECT_EQ(d["date"], days.back());
  EXPECT_EQ(d["bins"].size(), 150U);
  EXPECT_TRUE(has(d["shape_text"], "当前获利比例")) << d["shape_text"];
  EXPECT_EQ(d["history"].size(), 120U);
  EXPECT_EQ(d["em_compare"]["conc90_pct"], 12.0);
  EXPECT_EQ(d["em_compare"]["avg_cost"], 99.5);
  EXPECT_TRUE(b["meta"]["parts"].contains("em"));
  EXPECT_TRUE(has(d["method_note"], "换手率衰减模型"));
  // Prices with two decimals.
  double px = d["bins"][7]["price"];
  EXPECT_NEAR(px * 100, std::round(px * 100), 1e-6);

  auto [s2, b2] = get("SH:600519/chips?date=" + days[days.size() - 11]);
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(b2["data"]["date"], days[days.size() - 11]);
  EXPECT_TRUE(b2["data"]["em_compare"].is_null());
  EXPECT_FALSE(b2["meta"]["parts"].contains("em"));

  auto [sf, f] = get("SH:600519/chips/frames?days=60&step=5");
  ASSERT_EQ(sf, 200) << f.dump();
  ASSERT_EQ(f["data"].size(), 12U);
  EXPECT_EQ(f["data"].back()["date"], days.back());
  EXPECT_EQ(f["data"][0]["bins"][3]["price"], f["data"][11]["bins"][3]["price"]);  // one grid

  auto [sv, v] = get("US:AAPL/volume-profile?days=60&anchor=" + days[days.size() - 20]);
  ASSERT_EQ(sv, 200) << v.dump();
  EXPECT_EQ(v["data"]["bins"].size(), 50U);
  EXPECT_EQ(v["data"]["end"], days.back());
  EXPECT_EQ(v["data"]["anchored_vwap"].size(), 20U);
  EXPECT_EQ(v["data"]["vwap"].size(), 60U);
}

TEST_F(StockBackend, Refusals) {
  struct Case {
    std::string path;
    int status;
    std::string code, message;
    std::string detail_key;
  };
  for (const Case& c : std::vector<Case>{
           {"FOO/chips", 400, "BAD_REQUEST", data::bad_symbol_message("FOO"), "symbol"},
           {"FOO/flows", 400, "BAD_REQUEST", data::bad_symbol_message("FOO"), "symbol"},
           {"US:AAPL/chips", 400, "UNSUPPORTED_MARKET", "筹码分布只支持 A 股，其他市场请看成交量分布", "feature"},
           {"SH:600519/chips?lookback=10", 400, "BAD_REQUEST", "参数校验失败", "errors"},
           {"SH:600519/chips?date=2020-01-01", 400, "BAD_REQUEST", "该日期之前没有 K 线", "date"},
           {"SH:600519/chips/frames?days=5&step=6", 400, "BAD_REQUEST", "days 取值 1–250，step 取值 1–days", "step"},
           {"SH:600519/volume-profile?anchor=2027-01-04", 400, "BAD_REQUEST", "anchor 不在统计区间内", "anchor"},
           {"US:AAPL/flows", 400, "UNSUPPORTED_MARKET", "该数据只支持 A 股", "market"},
           {"US:AAPL/southbound", 400, "UNSUPPORTED_MARKET", "南向持股只适用于港股", "feature"},
           {"HK:00700/us-ownership", 400, "UNSUPPORTED_MARKET", "该数据只支持美股", "feature"},
           {"HK:00700/peers", 400, "UNSUPPORTED_MARKET", "该市场暂不支持此项", "feature"},
           {"US:AAPL/valuation-history", 400, "UNSUPPORTED_MARKET", "该市场暂不支持此项", "feature"},
           {"SH:600519/fundamentals?mode=ttm", 400, "BAD_REQUEST", "参数校验失败", "errors"},
           {"SH:600519/flows?days=251", 400, "BAD_REQUEST", "参数校验失败", "errors"},
           {"SH:600519/indicator-states?period=2h", 400, "BAD_REQUEST", "参数校验失败", "errors"},
           {"SH:600519/lhb/2026-13-01/seats", 400, "BAD_REQUEST", "参数校验失败", "errors"},
           {"SH:600777/overview", 404, "SYMBOL_NOT_FOUND", "", ""},
           {"HK:00700/southbound", 503, "SOURCE_UNAVAILABLE", "", ""},
       }) {
    auto [s, b] = get(c.path);
    EXPECT_EQ(s, c.status) << c.path << " " << b.dump();
    EXPECT_EQ(b["error"]["code"], c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(b["error"]["message"], c.message) << c.path;
    }
    if (!c.detail_key.empty()) {
      EXPECT_TRUE(b["error"]["detail"].contains(c.detail_key)) << c.path << " " << b.dump();
    }
  }
}

// Routes beyond the stock pages answer only for what can exist: a malformed
// code is 400 and an unknown security 404 (the heat history, as every stock
// route; the rotation chart's benchmark), a date outside the plausible span 400 naming it (term curve), an
// empty or malformed list 400 (funding), a malformed underlying 400 (IV
// history); each next to a well-formed request that is served. Nothing
// refused reaches an outside source.
TEST_F(StockBackend, RoutesAnswerOnlyForWhatExists) {
  struct Case {
    std::string path;
    int status;
    std::string code;
    std::string field;  // named in detail.errors[0].path, or a key of detail
  };
  const std::string huge(5000, 'A');
  fake->clear_log();
  for (const Case& c : std::vector<Case>{
           {"/stock/SH:600519/heat", 200, "", ""},
           {"/stock/SH:600777/heat", 404, "SYMBOL_NOT_FOUND", "symbol"},
           {"/stock/SH:60051/heat", 400, "BAD_REQUEST", "symbol"},  // no mainland code has five digits
           {"/stock/SH:6005190/heat", 400, "BAD_REQUEST", "symbol"},
           {"/stock/SH:ABCDEF/heat", 400, "BAD_REQUEST", "symbol"},
           {"/stock/sh:600519%20/heat", 200, "", ""},  // read as SH:600519, as everywhere
           {"/stock/600519/heat", 400, "BAD_REQUEST", "symbol"},
           {"/screener/rrg?benchmark=sh:000905", 200, "", ""},
           {"/screener/rrg?benchmark=SH:000016", 400, "BAD_REQUEST", "benchmark"},
           {"/screener/rrg?benchmark=SH000300", 400, "BAD_REQUEST", "symbol"},
           {"/screener/rrg?taxonomy=us_sector_etf&benchmark=SPY", 400, "BAD_REQUEST", "symbol"},
           {"/futures/RB/curve?date=2026-10-16", 200, "", ""},
           {"/futures/RB/curve?date=9999-12-31", 400, "BAD_REQUEST", "date"},
           {"/futures/RB/curve?date=0001-01-01", 400, "BAD_REQUEST", "date"},
           {"/futures/RB/curve?date=1989-12-31", 400, "BAD_REQUEST", "date"},
           {"/futures/RB/curve?date=2028-01-01", 400, "BAD_REQUEST", "date"},
           {"/crypto/funding?symbols=btc,BTC", 200, "", ""},
           {"/crypto/funding?symbols=", 400, "BAD_REQUEST", "symbols"},
           {"/crypto/funding?symbols=%2C%20%2C", 400, "BAD_REQUEST", "symbols"},
           {"/crypto/funding?symbols=BTC,ETH-USDT", 400, "BAD_REQUEST", "symbols"},
           {"/crypto/funding?symbols=BTC," + huge, 400, "BAD_REQUEST", "symbols"},
           {"/options/iv/US:AAPL", 200, "", ""},
           {"/options/iv/US:", 400, "BAD_REQUEST", "underlying"},
           {"/options/iv/US:AAPL%20OR%201", 400, "BAD_REQUEST", "underlying"},
       }) {
    const auto r = testing::api_call(*p, "GET", c.path);
    const json& b = r.body;
    const std::string shown = c.path.substr(0, 80);
    EXPECT_EQ(r.status, c.status) << shown << " " << b.dump().substr(0, 300);
    if (c.code.empty()) continue;
    EXPECT_EQ(b["error"]["code"], c.code) << shown;
    const json& detail = b["error"]["detail"];
    if (detail.contains("errors")) {
      EXPECT_EQ(detail["errors"][0]["path"], c.field) << shown << " " << detail.dump();
    } else {
      EXPECT_TRUE(detail.contains(c.field)) << shown << " " << detail.dump();
    }
  }
  // The refused values never went out.
  for (const auto& req : fake->requests()) {
    for (const std::string& marker : {std::string(32, 'A'), std::string("ETH-USDT"), std::string("OR%201")})
      EXPECT_EQ(req.target.find(marker), std::string::npos) << req.path;
  }
}

TEST_F(StockBackend, FlowsLhbMarginHolders) {
  auto [s, f] = get("SH:600519/flows");
  ASSERT_EQ(s, 200) << f.dump();
  const json& d = f["data"];
  ASSERT_EQ(d["history"].size(), 4U);
  EXPECT_EQ(d["sums"][0]["main_net"], 4e6);
  EXPECT_TRUE(d["sums"][1]["main_net"].is_null());
  EXPECT_TRUE(d["sums"][2]["main_net"].is_null());
  EXPECT_EQ(d["today"]["date"], days.back());  // after the close: the last stored day
  EXPECT_EQ(d["today"]["retail_net"], -3e5);
  EXPECT_TRUE(d["history"][1]["change_pct"].is_number());
  EXPECT_TRUE(has(d["caliber_note"], "主力资金"));
  EXPECT_EQ(f["meta"]["parts"]["history"]["source"], "db");  // two or more stored days: no fetch

  auto [s1, one] = get("SZ:000001/flows");
  ASSERT_EQ(s1, 200) << one.dump();
  EXPECT_TRUE(has(one["meta"]["parts"]["history"]["note"], "资金流历史暂不可用：")) << one["meta"];
  EXPECT_EQ(one["data"]["history"].size(), 1U);

  auto [sl, l] = get("SH:600519/lhb");
  ASSERT_EQ(sl, 200) << l.dump();
  ASSERT_EQ(l["data"].size(), 1U);
  EXPECT_TRUE(l["data"][0]["ret_after_1d_pct"].is_number());
  EXPECT_TRUE(l["data"][0]["ret_after_5d_pct"].is_null());
  EXPECT_TRUE(l["data"][0]["ret_after_10d_pct"].is_null());
  EXPECT_EQ(l["data"][0]["inst_buy_count"], 2);
  EXPECT_EQ(l["meta"]["parts"]["lhb"]["source"], "em");

  auto [ss, seats] = get("SH:600519/lhb/" + days[days.size() - 4] + "/seats");
  ASSERT_EQ(ss, 200);
  ASSERT_EQ(seats["data"].size(), 2U);
  EXPECT_EQ(seats["data"][0]["side"], "buyer");
  auto [se, empty] = get("SH:600519/lhb/" + days[days.size() - 2] + "/seats");
  ASSERT_EQ(se, 200) << empty.dump();
  EXPECT_EQ(empty["data"], json::array());
  EXPECT_TRUE(has(note_of(empty), "这一天该股没有龙虎榜席位数据")) << empty["meta"];

  auto [sm, m] = get("SH:600519/margin");
  ASSERT_EQ(sm, 200);
  ASSERT_EQ(m["data"].size(), 3U);
  EXPECT_EQ(m["data"][2]["rz_net"], 1e7);
  auto [sm2, m2] = get("SZ:000001/margin");
  EXPECT_EQ(m2["data"], json::array());
  EXPECT_TRUE(has(note_of(m2), "暂无融资融券数据"));

  auto [sh, h] = get("SH:600519/holders");
  ASSERT_EQ(sh, 200) << h.dump();
  ASSERT_EQ(h["data"]["counts"].size(), 12U);
  EXPECT_EQ(h["data"]["counts"].back()["holders"], 100013);
  EXPECT_EQ(h["data"]["top_float"][0]["holder_name"], "乙");
  EXPECT_EQ(h["data"]["latest_report"], "2026-06-30");
}

TEST_F(StockBackend, FundamentalsPeersValuation) {
  auto [s, f] = get("SH:600519/fundamentals?mode=quarter");
  ASSERT_EQ(s, 200) << f.dump();
  EXPECT_EQ(f["data"]["periods"], json::array());
  EXPECT_TRUE(has(note_of(f), "财务数据暂不可用：")) << f["meta"];
  EXPECT_TRUE(f["meta"]["stale"].get<bool>());
  EXPECT_EQ(f["data"]["currency"], "CNY");

  auto [sp, p] = get("SH:600519/peers?limit=5");
  ASSERT_EQ(sp, 200) << p.dump();
  ASSERT_EQ(p["data"]["rows"].size(), 6U);
  EXPECT_EQ(p["data"]["rows"].back()["symbol"], "SH:600519");
  EXPECT_TRUE(p["data"]["rows"].back()["is_self"].get<bool>());
  EXPECT_EQ(p["data"]["group_name"], "食品饮料");
  EXPECT_EQ(p["data"]["median"]["name"], "行业中位数");
  EXPECT_EQ(p["data"]["median"]["pe_ttm"], 16.0);  // 10..22 positive only; the stock's -5 left out

  auto [sv, v] = get("SZ:000001/valuation-history?metric=pb");
  ASSERT_EQ(sv, 200) << v.dump();
  EXPECT_EQ(v["data"]["values"].size(), 19U);
  EXPECT_EQ(v["data"]["bands"].size(), 5U);
  EXPECT_TRUE(v["data"]["current_rank_pct"].is_null());
  EXPECT_TRUE(v["data"]["current"].is_number());
}

TEST_F(StockBackend, SummaryBlocksByMarketAndType) {
  auto keys = [](const json& b) {
    std::vector<std::string> k;
    for (const auto& x : b["data"]["blocks"]) k.push_back(x["key"]);
    return k;
  };
  auto [s, a] = get("SH:600519/summary");
  ASSERT_EQ(s, 200) << a.dump();
  EXPECT_EQ(keys(a), (std::vector<std::string>{"flows", "leverage", "cost", "fin"}));
  EXPECT_EQ(a["data"]["blocks"][1]["items"][1]["value"], 2e7);  // the first of 3 days is the 5-day base
  EXPECT_EQ(a["data"]["blocks"][2]["title"], "历史成本（筹码）");

  auto [si, idx] = get("SH:000001/summary");
  ASSERT_EQ(si, 200);
  EXPECT_EQ(idx["data"]["blocks"], json::array());
  EXPECT_EQ(idx["meta"]["parts"].size(), 1U);
  EXPECT_TRUE(idx["meta"]["parts"].contains("computed"));

  auto [se, etf] = get("SH:510300/summary");
  EXPECT_EQ(keys(etf), (std::vector<std::string>{"options", "cost"}));
  // No stored snapshot and no live chain from the fake site: the block stays, its part names the failing source.
  EXPECT_EQ(etf["data"]["blocks"][0]["note"].get<std::string>().rfind("暂不可用：", 0), 0U) << etf.dump();
  auto [sz, szetf] = get("SZ:159915/summary");
  EXPECT_EQ(keys(szetf), (std::vector<std::string>{"cost"}));

  auto [su, us] = get("US:AAPL/summary");
  ASSERT_EQ(su, 200) << us.dump();
  EXPECT_EQ(keys(us), (std::vector<std::string>{"leverage", "options", "cost", "fin"}));
  EXPECT_TRUE(has(us["data"]["blocks"][0]["note"], "暂不可用：")) << us["data"]["blocks"][0];
  EXPECT_EQ(us["data"]["blocks"][2]["title"], "历史成本（成交分布）");
  EXPECT_FALSE(us["data"]["blocks"][2]["items"].empty());
}

TEST_F(StockBackend, OverviewStatesOwnership) {
  auto [s, o] = get("SH:600519/overview");
  ASSERT_EQ(s, 200) << o.dump();
  const json& d = o["data"];
  EXPECT_TRUE(o["meta"]["stale"].get<bool>());  // the quote source is down
  EXPECT_TRUE(d["quote"]["price"].is_number());
  EXPECT_TRUE(d["quote"]["prev_close"].is_number());
  EXPECT_TRUE(d["quote"]["ts"].is_null());
  EXPECT_TRUE(d["valuation"]["pb_rank_pct"].is_number());
  EXPECT_TRUE(d["valuation"]["pe_ttm_rank_pct"].is_null());
  EXPECT_TRUE(d["valuation"]["rank_years"].is_number());
  EXPECT_TRUE(d["ai_oneliner"].is_null());
  EXPECT_EQ(d["concepts"], json::array());
  EXPECT_TRUE(has(note_of(o), "概念板块数据源暂不可用"));
  EXPECT_EQ(d["security"]["price_precision"], 2);
  EXPECT_TRUE(d["range_52w"]["position_pct"].is_number());
  EXPECT_EQ(d["industry"], "食品饮料");

  auto [sj, j] = get("JPI:N225/overview");
  ASSERT_EQ(sj, 200) << j.dump();
  EXPECT_TRUE(j["data"]["valuation"]["pe_ttm"].is_null());
  EXPECT_EQ(j["meta"]["parts"]["valuation"]["note"], "该市场暂无估值数据");

  auto [st, states] = get("SH:600519/indicator-states");
  ASSERT_EQ(st, 200) << states.dump();
  EXPECT_EQ(states["data"]["date"], days.back());
  EXPECT_FALSE(states["data"]["categories"].empty());
  EXPECT_TRUE(states["data"]["summary"].contains("bull"));

  auto [su, u] = get("US:AAPL/us-ownership");
  ASSERT_EQ(su, 200) << u.dump();
  EXPECT_EQ(u["data"]["insider"], json::array());
  EXPECT_TRUE(u["data"]["short"].is_null());
  EXPECT_TRUE(u["meta"]["stale"].get<bool>());
  EXPECT_TRUE(has(note_of(u), "13F 为季度披露"));
  EXPECT_TRUE(has(note_of(u), "暂不可用："));
  EXPECT_TRUE(has(note_of(u), "没有期权数据："));
}

// ---------------------------------------------------------------------------
// The API's own contract: the real answers of the read-only routes against the
// schemas /openapi.json declares for them.

// The problems of `answer` against `schema` (which may refer to the document's
// components), one line each; empty when it conforms.
std::string schema_problems(const json& components, const json& schema, const json& answer) {
  const json root = {{"allOf", json::array({schema})}, {"components", components}};
  valijson::Schema compiled;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  valijson::adapters::NlohmannJsonAdapter root_adapter(root);
  parser.populateSchema(root_adapter, compiled);
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(answer);
  if (validator.validate(compiled, target, &results)) return "";
  std::string out;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) {
    for (const auto& c : e.context) out += c;
    out += ": " + e.description + "\n";
  }
  return out;
}

// The problems of an answer (`status`, `body`) of the operation `op` against
// the schema its description declares for that status, or for any other;
// empty when it conforms or is declared without JSON.
std::string answer_problems(const json& components, const json& op, int status, const std::string& body) {
  const json& responses = op.at("responses");
  const std::string code = std::to_string(status);
  if (!responses.contains(code) && !responses.contains("default")) return "no answer is declared for " + code;
  const json& declared = responses.at(responses.contains(code) ? code : "default");
  if (!declared.contains("content") || !declared.at("content").contains("application/json")) return "";
  const json& content = declared.at("content").at("application/json");
  if (!content.contains("schema")) return "the answer for " + code + " has no schema";
  return schema_problems(components, content.at("schema"), json::parse(body, nullptr, false));
}

// Values for the parameters of the routes, by name; the suite adds the ids of
// the backtest run it makes (run_id, job_id). A number id without a value
// here is 1: the first row the write routes create, or a default row.
std::map<std::string, std::string>& param_values() {
  static std::map<std::string, std::string> values = {
      {"symbol", "SH:600519"}, {"symbols", "SH:600519,US:AAPL"}, {"variety", "RB"}, {"underlying", "US:AAPL"},
      {"market", "cn"}, {"taxonomy", "sw_l1"}, {"code", "801120"}, {"spread_id", "rb_1_5"}, {"guru_id", "1"},
      {"q", "maotai"}, {"date", "2026-10-16"}, {"task", "cn_backfill"}, {"kind", "us13f"}, {"cik", "0001067983"},
      {"task_id", "news_poll"}, {"name", "tushare_token"}, {"impl_id", "em.spot"}, {"source", "eastmoney"},
      {"conversation_id", "c1"}, {"market_id", "pm-1"},
  };
  return values;
}

// The value of parameter `param` (an item of an operation's parameters).
std::optional<std::string> value_of(const json& param) {
  const std::string n = param["name"];
  if (auto known = param_values().find(n); known != param_values().end()) return known->second;
  const bool id = n == "id" || n.ends_with("_id");
  if (id && param["schema"].value("type", "") == "integer") return "1";
  return std::nullopt;
}

// The request target of the operation `op` at `path`, its path and required
// query parameters from value_of(), and the parameters in `given` (path or
// query, required or not) with their values there (percent-encoded);
// nullopt when a parameter needed has no value.
std::optional<std::string> target_of(const std::string& path, const json& op,
                                     const std::map<std::string, std::string>& given = {}) {
  std::string target = path, query;
  for (const auto& param : op.value("parameters", json::array())) {
    const std::string n = param["name"];
    const auto it = given.find(n);
    const std::optional<std::string> v = it != given.end() ? std::optional(it->second) : value_of(param);
    const bool in_path = param["in"] == "path";
    if (!v) {
      if (in_path || param.value("required", false)) return std::nullopt;
      continue;
    }
    if (in_path) target.replace(target.find("{" + n + "}"), n.size() + 2, *v);
    else if (it != given.end() || param.value("required", false)) query += (query.empty() ? "?" : "&") + n + "=" + *v;
  }
  return target + query;
}

// The API description's GET operations that answer JSON, by path.
std::vector<std::pair<std::string, json>> json_gets(const json& doc) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& [path, item] : doc["paths"].items()) {
    if (!item.contains("get")) continue;
    const json& ok = item["get"]["responses"].begin().value();
    if (ok["content"].contains("application/json")) out.emplace_back(path, item["get"]);
  }
  return out;
}

// The answers other than 200 in this folder (every outside source down, the
// ids of value_of), by method and path template, each for its reason; every
// other operation must answer 200, so a route that regresses to 500 fails.
int expected_status(const std::string& method, const std::string& path) {
  static const std::map<std::string, int> others = {
      // Outside sources down.
      {"GET /api/v1/futures/global", 503},
      {"GET /api/v1/market/sector-flow", 503},
      {"GET /api/v1/options/chain", 503},
      {"GET /api/v1/options/expiries", 503},
      {"GET /api/v1/options/term", 503},
      // Not for this market, or not set up.
      {"GET /api/v1/stock/{symbol}/southbound", 400},
      {"GET /api/v1/stock/{symbol}/us-ownership", 400},
      {"GET /api/v1/gurus/search-us", 400},  // no SEC contact set
      {"GET /api/v1/gurus/verify-cik", 400},
      {"GET /api/v1/strategies/{strategy_id}/hits", 400},  // no bars of the default benchmark
      {"POST /api/v1/ai/chat", 412},                         // no key
      {"POST /api/v1/sync/tasks/{task_id}/run", 409},        // a disabled task
      {"POST /api/v1/jobs/{job_id}/cancel", 409},            // the run's job has ended
      {"DELETE /api/v1/backtests/{run_id}", 409},            // the run is a frozen version's
      {"DELETE /api/v1/portfolio/accounts/{account_id}", 409},  // it holds a transaction still
      {"DELETE /api/v1/watchlists/{group_id}", 409},            // the default group
      // Nothing of that id or name.
      {"GET /api/v1/ai/conversations/{conversation_id}", 404},
      {"GET /api/v1/reports/{report_id}", 404},
      {"GET /api/v1/versions/{version_id}/orders", 404},
      {"GET /api/v1/versions/{version_id}/paper", 404},
      {"POST /api/v1/ai/tasks/{task}", 404},
      {"POST /api/v1/pm/pairs", 404},
      {"POST /api/v1/system/sources/{impl_id}/reset", 404},
      {"PATCH /api/v1/news/sources/{source}", 404},
      {"DELETE /api/v1/ai/conversations/{conversation_id}", 404},
      {"DELETE /api/v1/options/pool/{symbol}", 404},
      {"DELETE /api/v1/options/wheel/{cycle_id}/legs/{leg_id}", 404},  // the cycle is deleted just before
      // Bodies made from the schemas alone that the route refuses with words.
      {"POST /api/v1/alerts", 400},
      {"POST /api/v1/backtests", 400},
      {"POST /api/v1/backtests/sensitivity", 400},
      {"POST /api/v1/backtests/walk-forward", 400},
      {"POST /api/v1/gurus", 400},
      {"POST /api/v1/journal/{entry_id}/image", 400},
      {"POST /api/v1/options/pool", 400},
      {"POST /api/v1/options/wheel", 400},
      {"POST /api/v1/options/wheel/{cycle_id}/legs", 400},
      {"POST /api/v1/pm/relations", 400},
      {"POST /api/v1/portfolio/import/mappings", 400},
      {"POST /api/v1/portfolio/import/preview", 400},
      {"POST /api/v1/reports/{report_id}/push", 400},
      {"PATCH /api/v1/settings", 400},
  };
  const auto it = others.find(method + " " + path);
  return it == others.end() ? 200 : it->second;
}

// A value of the JSON schema `schema` for a request body: the members it
// requires (and only those), each a plain value of its type, a known
// parameter value where a member is named like one.
json example_of(const json& schema, const json& components, const std::string& name = {}, int depth = 0) {
  if (depth > 8) return nullptr;
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    return example_of(components["schemas"][ref.substr(ref.rfind('/') + 1)], components, name, depth + 1);
  }
  if (schema.contains("default")) return schema["default"];
  if (schema.contains("const")) return schema["const"];
  if (schema.contains("enum")) return schema["enum"][0];
  for (const char* alternatives : {"anyOf", "oneOf", "allOf"}) {
    if (!schema.contains(alternatives)) continue;
    for (const auto& s : schema[alternatives]) {
      if (s.value("type", "") != "null") return example_of(s, components, name, depth + 1);
    }
    return nullptr;
  }
  const std::string type = schema.value("type", "object");
  if (type == "object") {
    json out = json::object();
    for (const auto& member : schema.value("required", json::array())) {
      const std::string m = member;
      out[m] = example_of(schema["properties"].value(m, json::object()), components, m, depth + 1);
    }
    return out;
  }
  if (type == "array") {
    json out = json::array();
    for (int i = 0; i < schema.value("minItems", 0); ++i) {
      out.push_back(example_of(schema.value("items", json::object()), components, name, depth + 1));
    }
    return out;
  }
  if (type == "integer" || type == "number") return schema.value("minimum", 1);
  if (type == "boolean") return false;
  if (type == "null") return nullptr;
  if (schema.value("format", "") == "date") return "2026-10-16";
  if (schema.value("format", "") == "date-time") return "2026-10-16T07:00:00Z";
  if (auto known = param_values().find(name); known != param_values().end()) return known->second;
  return std::string(static_cast<std::size_t>(std::max(1, schema.value("minLength", 1))), 'x');
}

json api_description(const testing::BackendProcess& backend) {
  const auto described = testing::api_request(backend, "GET", "/openapi.json");
  EXPECT_EQ(described.status, 200);
  return json::parse(described.body, nullptr, false);
}

// GET of a whole target (with its /api/v1), the body parsed.
testing::ApiAnswer get_target(const testing::BackendProcess& backend, const std::string& target) {
  const auto r = testing::api_request(backend, "GET", target);
  return {r.status, json::parse(r.body, nullptr, false)};
}

// True when the refusal names the parameter with a problem of this type.
bool names_param(const json& body, const std::string& in, const std::string& name, const std::string& type) {
  const json::json_pointer errors("/error/detail/errors");
  if (!body.is_object() || !body.contains(errors)) return false;
  for (const auto& e : body.at(errors)) {
    if (e["loc"] == json::array({in, name}) && e["type"] == type) return true;
  }
  return false;
}

// Every GET route whose parameters are optional, or have a value above, is
// called once; its answer must match the schema declared for its status (the
// error body for an error). Routes that stream or answer files are left out.
TEST_F(StockBackend, AnswersMatchTheDeclaredSchemas) {
  ASSERT_EQ(run_problem, "");
  const json doc = api_description(*p);
  const json& components = doc["components"];
  struct Call {
    std::string path, target;
    const json* op;
    std::future<testing::HttpResult> answer;
  };
  const auto gets = json_gets(doc);
  std::vector<Call> calls;
  for (const auto& [path, op] : gets) {
    if (const auto target = target_of(path, op)) calls.push_back({path, *target, &op, {}});
  }
  // Routes that wait on the (down) outside sources take a second or more:
  // asked all at once, the whole round costs about the slowest one.
  for (auto& c : calls) {
    c.answer = std::async(std::launch::async, [&backend = *p, target = c.target] {
      return testing::api_request(backend, "GET", target);
    });
  }
  for (auto& c : calls) {
    const auto r = c.answer.get();
    EXPECT_EQ(answer_problems(components, *c.op, r.status, r.body), "")
        << "GET " << c.target << " answered " << r.status << " " << r.body.substr(0, 300);
    EXPECT_EQ(r.status, expected_status("GET", c.path)) << "GET " << c.target << " " << r.body.substr(0, 300);
  }
  EXPECT_GT(calls.size(), 100u);
  // The validator does see a mismatch: an empty object is no SseTypes (the
  // stream types' answer once declared itself so), and a missing member of an
  // envelope is named.
  EXPECT_NE(schema_problems(components, {{"$ref", "#/components/schemas/SseTypes"}}, json::object()), "");
  EXPECT_NE(schema_problems(components, {{"$ref", "#/components/schemas/ErrorBody"}}, json{{"error", {{"code", "X"}}}}),
            "");
}

// Bytes that are not UTF-8 in any path or query parameter of any route are
// refused where parameters are read, naming the parameter; the log shows
// them escaped and stays text. A required query parameter left out is
// refused by name in words.
TEST_F(StockBackend, ParametersThatAreNotUtf8OrMissingAreRefusedByName) {
  ASSERT_EQ(run_problem, "");
  const json doc = api_description(*p);
  int refused = 0, missing = 0;
  for (const auto& [path, op] : json_gets(doc)) {
    for (const auto& param : op.value("parameters", json::array())) {
      const std::string name = param["name"], in = param["in"];
      if (in == "query" && param.value("required", false)) {
        auto target = target_of(path, op);
        if (!target) continue;
        const std::string given = name + "=" + value_of(param).value_or("");
        const auto at = target->find(given);
        ASSERT_NE(at, std::string::npos) << *target;
        target->erase(at, given.size() + (at + given.size() < target->size() ? 1 : 0));
        const auto r = get_target(*p, *target);
        EXPECT_EQ(r.status, 400) << *target << " " << r.body.dump().substr(0, 300);
        EXPECT_TRUE(names_param(r.body, in, name, "missing")) << *target << " " << r.body.dump();
        EXPECT_EQ(r.body["error"]["detail"]["errors"][0]["msg"], "缺少必填项") << *target;
        ++missing;
      }
      for (const std::string raw : {"%FF", "abc%C3"}) {
        const auto target = target_of(path, op, {{name, raw}});
        if (!target) continue;
        const auto r = get_target(*p, *target);
        EXPECT_EQ(r.status, 400) << *target << " " << r.body.dump().substr(0, 300);
        EXPECT_EQ(r.body["error"]["message"], "参数校验失败") << *target;
        EXPECT_TRUE(names_param(r.body, in, name, "string_unicode")) << *target << " " << r.body.dump();
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_GT(missing, 5);
  std::ifstream in(p->data_dir() / "logs" / "backend.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(valid_utf8(log));
  EXPECT_NE(log.find("query.q = abc\\xc3"), std::string::npos);
  EXPECT_NE(log.find("path.symbol = \\xff"), std::string::npos);
}

// Every date parameter of every route is refused outside 1990-01-01 to a year
// after today (the clock's 2026-10-17), naming it; a date inside is read.
TEST_F(StockBackend, DatesOutsideThePlausibleSpanAreRefusedOnEveryRoute) {
  ASSERT_EQ(run_problem, "");
  const json doc = api_description(*p);
  int dates = 0;
  for (const auto& [path, op] : json_gets(doc)) {
    for (const auto& param : op.value("parameters", json::array())) {
      if (param["schema"].dump().find(R"("format":"date")") == std::string::npos) continue;
      const std::string name = param["name"], in = param["in"];
      for (const std::string date : {"9999-12-31", "0001-01-01", "2099-01-01", "1989-12-31", "2030-01-01"}) {
        const auto target = target_of(path, op, {{name, date}});
        if (!target) continue;
        const auto r = get_target(*p, *target);
        EXPECT_EQ(r.status, 400) << *target << " " << r.body.dump().substr(0, 300);
        EXPECT_TRUE(names_param(r.body, in, name, "date_out_of_range")) << *target << " " << r.body.dump();
      }
      const auto inside = target_of(path, op, {{name, "2026-10-16"}});
      if (!inside) continue;
      const auto r = get_target(*p, *inside);
      EXPECT_FALSE(names_param(r.body, in, name, "date_out_of_range")) << *inside << " " << r.body.dump();
      ++dates;
    }
  }
  EXPECT_GT(dates, 10);
}

// An investor without stored holdings has an answer without rows; an unknown
// one is not found.
TEST_F(StockBackend, InvestorWithoutHoldingsHasAnEmptyAnswer) {
  const auto added = testing::api_call(*p, "POST", "/gurus", R"({"kind":"cn_holder","name":"某基金","key":"某基金"})");
  ASSERT_EQ(added.status, 200) << added.body.dump();
  const std::string id = std::to_string(added.body["data"]["id"].get<std::int64_t>());
  const auto r = testing::api_call(*p, "GET", "/gurus/" + id + "/holdings");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["guru"]["id"], added.body["data"]["id"]);
  EXPECT_TRUE(r.body["data"]["period"].is_null());
  EXPECT_EQ(r.body["data"]["holdings"], json::array());
  EXPECT_EQ(r.body["data"]["periods"], json::array());
  EXPECT_EQ(r.body["data"]["currency"], "CNY");
  EXPECT_EQ(testing::api_call(*p, "GET", "/gurus/" + id + "/holdings?period=2026-06-30").status, 404);
  const auto unknown = testing::api_call(*p, "GET", "/gurus/999999/holdings");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"]["detail"]["resource"], "大佬");
}

// Writes that do their work, by method and path template: the body sent and
// the parameter values that differ from param_values() (rows that writes
// before them made). Each answers 200 and matches its declared schema;
// where expected_status names a refusal, the body made from the declared
// schema is sent first and refused so. `statement` is a broker statement
// file the import reads. Refusals without a write here: the assistant's
// chat and tasks (they answer streams, and need a key) and a conversation's
// deletion, a job's cancel (no job is sure to be still running then), the
// one account's deletion (it holds the transaction) and a leg's deletion.
struct Write {
  std::string body;
  std::map<std::string, std::string> params = {};
};
std::map<std::string, Write> real_writes(const fs::path& statement) {
  const std::string long_settings = R"({"start":"2025-10-01","end":"2026-10-16","benchmark":"SH:600519",
      "universe":{"kind":"list","symbols":["SH:600519"]}})";
  return {
      {"POST /api/v1/strategies", {kStrategy}},
      {"POST /api/v1/decisions", {R"({"symbol":"SH:600519","view":"bull","confidence":3,"horizon_days":20})"}},
      {"POST /api/v1/watchlists/{group_id}/items", {R"({"symbols":["SH:600519"]})"}},
      {"POST /api/v1/portfolio/transactions",
       {R"({"account_id":1,"symbol":"SH:600519","side":"buy","qty":100,"price":100,"trade_date":"2026-10-16"})"}},
      {"POST /api/v1/alerts",
       {R"({"name":"茅台收盘站上101","type":"indicator","symbol":"SH:600519","rule":{"condition":)"
        R"({"op":">","left":{"field":"close"},"right":101},"trigger":"level"},"channels":["mac"]})"}},
      {"POST /api/v1/backtests", {kRun}},
      {"POST /api/v1/backtests/walk-forward",
       {R"({"strategy_id":1,"settings":)" + long_settings +
        R"(,"wf":{"train_months":6,"test_months":1,"grid":{"fast":[3,5]}}})"}},
      {"POST /api/v1/backtests/sensitivity",
       {R"({"strategy_id":1,"settings":)" + long_settings + R"(,"grid":{"grid":{"fast":[3,5]}}})"}},
      {"POST /api/v1/gurus", {R"({"kind":"cn_holder","name":"某社保组合","key":"某社保组合"})"}},
      {"POST /api/v1/journal/{entry_id}/image", {R"({"png_base64":"iVBORw0KGgo="})"}},
      {"POST /api/v1/options/pool", {R"({"symbol":"US:AAPL","max_contracts":2})"}},
      {"DELETE /api/v1/options/pool/{symbol}", {"", {{"symbol", "US:AAPL"}}}},
      {"POST /api/v1/options/wheel", {R"({"symbol":"US:AAPL"})"}},
      {"POST /api/v1/options/wheel/{cycle_id}/legs",
       {R"({"type":"sell_put","date":"2026-10-16","contract":"AAPL261120P00170000","strike":170,)"
        R"("expiry":"2026-11-20","qty":1,"price":2.5})"}},
      {"POST /api/v1/pm/relations",
       {R"({"match_type":"keyword","pattern":"茅台","targets":[{"symbol":"SH:600519","relation":"白酒龙头"}]})"}},
      {"POST /api/v1/portfolio/import/mappings",
       {R"({"name":"德国券商","mapping":{"trade_date":"Tag","symbol_code":"Wert","side":"Art","qty":"Stück",)"
        R"("price":"Kurs"}})"}},
      {"POST /api/v1/portfolio/import/preview", {json{{"path", statement.string()}, {"account_id", 1}}.dump()}},
      {"POST /api/v1/reports/generate", {R"({"market":"cn","type":"post","date":"2026-10-16"})"}},
      {"POST /api/v1/reports/{report_id}/push", {R"({"channels":["mac"]})"}},
      {"PATCH /api/v1/settings", {R"({"ai.monthly_budget_usd":20})"}},
      {"POST /api/v1/screener/run", {R"({"dsl":{"where":{"field":"close","op":">","value":50}},"limit":5})"}},
      {"POST /api/v1/sync/tasks/{task_id}/run", {"", {{"task_id", "cleanup"}}}},
      {"POST /api/v1/system/sources/{impl_id}/reset", {"", {{"impl_id", "em.stock_zh_a_hist"}}}},
      {"POST /api/v1/pm/pairs", {R"({"pm_market_id":"pm-1","kalshi_ticker":"KXFEDDECISION-26DEC"})"}},
      {"PATCH /api/v1/news/sources/{source}", {R"({"enabled":true})", {{"source", "cls"}}}},
      {"DELETE /api/v1/backtests/{run_id}", {""}},  // the run a real write started
      {"DELETE /api/v1/watchlists/{group_id}", {"", {{"group_id", "2"}}}},
  };
}

// Every write operation (POST, PUT, PATCH, DELETE, in that order of methods)
// is called once with the parameter values above and a body made from its
// declared schema, or the body of real_writes(): each answers the status
// expected_status names (200 for a real write), and its answer matches the
// schema declared for that status, naming the route where it does not. A
// real write that starts a job waits for its end, so that no job runs into
// the writes after it. An operation that waits seconds on the (down) outside
// sources is left out.
// Last in the suite: the writes change what the routes above read.
TEST_F(StockBackend, WritesAnswerTheStatusExpectedOfThem) {
  ASSERT_EQ(run_problem, "");
  const json doc = api_description(*p);
  const json& components = doc["components"];
  const std::set<std::string> left_out = {
      // Probes every source of the code, seconds against the down upstream;
      // the router's route tests call it.
      "POST /api/v1/system/sources/check/{symbol}",
  };
  const fs::path statement = dir / "statement.csv";
  std::ofstream(statement) << "成交日期,证券代码,证券名称,买卖标志,成交数量,成交价格\n"
                              "20261016,600519,贵州茅台,证券买入,100,100\n";
  const auto writes = real_writes(statement);
  int called = 0, real = 0;
  // The run a real write started: the real writes after it delete that one,
  // not the suite's frozen run.
  std::map<std::string, std::string> made;
  // The answer of `route` at `target` to `body`, checked.
  auto call = [&](const std::string& route, const json& op, const std::string& target, const std::string& body,
                  int expected) {
    const std::string method = route.substr(0, route.find(' '));
    const auto r = testing::api_request(*p, method, target, body);
    ++called;
    const std::string said = route + " (" + target + " " + body.substr(0, 200) + ") answered " +
                             std::to_string(r.status) + " " + r.body.substr(0, 300);
    EXPECT_EQ(r.status, expected) << said;
    EXPECT_EQ(answer_problems(components, op, r.status, r.body), "") << said;
    return json::parse(r.body, nullptr, false);
  };
  for (const std::string method : {"post", "put", "patch", "delete"}) {
    for (const auto& [path, item] : doc["paths"].items()) {
      if (!item.contains(method)) continue;
      std::string upper = method;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      const std::string route = upper + " " + path;
      if (left_out.count(route)) continue;
      const json& op = item.at(method);
      const json* content = op.contains("requestBody") ? &op.at("requestBody").at("content") : nullptr;
      if (content && !content->contains("application/json")) continue;  // uploads are tested by their own suites
      const auto given = writes.find(route);
      const int refused = expected_status(upper, path);
      if (given == writes.end() || refused != 200) {
        const auto target = target_of(path, op);
        ASSERT_TRUE(target) << route << ": a parameter has no value";
        std::string body;
        if (content) body = example_of(content->at("application/json").at("schema"), components).dump();
        call(route, op, *target, body, refused);
      }
      if (given == writes.end()) continue;
      std::map<std::string, std::string> params = given->second.params;
      params.insert(made.begin(), made.end());
      const auto target = target_of(path, op, params);
      ASSERT_TRUE(target) << route << ": a parameter has no value";
      const json answer = call(route, op, *target, given->second.body, 200);
      ++real;
      if (const std::string run = text_of(answer, "data.run_id"); !run.empty()) made["run_id"] = run;
      const std::string job_id = text_of(answer, "data.job_id");
      if (job_id.empty()) continue;
      const json job = testing::wait_job(*p, job_id, std::chrono::minutes(3));
      EXPECT_EQ(job.is_object() ? job.value("status", "") : "", "succeeded") << route << ": its job " << job.dump();
    }
  }
  EXPECT_GT(called, 60);
  EXPECT_EQ(real, static_cast<int>(writes.size()));
}

}  // namespace
}  // namespace qx
