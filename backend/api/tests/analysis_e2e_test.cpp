// One-click analyses end to end: the real backend over a seeded folder, the
// fake upstream serving hand-built daily histories (one per symbol, in the
// shape of the daily K-line answers the first backfill asks for), the test
// clock on a Saturday (last session Friday 2026-10-16).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/time.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"
#include "sina_klc_encoder.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;


// The n weekdays ending Friday 2026-10-16, oldest first.
std::vector<std::string> weekdays(int n) { return testing::weekdays_ending("2026-10-16", n); }

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// A mainland daily history as the Sina daily file of `code` packs it: each
// bar opens at the previous close, its range 1 % around the two.
std::string cn_history(const std::string& code, const std::vector<double>& closes) {
  auto dates = weekdays(static_cast<int>(closes.size()));
  std::vector<sina::KlcBar> bars;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    double c = closes[i], o = i ? closes[i - 1] : c;
    bars.push_back({*parse_iso_date(dates[i]), std::stod(num(o)), std::stod(num(std::max(o, c) * 1.01)),
                    std::stod(num(std::min(o, c) * 0.99)), std::stod(num(c)), 1000000, std::round(c * 1000000)});
  }
  return sina::testing::klc_daily_body(code, bars);
}

// A US daily history in the chart answer's shape (no turnover), each bar
// stamped at the New York open.
std::string us_history(const std::vector<double>& closes) {
  using namespace std::chrono;
  auto dates = weekdays(static_cast<int>(closes.size()));
  json ts = json::array(), o = json::array(), h = json::array(), l = json::array(), c = json::array(),
       v = json::array();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(dates[i].c_str(), "%d-%u-%u", &y, &m, &d);
    sys_days day = year{y} / month{m} / std::chrono::day{d};
    ts.push_back(duration_cast<seconds>(day.time_since_epoch()).count() + 13 * 3600 + 1800);
    o.push_back(closes[i]);
    h.push_back(closes[i] + 1);
    l.push_back(closes[i] - 1);
    c.push_back(closes[i]);
    v.push_back(40000000);
  }
  json meta = {{"currency", "USD"}, {"symbol", "AAPL"}, {"exchangeName", "NMS"}, {"instrumentType", "EQUITY"},
               {"gmtoffset", -14400}, {"timezone", "EDT"}, {"exchangeTimezoneName", "America/New_York"},
               {"regularMarketPrice", closes.back()}, {"dataGranularity", "1d"}, {"range", "1mo"}};
  json result = {{"meta", meta},
                 {"timestamp", ts},
                 {"indicators",
                  {{"quote", json::array({{{"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}}})},
                   {"adjclose", json::array({{{"adjclose", c}}})}}}};
  return json{{"chart", {{"result", json::array({result})}, {"error", nullptr}}}}.dump();
}

std::vector<double> series(int n, const std::function<double(int)>& f) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(f(i));
  return v;
}

double wave(int i) { return 20 + 3 * std::sin(i / 6.0) + 0.02 * i; }

class AnalysisBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = testing::seeded_data_dir("analysis", QX_DEV_SEED,
                                   fs::path(QX_ANALYSIS_TEST_DIR) / "fixtures/analysis_seed.json");
    fake = std::make_unique<fake::FakeUpstream>();
    fake->load_fixtures(QX_PROVIDER_FIXTURES);
    fake->add({"GET", "/sina.finance/realstock/company/*/hfq.js", "",
               {fake::Reply::text("var hfq = {\"total\": 1, \"data\": [{\"d\": \"2001-08-27\", \"f\": \"1.0000\"}]};")}});
    auto serve = [](std::string code, const std::vector<double>& closes) {
      fake->add({"GET", "/sina.finance/realstock/company/" + code + "/hisdata_klc2/klc_kl.js", "",
                 {fake::Reply::text(cn_history(code, closes))}});
    };
    serve("sh600601", series(29, [](int i) { return 10 + 0.1 * i; }));
    serve("sh600602", series(30, [](int i) { return 10 + 0.1 * i; }));
    serve("sh600603", series(45, wave));
    // 40 flat closes, then 13 closes each above the one 4 bars earlier.
    serve("sh600604", series(53, [](int i) { return i < 40 ? 10.0 : 10 + 0.1 * (i - 39); }));
    serve("sh600605", series(119, wave));
    serve("sh600606", series(300, wave));
    serve("sh600607", series(54, [](int i) { return i < 40 ? 10.0 : 10 + 0.1 * (i - 39); }));
    serve("sh600608", series(150, [](int i) { return 10 + 0.05 * i; }));
    fake->add({"GET", "/yahoo.query2/v8/finance/chart/*", "", {fake::Reply::text(us_history(series(60, wave)))}});
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, "2026-10-17T02:00:00Z"));
  }
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  static std::pair<int, json> get(const std::string& path) {
    auto r = testing::api_request(*p, "GET", "/api/v1" + path);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
};

TEST_F(AnalysisBackend, GaugeNeedsThirtyBars) {
  auto [s29, r29] = get("/analysis/rating?symbol=SH:600601");
  ASSERT_EQ(s29, 200) << r29.dump();
  EXPECT_EQ(r29["data"]["score"], 0);
  EXPECT_EQ(r29["data"]["level"], "neutral");
  EXPECT_EQ(r29["data"]["ma"]["items"], json::array());
  EXPECT_EQ(r29["data"]["oscillators"]["items"], json::array());
  EXPECT_NE(r29["meta"]["note"].get<std::string>().find("数据不足"), std::string::npos) << r29["meta"];

  auto [s30, r30] = get("/analysis/rating?symbol=SH:600602");
  ASSERT_EQ(s30, 200) << r30.dump();
  std::vector<std::string> ids;
  for (const auto& i : r30["data"]["ma"]["items"]) ids.push_back(i["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"MA5", "MA10", "MA20", "MA30", "EMA10", "EMA20"}));
}

TEST_F(AnalysisBackend, ShortSeriesAnswerTheirShortDataLine) {
  auto [s45, r45] = get("/analysis/ma?symbol=SH:600603");
  ASSERT_EQ(s45, 200) << r45.dump();
  EXPECT_EQ(r45["data"]["bias"], "neutral");
  EXPECT_EQ(r45["data"]["card"]["reading"], json::array({"数据不足：这项分析至少需要 60 根 K 线"}));
  EXPECT_EQ(r45["data"]["drawings"], json::array());
  EXPECT_TRUE(r45["data"]["card"]["history"].is_null());
  EXPECT_EQ(r45["meta"]["delay"], "eod");

  auto [sc, rc] = get("/analysis/chan?symbol=SH:600605");
  ASSERT_EQ(sc, 200) << rc.dump();
  ASSERT_EQ(rc["data"]["card"]["reading"].size(), 1U) << rc.dump();
  EXPECT_NE(rc["data"]["card"]["reading"][0].get<std::string>().find("120"), std::string::npos) << rc.dump();
  EXPECT_EQ(rc["data"]["drawings"], json::array());
}

TEST_F(AnalysisBackend, RepeatedRequestsShareOneCacheEntry) {
  auto [s1, r1] = get("/analysis/boll?symbol=SH:600606&params=" + testing::url_encode(R"({"lookback":120})"));
  ASSERT_EQ(s1, 200) << r1.dump();
  std::this_thread::sleep_for(20ms);
  auto [s2, r2] = get("/analysis/boll?symbol=SH:600606&params=" + testing::url_encode(R"({ "lookback" : 120 })"));
  ASSERT_EQ(s2, 200) << r2.dump();
  EXPECT_EQ(r2["data"]["computed_at"], r1["data"]["computed_at"]);
  auto [s3, r3] = get("/analysis/boll?symbol=SH:600606&params=" + testing::url_encode(R"({"lookback":120})"));
  ASSERT_EQ(s3, 200) << r3.dump();
  EXPECT_EQ(r3["data"], r1["data"]);
}

TEST_F(AnalysisBackend, Refusals) {
  struct Case {
    std::string path;
    std::string code;     // error code, "" not checked
    std::string message;  // "" not checked
  };
  for (const Case& c : std::vector<Case>{
           {"/analysis/ma?symbol=SH:600606&params=" + testing::url_encode("[1]"), "", "params 必须是 JSON 对象"},
           {"/analysis/ma?symbol=SH:600606&period=60m", "UNSUPPORTED_PERIOD", ""},
           {"/analysis/foo?symbol=SH:600606", "", "参数校验失败"},
           {"/analysis/ma?symbol=SH:600606&params=" + testing::url_encode("{"), "", "params 不是合法的 JSON"},
           {"/analysis/ma?symbol=SH:600606&params=" + testing::url_encode(R"({"x":1,"a":2})"), "", "未知的分析参数"},
           {"/analysis/rating?symbol=SH:600606&period=5m", "UNSUPPORTED_PERIOD", ""},
       }) {
    auto [s, b] = get(c.path);
    EXPECT_EQ(s, 400) << c.path << " " << b.dump();
    if (!c.code.empty()) {
      EXPECT_EQ(b["error"]["code"], c.code) << c.path;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(b["error"]["message"], c.message) << c.path;
    }
  }
  // Unknown names are listed sorted; the raw text of bad JSON comes back.
  auto [su, u] = get("/analysis/ma?symbol=SH:600606&params=" + testing::url_encode(R"({"x":1,"a":2})"));
  EXPECT_EQ(u["error"]["detail"]["params"], json::array({"a", "x"})) << u.dump();
  auto [sj, j] = get("/analysis/ma?symbol=SH:600606&params=" + testing::url_encode("{"));
  EXPECT_EQ(j["error"]["detail"]["params"], "{") << j.dump();
}

TEST_F(AnalysisBackend, ThirteenRisingClosesAreLabelledOneToThirteen) {
  auto [s, r] = get("/analysis/seq13?symbol=SH:600604");
  ASSERT_EQ(s, 200) << r.dump();
  std::vector<std::string> texts;
  for (const auto& d : r["data"]["drawings"]) {
    ASSERT_EQ(d["kind"], "marker");
    EXPECT_EQ(d["role"], "count_up");
    texts.push_back(d["text"]);
    EXPECT_EQ(d["data"]["shape"], texts.back() == "13" ? "arrow" : "text");
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 13; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(texts, want);
  ASSERT_EQ(r["data"]["events"].size(), 1U) << r["data"]["events"];
  EXPECT_EQ(r["data"]["events"][0]["kind"], "seq_up_13");
  EXPECT_EQ(r["data"]["events"][0]["label"], "上涨计数满 13");
}

TEST_F(AnalysisBackend, AFourteenthRisingCloseAddsNoLabel) {
  auto [s, r] = get("/analysis/seq13?symbol=SH:600607");
  ASSERT_EQ(s, 200) << r.dump();
  ASSERT_EQ(r["data"]["drawings"].size(), 13U) << r["data"]["drawings"];
  EXPECT_EQ(r["data"]["drawings"][12]["text"], "13");
  EXPECT_EQ(r["data"]["events"].size(), 1U);
}

TEST_F(AnalysisBackend, MonotoneSeriesHasNoStroke) {
  auto [s, r] = get("/analysis/chan?symbol=SH:600608");
  ASSERT_EQ(s, 200) << r.dump();
  bool found = false;
  for (const auto& line : r["data"]["card"]["reading"]) {
    found = found || line == "当前还没有形成笔：顶底分型之间的距离不够";
  }
  EXPECT_TRUE(found) << r["data"]["card"]["reading"];
  EXPECT_EQ(r["data"]["drawings"], json::array());
}

TEST_F(AnalysisBackend, OversoldNeedsTurnover) {
  auto [s, r] = get("/analysis/oversold?symbol=US:AAPL");
  ASSERT_EQ(s, 200) << r.dump();
  EXPECT_EQ(r["data"]["bias"], "neutral");
  EXPECT_EQ(r["data"]["card"]["reading"], json::array({"这只证券没有换手率数据，无法计算（目前只适用于 A 股）"}));
}

TEST_F(AnalysisBackend, DivergenceKeepsOnlyKnownIndicators) {
  auto [s, r] = get("/analysis/divergence?symbol=SH:600606&params=" + testing::url_encode(R"({"indicators":["RSI","KDJ"]})"));
  ASSERT_EQ(s, 200) << r.dump();
  EXPECT_EQ(r["data"]["indicators"], json::array({"RSI(6,12,24)"}));
}

}  // namespace
}  // namespace qx
