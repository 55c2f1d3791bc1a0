// Chart routes end to end: the real backend over a seeded folder, the fake
// upstream serving the providers' recorded answers, the test clock on a
// Saturday (last session Friday 2026-10-16). Bars, the catalogue, the overlay
// comparison, drawings and layouts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/db/duck.h"
#include "core/db/tests/damage.h"
#include "core/db/tests/temp_dir.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The Sina daily file of a code ("sz000001").
std::string daily_file(std::string_view code) {
  // The code is the lower-case market prefix plus digits, "sz000001" and not "SZ:000001". The same
  // path is used to set a failing answer and to count requests, so both uses must build it here.
  return "/sina.finance/realstock/company/" + std::string(code) + "/hisdata_klc2/klc_kl.js";
}

// All tests of the suite share one backend, one fake upstream and one data folder, so what a test
// stores or fetches is still there for the tests after it. Some tests lean on this: they need a
// symbol that nothing has asked for yet, or a set of drawings or layouts that nothing has written.
class ChartBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  // The upstream has to be up first because the backend gets its address at the start, and the
  // added answers are in place before the backend can ask for anything.
  static void SetUpTestSuite() {
    dir = testing::seeded_data_dir("chart", QX_DEV_SEED, fs::path(QX_CHART_TEST_DIR) / "fixtures/chart_seed.json");
    fake = std::make_unique<fake::FakeUpstream>();
    fake->load_fixtures(QX_PROVIDER_FIXTURES);
    // Every stock's adjustment factors answer as the recorded one's.
    fake->add({"GET", "/sina.finance/realstock/company/*/hfq.js", "",
               {fake::Reply::text("var hfq = {\"total\": 1, \"data\": [{\"d\": \"2001-08-27\", \"f\": \"1.0000\"}]};")}});
    // The increments of these two symbols fail at every source.
    for (std::string code : {"sz000001", "sh600555"}) {
      // A 500 leaves two different outcomes to test: SZ:000001 has stored bars to fall back on,
      // while SH:600555 has none and ends in an error.
      fake->add({"GET", daily_file(code), "", {fake::Reply::text("down", 500)}});
    }
    // 02:00 UTC is 10:00 on Saturday in China, an hour that would be inside a session on a trading
    // day, so it is the date that closes the market here.
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, "2026-10-17T02:00:00Z"));
  }
  static void TearDownTestSuite() {
    // The backend stops before the upstream it calls and the folder it keeps its files in are
    // taken away.
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  static testing::HttpResult get(const std::string& path) { return send("GET", path); }
  // A null `body` stands for no body at all. An empty array or object is not null and is sent as
  // written.
  static testing::HttpResult send(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testing::api_request(*p, method, path, body.is_null() ? "" : body.dump());
  }
  // Status and parsed body.
  static std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = send(method, path, body);
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw
    // here, so the caller still gets the status.
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // The count runs over the whole suite and is not reset between tests. A test must either use a
  // code no other test asks for or compare with an earlier reading.
  static std::size_t kline_requests(std::string_view code) {
    return fake->requests(daily_file(code)).size();
  }
};

// The messages of the given types the socket receives within `wait`, in order;
// stops early once `until` (when not empty) has arrived.
std::vector<json> ws_messages(testing::WsClient& ws, std::chrono::milliseconds wait, const std::set<std::string>& types,
                              const std::string& until = {}) {
  std::vector<json> out;
  const auto stop = std::chrono::steady_clock::now() + wait;
  // The time is checked between receives of at most 100 ms, so the wait may run slightly past
  // `wait`.
  while (std::chrono::steady_clock::now() < stop) {
    auto ev = ws.receive(std::chrono::milliseconds(100));
    if (!ev) continue;
    auto* m = std::get_if<testing::WsClient::Message>(&*ev);
    // An event that is not a message ends the wait, and what was collected so far is returned.
    if (!m) break;
    json msg = json::parse(m->text, nullptr, false);
    // Messages of other types are consumed and dropped, so a later call will not see them. The
    // filter comes before the `until` check, so `until` must also be in `types` or it will not
    // stop the loop. A message that is not a JSON object makes value() throw.
    if (!types.contains(msg.value("type", ""))) continue;
    out.push_back(msg);
    if (!until.empty() && msg["type"] == until) break;
  }
  return out;
}

TEST_F(ChartBackend, FirstChartBackfillsInsideTheRequestAndPagesReuseTheIndicators) {
  auto r = get("/api/v1/chart/bars?symbol=SH:600519&ind=MA(5,10,20);MACD(12,26,9);KDJ(9,3,3)");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = json::parse(r.body);
  const json& d = b["data"];
  EXPECT_EQ(b["meta"]["source"], "db");
  EXPECT_EQ(d["timezone"], "UTC");
  EXPECT_EQ(d["price_precision"], 2);
  EXPECT_EQ(d["name"], "贵州茅台");
  ASSERT_EQ(d["bars"].size(), 3U);
  EXPECT_EQ(d["bars"][0]["timestamp"], 1791936000000LL);  // 2026-10-14T00:00:00Z
  EXPECT_FALSE(d["has_more"].get<bool>());
  for (auto k : {"MA.MA5", "MA.MA10", "MA.MA20", "MACD.DIF", "KDJ.K", "KDJ.D", "KDJ.J"}) {
    ASSERT_TRUE(d["ind"].contains(k)) << k << " " << d["ind"].dump();
    // Each series has one entry per bar even where the window is longer than the history: MA20
    // over three bars still has three entries, so values and bars pair up by index.
    EXPECT_EQ(d["ind"][k].size(), 3U);
  }
  // An older page ending at the first page's oldest bar: empty, no more.
  auto older = get("/api/v1/chart/bars?symbol=SH:600519&limit=2&ind=MA(5,10,20)&end=" +
                   std::to_string(d["bars"][2]["timestamp"].get<std::int64_t>()));
  ASSERT_EQ(older.status, 200) << older.body;
  json o = json::parse(older.body)["data"];
  // `end` is exclusive: given the stamp of the third bar, the page holds the first and second.
  ASSERT_EQ(o["bars"].size(), 2U);
  EXPECT_EQ(o["bars"][1]["timestamp"], d["bars"][1]["timestamp"]);
  // The page is filled to its limit of 2, yet nothing older is stored, so a full page alone does
  // not mean there is more.
  EXPECT_FALSE(o["has_more"].get<bool>());
}

TEST_F(ChartBackend, EightThreadsOnANewSymbolMakeOneBackfill) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector does not move under them.
  std::vector<int> status(8);
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    ts.emplace_back([&status, i] { status[i] = get("/api/v1/chart/bars?symbol=SH:600500").status; });
  }
  for (auto& t : ts) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  // The exact count holds because no other test asks for this symbol. Callers that arrive together
  // must share one fetch, and all of them still get 200.
  EXPECT_EQ(kline_requests("sh600500"), 1U);
}

TEST_F(ChartBackend, FailingIncrementServesStoredBarsOnceWithANote) {
  // This symbol has stored bars but its daily file answers 500, so the request tries the source,
  // fails and falls back to the store.
  auto r1 = get("/api/v1/chart/bars?symbol=SZ:000001&adjust=hfq");
  ASSERT_EQ(r1.status, 200) << r1.body;
  json b1 = json::parse(r1.body);
  EXPECT_TRUE(b1["meta"]["stale"].get<bool>());
  // rfind with position 0 tests for a prefix; the text after the colon, which gives the cause, is
  // left open.
  EXPECT_EQ(b1["meta"]["note"].get<std::string>().rfind("最新日线暂不可用：", 0), 0U) << b1["meta"];
  // hfq: each bar times its factor (2 from 2026-10-14 on).
  EXPECT_DOUBLE_EQ(b1["data"]["bars"][0]["close"].get<double>(), 10.5);
  // The second bar is stored at 11 and falls under factor 2, giving 22. The first is under factor
  // 1 and stays at 10.5.
  EXPECT_DOUBLE_EQ(b1["data"]["bars"][1]["close"].get<double>(), 22);
  // The number of tries a failing source gets is not fixed here. It serves as the baseline that
  // the next request must not raise.
  const std::size_t asked = kline_requests("sz000001");
  EXPECT_GE(asked, 1U);
  auto r2 = get("/api/v1/chart/bars?symbol=SZ:000001&adjust=qfq");
  ASSERT_EQ(r2.status, 200) << r2.body;
  json b2 = json::parse(r2.body);
  // The second request makes no new attempt, so it has no failure to report: the note goes with
  // the request that met the failure.
  EXPECT_FALSE(b2["meta"]["stale"].get<bool>());
  EXPECT_TRUE(b2["meta"]["note"].is_null());
  // The adjustment differs from the first request, yet the source is not asked again, so the
  // failed attempt counts for the symbol whatever the adjustment.
  EXPECT_EQ(kline_requests("sz000001"), asked);
  // qfq: divided by the latest factor.
  EXPECT_DOUBLE_EQ(b2["data"]["bars"][0]["close"].get<double>(), 5.25);
  // 11 × 2 / 2 = 11, so the latest bar keeps its traded price, while the first becomes 10.5 × 1 /
  // 2 = 5.25.
  EXPECT_DOUBLE_EQ(b2["data"]["bars"][1]["close"].get<double>(), 11);
}

TEST_F(ChartBackend, WeeklyBarsAreStampedWithTheirFirstTradingDay) {
  auto r = get("/api/v1/chart/bars?symbol=SH:600519&period=1w");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body)["data"];
  ASSERT_EQ(d["bars"].size(), 1U);
  // The week's bars start on Wednesday 2026-10-14, so the stamp is that day and not Monday the
  // 12th.
  EXPECT_EQ(d["bars"][0]["timestamp"], 1791936000000LL);
  EXPECT_DOUBLE_EQ(d["bars"][0]["close"].get<double>(), 1712.5);
}

TEST_F(ChartBackend, Errors) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // The order of checks shows in the first case: the symbol is unknown too, but the broken
  // indicator text is refused first with 400. The last two cases differ in that SH:999999 is not a
  // known code (404), while SH:600555 is known but has no stored bars and a failing source (409).
  for (const Case& c : std::vector<Case>{
           {"/api/v1/chart/bars?symbol=SH:999999&ind=MA(5,", 400, "指标规格格式错误：MA(5,"},
           {"/api/v1/chart/bars?symbol=SH:600519&period=2h", 400, "参数校验失败"},
           {"/api/v1/chart/bars?symbol=SH:600519&limit=0", 400, "参数校验失败"},
           {"/api/v1/chart/bars?symbol=SH:600519&limit=2001", 400, "参数校验失败"},
           {"/api/v1/chart/bars?symbol=SH:999999", 404, ""},
           {"/api/v1/chart/bars?symbol=SH:600555", 409, "这只证券暂时没有 K 线数据"},
       }) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // An empty message in the table means that the text is not compared.
    if (!c.message.empty()) {
      json e = json::parse(r.body, nullptr, false);
      EXPECT_EQ(e["error"]["message"], c.message) << c.path;
    }
  }
}

TEST_F(ChartBackend, IndicatorCatalogueAndAnalysisOverRealBars) {
  auto r = get("/api/v1/chart/indicators");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body)["data"];
  // The exact size is pinned, so adding or removing an indicator means changing this number.
  ASSERT_EQ(d.size(), 19U);
  EXPECT_EQ(d[0]["id"], "MA");
  EXPECT_TRUE(d[0]["params"][0].contains("default"));
  auto a = get("/api/v1/analysis/rating?symbol=SH:600519");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["meta"]["parts"]["bars"]["source"], "db") << a.body;
}

TEST_F(ChartBackend, CompareAlignsOtherSymbolsWithTheBase) {
  // Weekly: each A-share week takes the US close of the same calendar week
  // although the US week starts a day later; the US week of 2026-10-05 has no
  // bar and takes the week before's close.
  auto [st, b] = call("GET", "/api/v1/chart/compare?base=SH:601318&symbols=US:AAPL&period=1w");
  ASSERT_EQ(st, 200) << b.dump();
  const json& d = b["data"];
  EXPECT_EQ(d["period"], "1w");
  // The stamps are those of the base's own weekly bars. The week of 2026-09-28 is absent because
  // the base has no bar in it.
  EXPECT_EQ(d["timestamps"], json({1789948800000LL, 1791504000000LL, 1791763200000LL}));  // 09-21, 10-09, 10-12
  ASSERT_EQ(d["series"].size(), 2U);
  EXPECT_EQ(d["series"][0]["name"], "中国平安");
  EXPECT_EQ(d["series"][0]["closes"], json({11.0, 12.0, 14.0}));
  EXPECT_EQ(d["series"][1]["symbol"], "US:AAPL");
  // The middle 102 is the close carried over from the US week of 2026-09-28, since the base's week
  // with the bar of 10-09 has no US bar to match.
  EXPECT_EQ(d["series"][1]["closes"], json({101.0, 102.0, 105.0}));
  // Each symbol has its own source, listed under `parts`, so the answer as a whole names none.
  EXPECT_TRUE(b["meta"]["source"].is_null());
  EXPECT_EQ(b["meta"]["delay"], "eod");
  EXPECT_FALSE(b["meta"]["stale"].get<bool>());
  EXPECT_EQ(b["meta"]["parts"]["US:AAPL"]["source"], "db");

  // Daily with a window; repeats, blanks and the base itself dropped.
  auto [st2, b2] = call("GET",
                        "/api/v1/chart/compare?base=US:AAPL&symbols=SH:601318,SH:601318,%20,US:AAPL"
                        "&start=1790035200000&end=1791849600000");  // [09-22, 10-13)
  ASSERT_EQ(st2, 200) << b2.dump();
  // Four entries are asked for, but only SH:601318 is left after the repeat, the blank and the
  // base are dropped; with the base that makes two series.
  ASSERT_EQ(b2["data"]["series"].size(), 2U);
  EXPECT_EQ(b2["data"]["series"][1]["symbol"], "SH:601318");
  EXPECT_EQ(b2["data"]["series"][0]["closes"], json({100.0, 101.0, 102.0}));
  // The last US day falls in the week of 2026-09-28, when Shanghai has no bar, so the 11 before it
  // is carried forward.
  EXPECT_EQ(b2["data"]["series"][1]["closes"], json({10.0, 11.0, 11.0}));

  // A failing other symbol: nulls and a stale part; the answer still succeeds.
  auto [st3, b3] = call("GET", "/api/v1/chart/compare?base=SH:601318&symbols=SH:600555");
  ASSERT_EQ(st3, 200) << b3.dump();
  // The base has five daily bars, and the failing symbol gets a null for each, so all series keep
  // the length of `timestamps`.
  EXPECT_EQ(b3["data"]["series"][1]["closes"], json({nullptr, nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(b3["data"]["series"][1]["name"], "SH:600555");
  // One stale part is enough to mark the whole answer stale, and its note is the message the bars
  // route gives with 409 for the same symbol.
  EXPECT_TRUE(b3["meta"]["stale"].get<bool>());
  EXPECT_EQ(b3["meta"]["note"], "这只证券暂时没有 K 线数据");
  EXPECT_TRUE(b3["meta"]["parts"]["SH:600555"]["stale"].get<bool>());
}

TEST_F(ChartBackend, CompareRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string code, message;
    json detail;
  };
  // The six made-up codes show that the count is checked before any symbol is looked up. An
  // unknown symbol refuses the whole request with 404, unlike a known one without data, which gets
  // nulls.
  for (const Case& c : std::vector<Case>{
           {"base=SH:601318&symbols=A1,A2,A3,A4,A5,A6", 400, "BAD_REQUEST", "对比标的最多 5 个", {{"count", 6}}},
           {"base=SH:601318&symbols=US:AAPL&period=5m", 400, "UNSUPPORTED_PERIOD", "不支持的周期：5m",
            {{"period", "5m"}}},
           {"base=SH:601318&symbols=US:AAPL,SH:999999", 404, "SYMBOL_NOT_FOUND", "证券代码不存在：SH:999999", nullptr},
           {"base=SH:999999&symbols=US:AAPL", 404, "SYMBOL_NOT_FOUND", "证券代码不存在：SH:999999", nullptr},
           {"base=SH:601318", 400, "BAD_REQUEST", "参数校验失败", nullptr},
       }) {
    auto [st, b] = call("GET", "/api/v1/chart/compare?" + c.query);
    EXPECT_EQ(st, c.status) << c.query << " " << b.dump();
    EXPECT_EQ(b["error"]["code"], c.code) << c.query;
    EXPECT_EQ(b["error"]["message"], c.message) << c.query;
    // A null detail in the table means that the detail is not compared.
    if (!c.detail.is_null()) {
      EXPECT_EQ(b["error"]["detail"], c.detail) << c.query;
    }
  }
}

json drawing(const std::string& id) {
  // Just the fields PUT insists on are given, so a test can see the defaults of the others or
  // erase one to be refused. The extra braces around the point make `points` an array with one
  // object in it.
  return {{"id", id}, {"name", "segment"}, {"points", {{{"timestamp", 1791936000000LL}, {"value", 1700.5}}}}};
}

// Styles at the nesting bound (the body's three levels, the styles object and
// 252 arrays: 256) are stored and read back whole; one level more is refused
// and leaves the stored set as it was.
TEST_F(ChartBackend, DrawingStylesAtTheNestingBoundAreKeptWhole) {
  // A symbol of its own, since the next test expects SH:600519 to have no drawings yet.
  const std::string path = "/api/v1/chart/drawings/SH:601318";
  // `arrays` counts the brackets around the 1. The body object, the drawings array, the drawing
  // and the styles object add four levels, so 252 gives 256 and 253 gives 257.
  auto body = [](int arrays) {
    const std::string levels = std::string(static_cast<std::size_t>(arrays), '[') + "1" +
                               std::string(static_cast<std::size_t>(arrays), ']');
    return R"({"drawings":[{"id":"d1","name":"segment","points":[],"styles":{"a":)" + levels + "}}]}";
  };
  const json at_bound = json::parse(body(252));
  auto put = send("PUT", path, at_bound);
  ASSERT_EQ(put.status, 200) << put.body.substr(0, 300);
  auto [st, read] = call("GET", path);
  ASSERT_EQ(st, 200);
  EXPECT_EQ(read["data"]["drawings"][0]["styles"], at_bound["drawings"][0]["styles"]);

  auto refused = testing::api_request(*p, "PUT", path, body(253));
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
  // The refusal takes the shape of a validation error, with the reason in the list of errors under
  // `detail`.
  EXPECT_EQ(json::parse(refused.body)["error"]["detail"]["errors"][0]["msg"], "JSON 嵌套层数超过 256");
  EXPECT_EQ(call("GET", path).second["data"]["drawings"], read["data"]["drawings"]);
}

TEST_F(ChartBackend, DrawingsAreReplacedAsAWholeSet) {
  const std::string path = "/api/v1/chart/drawings/SH:600519";
  auto [st0, b0] = call("GET", path);
  ASSERT_EQ(st0, 200) << b0.dump();
  // A symbol without saved drawings answers 200 with an empty set and no time, not 404. This needs
  // every earlier test to leave the symbol's drawings alone.
  EXPECT_EQ(b0["data"]["drawings"], json::array());
  EXPECT_TRUE(b0["data"]["updated_at"].is_null());

  json styled = drawing("d2");
  styled["styles"] = {{"color", "#f00"}};
  styled["extend_data"] = "支撑线";
  // A field the backend does not know is dropped without an error, as the read below shows.
  styled["ignored"] = 1;
  auto [st1, b1] = call("PUT", path, {{"drawings", {drawing("d1"), styled}}});
  ASSERT_EQ(st1, 200) << b1.dump();
  EXPECT_EQ(b1["meta"]["source"], "db");
  auto [st2, b2] = call("GET", path);
  const json& set = b2["data"];
  ASSERT_EQ(set["drawings"].size(), 2U) << b2.dump();
  // `d1` was sent with three fields; the rest come back filled in: null styles and extra data, not
  // locked, visible.
  EXPECT_EQ(set["drawings"][0],
            json({{"id", "d1"}, {"name", "segment"}, {"points", {{{"timestamp", 1791936000000LL}, {"value", 1700.5}}}},
                  {"styles", nullptr}, {"extend_data", nullptr}, {"lock", false}, {"visible", true}}));
  EXPECT_EQ(set["drawings"][1]["extend_data"], "支撑线");
  EXPECT_EQ(set["drawings"][1]["styles"]["color"], "#f00");
  EXPECT_FALSE(set["drawings"][1].contains("ignored"));
  const std::string saved = set["updated_at"].get<std::string>();  // the test clock runs on from 02:00
  // The prefix stops after the first digit of the hour, so any time before 10:00 UTC passes and a
  // slow run does not break the test.
  EXPECT_EQ(saved.rfind("2026-10-17T0", 0), 0U) << saved;
  EXPECT_EQ(saved.substr(saved.size() - 6), "+00:00") << saved;

  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back(drawing("m" + std::to_string(i)));
  auto [st3, b3] = call("PUT", path, {{"drawings", many}});
  EXPECT_EQ(st3, 400);
  EXPECT_EQ(b3["error"]["message"], "画线最多 500 个");
  EXPECT_EQ(b3["error"]["detail"]["count"], 501);
  // The refused set of 501 replaced nothing: the two drawings from before are still there.
  EXPECT_EQ(call("GET", path).second["data"]["drawings"].size(), 2U);
  // Removing one gives exactly 500, the largest set accepted.
  many.erase(many.end() - 1);
  auto [st4, b4] = call("PUT", path, {{"drawings", many}});
  EXPECT_EQ(st4, 200);
  EXPECT_EQ(b4["data"]["drawings"].size(), 500U);

  // Putting an empty set clears the drawings, and the time goes back to null as if nothing had
  // been saved. It also gives the refusals below an empty set to compare with.
  auto [st5, b5] = call("PUT", path, {{"drawings", json::array()}});
  EXPECT_EQ(st5, 200);
  EXPECT_EQ(b5["data"]["drawings"], json::array());
  EXPECT_TRUE(b5["data"]["updated_at"].is_null());

  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
  };
  json no_points = drawing("x");
  no_points.erase("points");
  json no_name = drawing("x");
  no_name.erase("name");
  json no_id = drawing("x");
  no_id.erase("id");
  // The length is passed because the constructor would otherwise stop at the NUL and give the
  // plain id "a".
  json nul_id = drawing(std::string("a\0b", 3));
  json control_name = drawing("x");
  control_name["name"] = "segment\x1b";
  // In the last case a valid drawing stands before the bad one: a single bad drawing must refuse
  // the whole set, and `y` must not be stored.
  for (const Case& c : std::vector<Case>{
           {"/api/v1/chart/drawings/SH:999999", {{"drawings", {drawing("x")}}}, 404, "证券代码不存在：SH:999999"},
           {path, {{"drawings", {no_id}}}, 400, "参数校验失败"},
           {path, {{"drawings", {no_name}}}, 400, "参数校验失败"},
           {path, {{"drawings", {no_points}}}, 400, "参数校验失败"},
           {path, {{"drawings", {nul_id}}}, 400, "参数校验失败"},
           {path, {{"drawings", {drawing("y"), control_name}}}, 400, "参数校验失败"},
       }) {
    auto [st, b] = call("PUT", c.path, c.body);
    EXPECT_EQ(st, c.status) << c.body.dump() << " " << b.dump();
    EXPECT_EQ(b["error"]["message"], c.message);
  }
  // The refused sets changed nothing; the control-character problems name their field.
  EXPECT_EQ(call("GET", path).second["data"]["drawings"], json::array());
  // The 1 is the position in the sent array, so the error points at the second drawing and not
  // just at the set.
  EXPECT_EQ(call("PUT", path, {{"drawings", {drawing("y"), control_name}}}).second["error"]["detail"]["errors"][0]["loc"],
            json::parse(R"(["body","drawings",1,"name"])"));
  // GET refuses what PUT refuses: an unknown code, a malformed one, NUL included.
  for (const auto& [symbol, status] : std::vector<std::pair<std::string, int>>{
           {"SH:999999", 404}, {"%00", 400}, {"not%20a%20code", 400}}) {
    // A well-formed code that does not exist gives 404, a malformed one 400. %00 is decoded to a
    // NUL before the check, and %20 to a space.
    EXPECT_EQ(call("GET", "/api/v1/chart/drawings/" + symbol).first, status) << symbol;
    EXPECT_EQ(call("PUT", "/api/v1/chart/drawings/" + symbol, {{"drawings", json::array()}}).first, status) << symbol;
  }
}

TEST_F(ChartBackend, LayoutsKeepExactlyOneDefault) {
  auto list = [] { return call("GET", "/api/v1/chart/layouts").second["data"]; };
  // Collects every flagged id, so comparing with a list of one checks both which layout is the
  // default and that there is no second.
  auto defaults = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& l : list()) {
      if (l["is_default"].get<bool>()) ids.push_back(l["id"].get<std::int64_t>());
    }
    return ids;
  };
  // Listing when no layout is stored creates the default one, so this test must be the first of
  // the suite to touch layouts.
  json first = list();
  ASSERT_EQ(first.size(), 1U) << first.dump();
  EXPECT_EQ(first[0]["name"], "默认");
  EXPECT_TRUE(first[0]["is_default"].get<bool>());
  EXPECT_EQ(first[0]["layout"],
            json({{"period", "1d"}, {"adjust", "qfq"}, {"chart_type", "candle_solid"},
                  {"main_indicators", {"MA(5,10,20,60)"}}, {"sub_indicators", {"VOL(5,10)", "MACD(12,26,9)"}},
                  {"show_watchlist", true}}));
  EXPECT_EQ(list(), first);  // the second list creates nothing
  const std::int64_t a = first[0]["id"].get<std::int64_t>();
  const std::string pa = "/api/v1/chart/layouts/" + std::to_string(a);

  // The one remaining layout cannot be deleted, even though it is otherwise an ordinary one; with
  // a second layout the same call succeeds further down.
  auto [st, last] = call("DELETE", pa);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(last["error"]["message"], "至少要保留一个布局");
  EXPECT_EQ(last["error"]["detail"]["reason"], "last_layout");

  // The name is stored without its outer spaces, and the fields missing from the layout are filled
  // from the defaults. The flag takes the default away from the first layout in the same request.
  auto [cst, created] = call("POST", "/api/v1/chart/layouts",
                             {{"name", "  短线 "}, {"layout", {{"chart_type", "ohlc"}, {"period", "1w"}}},
                              {"is_default", true}});
  ASSERT_EQ(cst, 200) << created.dump();
  const std::int64_t b = created["data"]["id"].get<std::int64_t>();
  const std::string pb = "/api/v1/chart/layouts/" + std::to_string(b);
  EXPECT_GT(b, a);
  EXPECT_EQ(created["data"]["name"], "短线");
  EXPECT_EQ(created["data"]["layout"]["chart_type"], "ohlc");
  EXPECT_EQ(created["data"]["layout"]["sub_indicators"], json({"VOL(5,10)", "MACD(12,26,9)"}));
  EXPECT_EQ(defaults(), std::vector<std::int64_t>{b});

  // Flags: true moves the default; false on the smallest id leaves it there.
  EXPECT_EQ(call("PUT", pa, {{"is_default", true}}).first, 200);
  EXPECT_EQ(defaults(), std::vector<std::int64_t>{a});
  // `a` is the default and has the smaller id. Clearing its flag would leave no default, so it
  // keeps the flag, while the new name in the same request is still applied.
  auto [ust, upd] = call("PUT", pa, {{"is_default", false}, {"name", "日线"}});
  EXPECT_EQ(ust, 200) << upd.dump();
  EXPECT_EQ(upd["data"]["name"], "日线");
  EXPECT_EQ(defaults(), std::vector<std::int64_t>{a});
  EXPECT_EQ(upd["data"]["layout"]["chart_type"], "candle_solid");  // absent layout kept

  // Deleting the default promotes the other.
  EXPECT_EQ(call("DELETE", pa).first, 200);
  EXPECT_EQ(defaults(), std::vector<std::int64_t>{b});

  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string message;
  };
  // One character over the longest accepted name, which is the 40 tested at the end.
  const std::string long_name(41, 'x');
  // A name of spaces is refused because nothing is left after trimming. POST needs a layout, while
  // PUT has accepted a body without one above. The NUL and the line break show that control
  // characters are refused in both methods.
  for (const Case& c : std::vector<Case>{
           {"PUT", "/api/v1/chart/layouts/9999", {{"name", "x"}}, 404, "资源不存在"},
           {"DELETE", "/api/v1/chart/layouts/9999", nullptr, 404, "资源不存在"},
           {"POST", "/api/v1/chart/layouts", {{"name", ""}, {"layout", json::object()}}, 400, "参数校验失败"},
           {"POST", "/api/v1/chart/layouts", {{"name", "   "}, {"layout", json::object()}}, 400, "参数校验失败"},
           {"POST", "/api/v1/chart/layouts", {{"name", long_name}, {"layout", json::object()}}, 400, "参数校验失败"},
           {"POST", "/api/v1/chart/layouts", {{"name", "x"}}, 400, "参数校验失败"},
           {"POST", "/api/v1/chart/layouts", {{"name", "x"}, {"layout", {{"chart_type", "bars"}}}}, 400,
            "参数校验失败"},
           {"PUT", pb, {{"name", long_name}}, 400, "参数校验失败"},
           {"POST", "/api/v1/chart/layouts", {{"name", std::string("x\0", 2)}, {"layout", json::object()}}, 400,
            "参数校验失败"},
           {"PUT", pb, {{"name", "两\r\n行"}}, 400, "参数校验失败"},
       }) {
    auto [s2, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(s2, c.status) << c.method << " " << c.path << " " << c.body.dump() << " " << body.dump();
    EXPECT_EQ(body["error"]["message"], c.message);
    if (c.status == 404) {
      EXPECT_EQ(body["error"]["detail"]["resource"], "chart_layout");
    }
  }
  // A 40-character name of Chinese characters counts characters, not bytes.
  std::string forty;
  // Each character takes three bytes in UTF-8, so the name is 120 bytes long but still 40
  // characters.
  for (int i = 0; i < 40; ++i) forty += "线";
  EXPECT_EQ(call("POST", "/api/v1/chart/layouts", {{"name", forty}, {"layout", json::object()}}).first, 200);
}

// Last of the suite: its subscription loads SH:600519 as a chart would.
TEST_F(ChartBackend, NoLiveBarWhileTheMarketIsClosed) {
  // Saturday: the poller still fetches a newly asked symbol and publishes its
  // quote, but a day subscription gets no bar.
  testing::WsClient ws;
  ws.connect(p->port(), "/ws?token=" + p->token());
  // A code its market cannot have is refused in the words every route gives, naming it.
  for (const char* typed : {"SH600519", "SZ:1", "hk:7oo", "US:BRK..B"}) {
    ws.send(json{{"op", "sub_bar"}, {"key", "bad"}, {"symbol", typed}}.dump());
    // Both types are collected but only the error ends the wait, so after an answer in time the
    // last element is the refusal. The check for an empty list must come before back().
    auto refused = ws_messages(ws, 60s, {"error", "bar"}, "error");
    ASSERT_FALSE(refused.empty()) << typed << ": no error within 60 s";
    EXPECT_EQ(refused.back()["data"]["code"], "BAD_REQUEST") << typed;
    // The expected text comes from the shared function instead of being written out, so a change
    // of wording there needs no edit here.
    EXPECT_EQ(refused.back()["data"]["message"], data::bad_symbol_message(typed)) << typed;
  }
  // The bar subscription goes out before the quotes are asked for. The other way round, the quote
  // could arrive before there was a subscription for it to move, and the missing bar would prove
  // nothing.
  ws.send(R"({"op":"sub_bar","key":"k","symbol":"SH:600519","period":"1d"})");
  ws.send(R"({"op":"set_quotes","symbols":["SH:600519"]})");
  // Stops at the first quotes message; the bound only guards against a hang.
  auto got = ws_messages(ws, 60s, {"quotes", "bar"}, "quotes");
  ASSERT_FALSE(got.empty()) << "no quotes message within 60 s";
  EXPECT_EQ(got.back()["type"], "quotes");
  for (const auto& m : got) {
    if (m["type"] == "bar") ADD_FAILURE() << m.dump();
  }
  // A bar caused by the quote could still arrive just after it, so the socket is listened to a
  // little longer.
  for (const auto& m : ws_messages(ws, 1500ms, {"bar"})) ADD_FAILURE() << m.dump();
  ws.close();
}

// A backend whose clock runs from 10:00 China time on a trading Friday.
TEST(LiveChartBackend, QuotesOnTheBusMoveTheSubscribedDayBar) {
  const fs::path dir =
      testing::seeded_data_dir("chart-live", QX_DEV_SEED, fs::path(QX_CHART_TEST_DIR) / "fixtures/chart_seed.json");
  fake::FakeUpstream fake;
  fake.load_fixtures(QX_PROVIDER_FIXTURES);
  {
    // The inner block ends the backend before the folder is removed, and the upstream declared
    // outside outlives it.
    testing::BackendProcess p(testing::suite_options(fake.url(), dir, "2026-10-16T02:00:00Z"));
    testing::WsClient ws;
    ws.connect(p.port(), "/ws?token=" + p.token());
    // The raw string needs the delimiter j because the text itself contains )" after the VOL
    // parameters, which would end a plain R"( string.
    ws.send(R"j({"op":"sub_bar","key":"day","symbol":"SH:600519","period":"1d","ind":"MA(5);VOL(5,10)"})j");
    // Errors are collected too, so if no bar arrives the check on the type below prints what the
    // backend refused.
    auto got = ws_messages(ws, 60s, {"bar", "error"}, "bar");
    ASSERT_FALSE(got.empty()) << "no bar message within 60 s";
    const json& m = got.back();
    ASSERT_EQ(m["type"], "bar") << m.dump();
    const json& d = m["data"];
    EXPECT_EQ(d["key"], "day");
    // The recorded quote line: 1712.5, day open 1700, high 1720, low 1695.
    EXPECT_EQ(d["bar"]["timestamp"], 1792108800000LL);  // 2026-10-16T00:00:00Z
    EXPECT_DOUBLE_EQ(d["bar"]["close"].get<double>(), 1712.5);
    // The high is the day's high from the quote, above the last price of 1712.5, so the bar is not
    // built from the last price alone.
    EXPECT_DOUBLE_EQ(d["bar"]["high"].get<double>(), 1720);
    EXPECT_TRUE(d["ind"].contains("MA.MA5")) << d.dump();
    EXPECT_TRUE(d["ind"].contains("VOL.VOL")) << d.dump();
    EXPECT_FALSE(d["is_new"].get<bool>());  // the backfilled history already ends today
    ws.close();
    p.write_stdin("shutdown\n");
    p.wait_exit(30s);
  }
  fs::remove_all(dir);
}

// A block of stored closes damaged on the disk while the backend was stopped:
// the backend starts (nothing it reads to start lies there), and the chart
// that reads the block answers in the words a start gives for a damaged file.
// The next start, whose own reads would not reach the block either, fails in
// the same words rather than write its start-up rows into the file (and fold
// its log into it at the stop). The file and its log are left exactly as
// they were.
TEST(DamagedChartBackend, ADamagedBlockOfBarsIsSaidInTheWordsOfADamagedFile) {
  const fs::path dir =
      testing::seeded_data_dir("chart-damaged", QX_DEV_SEED, fs::path(QX_CHART_TEST_DIR) / "fixtures/chart_seed.json");
  const fs::path file = dir / "market.duckdb";
  fake::FakeUpstream fake;
  fake.load_fixtures(QX_PROVIDER_FIXTURES);
  const std::string chart = "/api/v1/chart/bars?symbol=SH:600519&period=1d";
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir, "2026-10-17T02:00:00Z"));
    // This run makes sure the bars are stored and readable, so the later failure can be put down
    // to the damage.
    ASSERT_EQ(testing::api_request(p, "GET", chart).status, 200);
    p.write_stdin("shutdown\n");
    // The backend must be gone before its file is overwritten, so a failed exit stops the test
    // here.
    ASSERT_TRUE(p.wait_exit(30s));
  }
  testing_db::write_random_bytes(file, testing_db::column_block_offset(file, "bars_daily", "close"));
  // The copy is taken after the damage, so it is the damaged state that both later runs must leave
  // byte for byte.
  const std::string damaged = testing_db::read_file(file);
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir, "2026-10-17T02:00:00Z"));
    auto r = testing::api_request(p, "GET", chart);
    // A block that cannot be read is an error of its own: the chart does not pass it off as a
    // symbol without bars (409) or as a stale answer.
    EXPECT_EQ(r.status, 500) << r.body;
    json e = json::parse(r.body, nullptr, false);
    EXPECT_EQ(e["error"]["code"], "INTERNAL") << r.body;
    EXPECT_EQ(e["error"]["message"], db::damage_words(file)) << r.body;
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }
  // The contents are compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary files
  // when they differ.
  EXPECT_TRUE(testing_db::read_file(file) == damaged) << "the damaged file must be left as it was";
  const fs::path log = dir / "market.duckdb.wal";
  // Read after the run that met the damage has stopped, so it holds whatever that run left in the
  // log.
  const std::string log_before = testing_db::read_file(log);
  // A backend that fails to start makes the constructor throw with its error output in the text.
  // Reaching the next statement therefore means that the start succeeded, which is the failure
  // here, and the process is then stopped in the usual way.
  try {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir, "2026-10-17T02:00:00Z"));
    ADD_FAILURE() << "a start on the file found damaged went ahead";
    p.write_stdin("shutdown\n");
    p.wait_exit(30s);
  } catch (const std::runtime_error& e) {
    const std::string err = e.what();
    // The start must report the failure by its code as well as in the words for a damaged file,
    // which name the same file as the chart's error did.
    EXPECT_NE(err.find(R"("code":"START_FAILED")"), std::string::npos) << err;
    EXPECT_NE(err.find(db::damage_words(file)), std::string::npos) << err;
  }
  EXPECT_TRUE(testing_db::read_file(file) == damaged) << "the damaged file must be left as it was by a later start";
  EXPECT_TRUE(testing_db::read_file(log) == log_before) << "its log must be left as it was by a later start";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx
