// The strategy and version routes end to end: the real backend over a
// seeded folder with a stored calendar, the index members of SH:000300 and
// the fake upstream. The library's refusals over HTTP, the editor's helper
// routes (the project list while its source is down, then kept a day),
// today's hits, and a code strategy frozen on a Saturday and paper-traded
// by hand runs of the `paper` task over two backend starts, its curve then
// shown on the performance page.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// This is 10:00 on Saturday in Shanghai, so the last session behind this clock is Friday
// 2024-07-05.
constexpr const char* kSaturday = "2024-07-06T02:00:00Z";
// 17:00 in Shanghai on 2024-07-09, after the close of the first session that follows the Saturday
// clock, since Monday the 8th is a seeded holiday.
constexpr const char* kTuesdayEvening = "2024-07-09T09:00:00Z";

using Answer = testing::ApiAnswer;
using testing::api_call;

// Weekdays to 2024-07-12 with a holiday on Monday 2024-07-08; three stocks
// that trade in a zigzag, all members of SH:000300.
json seed() {
  json s;
  s["securities"] = json::array();
  s["index_members"] = json::array();
  const std::vector<std::pair<const char*, const char*>> stocks = {
      {"SZ:000001", "平安银行"}, {"SZ:000002", "万科A"}, {"SZ:000004", "国华网安"}};
  for (auto [sym, name] : stocks) {
    // The code drops the three-character exchange prefix, so "SZ:000001" gives "000001".
    s["securities"].push_back({{"symbol", sym}, {"market", "cn"}, {"code", std::string(sym).substr(3)},
                               {"exchange", "SZ"}, {"type", "stock"}, {"name", name}, {"board", "main"},
                               {"is_st", false}, {"list_date", "2010-01-04"}, {"delisted", false},
                               {"currency", "CNY"}, {"lot_size", 100}, {"bar_adjust", "raw"}});
    s["index_members"].push_back({{"index_symbol", "SH:000300"}, {"symbol", sym}, {"weight", 1}, {"as_of", "2024-06-28"}});
  }
  s["bars_daily"] = json::array();
  s["trade_calendar"] = json::array();
  // The bars run to 2024-07-12, past both clocks the suite uses. Dates expected by the tests
  // therefore depend on the backend stopping at its own clock, not at the last stored bar.
  auto days = testing::weekdays_ending("2024-07-12", 320);
  for (std::size_t i = 0; i < days.size(); ++i) {
    const bool holiday = days[i] == "2024-07-08";
    // The holiday keeps a calendar row marked closed but gets no bars, so a session count has to
    // follow is_open and not the weekday.
    s["trade_calendar"].push_back({{"market", "cn"}, {"date", days[i]}, {"is_open", !holiday}});
    if (holiday) continue;
    // The index closes at 3500 plus the weekday's position. The position also advances on the
    // skipped holiday, so the close rises by 2 from 2024-07-05 to 2024-07-09 and by 1 between
    // other neighbouring weekdays.
    s["bars_daily"].push_back({{"symbol", "SH:000300"}, {"date", days[i]}, {"open", 3500}, {"high", 3500},
                               {"low", 3500}, {"close", 3500 + static_cast<double>(i)}, {"volume", 1e6},
                               {"source", "seed"}});
    for (std::size_t k = 0; k < stocks.size(); ++k) {
      // A sine around 10 that stays between 8 and 12, rounded to two decimals. The divisor is 3, 4
      // or 5 by stock, so the three drift out of step: at i = 3 the first stock has 10 + 2 *
      // sin(1) = 11.68. Regular turns carry the close across its short average both ways, giving
      // the strategies below entries as well as exits.
      const double c = std::round((10 + 2 * std::sin(static_cast<double>(i) / (3.0 + k))) * 100) / 100;
      s["bars_daily"].push_back({{"symbol", stocks[k].first}, {"date", days[i]}, {"open", c}, {"high", c * 1.01},
                                 {"low", c * 0.99}, {"close", c}, {"volume", 1e6}, {"amount", c * 1e6},
                                 {"turnover_pct", 1}, {"source", "seed"}});
    }
  }
  return s;
}

// Enter while the close is above its 5-day average, leave while it is below. Both comparisons are
// strict, so a close equal to the average triggers neither.
const char* kBlocks = R"({"version":1,"entry":{"op":">","left":{"field":"close"},"right":{"ind":"MA","params":[5]}},
  "exit":{"op":"<","left":{"field":"close"},"right":{"ind":"MA","params":[5]}},"filters":{"min_list_days":0}})";
// The same rule as the blocks, written as code with a period of 3. The rolling mean is NaN for the
// first two rows, where both comparisons are false and no signal arises.
const char* kCode =
    "PARAMS = {'n': 3}\n"
    "def signals(df, p):\n"
    "    ma = df['close'].rolling(int(p['n'])).mean()\n"
    "    return df['close'] > ma, df['close'] < ma\n";
// The backtest ends on the Friday before the Saturday clock, and max_positions equals the number
// of listed symbols, so the position limit leaves no stock out.
const char* kSettings =
    R"({"start":"2024-01-02","end":"2024-07-05","max_positions":3,"universe":{"kind":"list","symbols":["SZ:000001","SZ:000002","SZ:000004"]}})";

// One backend, one data folder and one fake upstream serve the whole suite, so rows, settings and
// fixtures left by a test are seen by the next. The tests run in the order they are written, and
// the paper-trading test moves the clock to Tuesday for good: a test that expects Saturday has to
// stand before it.
class StrategyBackend : public ::testing::Test {
 protected:
  // These are static because SetUpTestSuite runs once, without a fixture object, and the tests
  // share what it builds.
  static inline fs::path dir, seed_dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  // The fake upstream comes first because start() hands its URL to the backend, and the data
  // folder must be seeded before the process opens it.
  static void SetUpTestSuite() {
    fake = std::make_unique<fake::FakeUpstream>();
    seed_dir = testing::make_temp_dir("qx-strat-seed");
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before seeded_data_dir is given its path.
    std::ofstream(seed_dir / "seed.json") << seed().dump();
    dir = testing::seeded_data_dir("strategies", QX_DEV_SEED, seed_dir / "seed.json");
    start(kSaturday);
  }
  // The backend stops before its upstream and its folders go away, so it is not left running
  // against a missing folder.
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
    fs::remove_all(seed_dir);
  }
  // Restarts the backend over the same folder with a different clock. The old process ends first
  // so that two never share the folder, and what was stored before stays available afterwards.
  static void start(const char* now) {
    testing::shut_down(p);
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, now));
  }
  // Creates a strategy and gives its row id. It uses EXPECT because the ASSERT macros need a void
  // function; if the answer carries no id, the conversion on return throws and still ends the
  // test.
  static std::int64_t create(const json& body) {
    Answer a = api_call(*p, "POST", "/strategies", body.dump());
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["data"]["id"];
  }
  // Polls until the status is neither queued nor running, so a failed job is returned too and the
  // caller must check the outcome. The limit is 600 polls 100 ms apart, about a minute plus the
  // time of the requests. On timeout it returns a null json, whose status then also differs from
  // "succeeded".
  static json wait_job(const std::string& path, const std::string& status_key = "status") {
    for (int i = 0; i < 600; ++i) {
      Answer r = api_call(*p, "GET", path);
      const std::string status = r.body["data"][status_key];
      if (status != "queued" && status != "running") return r.body["data"];
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "job did not end: " << path;
    return {};
  }
  // Runs a backtest to its end and returns the run id. Waiting matters because the caller freezes
  // a version on this run.
  static std::string backtest(std::int64_t strategy_id) {
    Answer a = api_call(*p, "POST", "/backtests",
                    json{{"strategy_id", strategy_id}, {"settings", parse_json_unordered(kSettings)}}.dump());
    EXPECT_EQ(a.status, 200) << a.body.dump();
    const std::string id = a.body["data"]["run_id"];
    json run = wait_job("/backtests/" + id);
    EXPECT_EQ(run["status"], "succeeded") << run.dump();
    return id;
  }
  // Starts the paper task by hand, waits for its job and returns the job's result, which holds the
  // counts of versions, days and failures the tests compare.
  static json run_paper() {
    Answer a = api_call(*p, "POST", "/sync/tasks/paper/run");
    EXPECT_EQ(a.status, 200) << a.body.dump();
    json job = wait_job("/jobs/" + a.body["data"]["job_id"].get<std::string>());
    EXPECT_EQ(job["status"], "succeeded") << job.dump();
    return job["result"];
  }
};

TEST_F(StrategyBackend, LibraryRefusalsOverHttp) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
    // The default lets most rows of the table stop after the code; an empty message is not
    // compared.
    std::string message = {};  // when given, the refusal's words
  };
  const std::string long_name(101, 'x');
  const std::string long_note(501, 'n');
  // A valid, existing strategy, so that the cases addressed to it are refused for their content
  // and not because the row is unknown.
  const std::int64_t id = create({{"name", "库"}, {"mode", "blocks"}, {"definition", parse_json_unordered(kBlocks)}});
  // A period named n: the page reads "－１．５" in the settings as -1.5,
  // which an average's period refuses there as in the document.
  json with_n = parse_json_unordered(kBlocks);
  // The document's own default of 5 is in range, so only the -1.5 from the settings can cause the
  // refusal.
  with_n["params"] = {{"n", 5}};
  // The extra braces build an array holding one object, [{"param":"n"}]; with one pair fewer,
  // params would be the object itself.
  with_n["entry"]["right"] = {{"ind", "MA"}, {"params", {{{"param", "n"}}}}};
  const json bad_n{{"params", {{"n", -1.5}}}};
  const std::string n_range = "指标 MA 的第 1 个参数超出范围";
  // Some rows break two rules and fix which one answers. The freeze with the 501-character note
  // also names the unknown run "x", yet expects 400 and not 409. The orders rows name version
  // 9999, which is unknown to the paper route, yet a days value of 0 or 3651 expects 400 and not
  // 404.
  for (const Case& c : std::vector<Case>{
           {"POST", "/strategies",
            json{{"name", "x"}, {"mode", "blocks"}, {"definition", with_n}, {"settings", bad_n}}.dump(), 400,
            "DSL_INVALID", n_range},
           {"PATCH", "/strategies/" + std::to_string(id), json{{"definition", with_n}, {"settings", bad_n}}.dump(),
            400, "DSL_INVALID", n_range},
           {"POST", "/strategies", json{{"name", long_name}, {"mode", "blocks"}}.dump(), 400, "BAD_REQUEST"},
           {"POST", "/strategies", R"({"name":"x","mode":"other"})", 400, "BAD_REQUEST"},
           {"POST", "/strategies", R"({"name":"x","mode":"blocks","definition":[1]})", 400, "BAD_REQUEST"},
           {"POST", "/strategies", R"({"name":"x","mode":"code"})", 400, "CODE_INVALID"},
           {"GET", "/strategies/9999", "", 404, "NOT_FOUND"},
           {"PATCH", "/strategies/9999", R"({"name":"y"})", 404, "NOT_FOUND"},
           {"PATCH", "/strategies/" + std::to_string(id), R"({"name":null})", 400, "BAD_REQUEST"},
           {"POST", "/strategies/9999/duplicate", "", 404, "NOT_FOUND"},
           {"POST", "/strategies/9999/freeze", R"({"run_id":"x"})", 404, "NOT_FOUND"},
           {"POST", "/strategies/" + std::to_string(id) + "/freeze", R"({"run_id":"x"})", 409, "CONFLICT"},
           {"POST", "/strategies/" + std::to_string(id) + "/freeze", json{{"run_id", "x"}, {"note", long_note}}.dump(),
            400, "BAD_REQUEST"},
           {"PATCH", "/versions/9999", R"({"note":"x"})", 404, "NOT_FOUND"},
           {"GET", "/versions/9999/paper", "", 404, "NOT_FOUND"},
           {"GET", "/versions/9999/orders?days=0", "", 400, "BAD_REQUEST"},
           {"GET", "/versions/9999/orders?days=3651", "", 400, "BAD_REQUEST"},
       }) {
    Answer a = api_call(*p, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body.dump();
    EXPECT_EQ(a.body["error"]["code"], c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["error"]["message"], c.message) << c.path;
    }
  }
  // The refused writes stored nothing.
  const json kept = api_call(*p, "GET", "/strategies/" + std::to_string(id)).body["data"];
  // The PATCH rows above sent a changed definition together with bad settings; both fields must
  // still be as they were at creation, so a refused update is not half applied.
  EXPECT_EQ(kept["definition"], parse_json_unordered(kBlocks)) << kept.dump();
  EXPECT_EQ(kept["settings"], nullptr) << kept.dump();
  const json listed_after = api_call(*p, "GET", "/strategies").body["data"];
  // Without this guard an empty list would let the loop below pass without checking anything.
  ASSERT_TRUE(listed_after.is_array() && !listed_after.empty()) << listed_after.dump();
  // The refused POST rows with a short name all use "x", which makes a stray row easy to spot. As
  // the folder is shared, no earlier test may create a strategy with that name.
  for (const auto& s : listed_after) EXPECT_NE(s["name"], "x") << s.dump();
  EXPECT_EQ(api_call(*p, "GET", "/strategies/9999").body["error"]["detail"]["resource"], "strategy");
  EXPECT_EQ(api_call(*p, "GET", "/versions/9999/paper").body["error"]["detail"]["resource"], "version");
  EXPECT_EQ(api_call(*p, "POST", "/strategies/" + std::to_string(id) + "/freeze", R"({"run_id":"x"})")
                .body["error"]["detail"]["reason"],
            "run_invalid");
  // Archiving answers an empty object with an empty meta and keeps the row.
  Answer del = api_call(*p, "DELETE", "/strategies/" + std::to_string(id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body["data"], json::object());
  EXPECT_EQ(del.body["meta"]["source"], nullptr);
  EXPECT_EQ(api_call(*p, "GET", "/strategies/" + std::to_string(id)).body["data"]["archived"], true);
  bool listed = false;
  Answer archived = api_call(*p, "GET", "/strategies?archived=true");
  for (const auto& s : archived.body["data"]) listed = listed || s["id"] == id;
  EXPECT_TRUE(listed) << archived.body.dump();
}

TEST_F(StrategyBackend, HelperRoutes) {
  Answer methods = api_call(*p, "GET", "/strategies/discover/methods");
  ASSERT_EQ(methods.status, 200);
  // These counts and the last item's place are exact, so adding or reordering a method means
  // updating them.
  EXPECT_EQ(methods.body["data"]["categories"].size(), 7u);
  EXPECT_EQ(methods.body["data"]["items"].size(), 16u);
  EXPECT_EQ(methods.body["data"]["items"][15]["id"], "trend_pullback");

  Answer templates = api_call(*p, "GET", "/strategies/templates");
  ASSERT_EQ(templates.status, 200);
  // Each template goes back through the validator unchanged, so a template that breaks the
  // validator's rules fails here under its id.
  for (const auto& t : templates.body["data"]) {
    json body = {{"mode", t["mode"]}, {"definition", t["definition"]}, {"code", t["code"]}};
    Answer v = api_call(*p, "POST", "/strategies/validate", body.dump());
    EXPECT_EQ(v.body["data"]["ok"], true) << t["id"] << v.body.dump();
  }

  struct Case {
    std::string body, message, path;
  };
  // An empty message or path here means that field is not compared. The second row takes valid
  // blocks and adds a monthly rebalance, which needs a rank, so the error points at "rank".
  for (const Case& c : std::vector<Case>{
           {R"({"mode":"code"})", "代码为空", ""},
           {std::string(R"({"mode":"blocks","rebalance":"monthly","definition":)") + kBlocks + "}", "", "rank"},
           {R"({"mode":"blocks"})", "缺少积木策略定义", ""}}) {
    Answer v = api_call(*p, "POST", "/strategies/validate", c.body);
    // A strategy that fails validation is still a successful request: the verdict is in ok and
    // errors. Only a body of the wrong shape, such as the definition 3 further down, gets a 400.
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body["data"]["ok"], false);
    ASSERT_FALSE(v.body["data"]["errors"].empty());
    if (!c.message.empty()) {
      EXPECT_EQ(v.body["data"]["errors"][0]["message"], c.message);
    }
    if (!c.path.empty()) {
      EXPECT_EQ(v.body["data"]["errors"][0]["path"], c.path);
    }
    EXPECT_EQ(v.body["data"]["code_preview"], nullptr);
  }
  Answer ok =
      api_call(*p, "POST", "/strategies/validate", std::string(R"({"mode":"blocks","definition":)") + kBlocks + "}");
  EXPECT_EQ(ok.body["data"]["ok"], true);
  EXPECT_FALSE(ok.body["data"]["description"].empty());
  EXPECT_TRUE(ok.body["data"]["code_preview"].is_string());
  EXPECT_EQ(api_call(*p, "POST", "/strategies/validate", R"({"mode":"blocks","definition":3})").status, 400);

  // The project list: its source down gives 200 with an error; once it
  // answers, a second request within the day does not reach it.
  Answer down = api_call(*p, "GET", "/strategies/discover/github");
  ASSERT_EQ(down.status, 200);
  EXPECT_TRUE(down.body["data"]["items"].empty());
  EXPECT_TRUE(down.body["data"]["error"].is_string());
  // Until now the fake had no answer loaded for the project source, which is what made the first
  // request fail. The next request expects real items at once, so the error answer must not be
  // kept for the day.
  fake->load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "flows_fx");
  // Clears what the failed attempt logged, so the count below covers the successful fetch alone.
  fake->clear_log();
  Answer up = api_call(*p, "GET", "/strategies/discover/github");
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(up.body["data"]["error"], nullptr) << up.body.dump();
  EXPECT_FALSE(up.body["data"]["items"].empty());
  EXPECT_LE(up.body["data"]["items"].size(), 40u);
  // One fetch may take several upstream requests, so the test notes the number and later checks
  // that it has not grown, instead of expecting exactly one.
  const auto reached = fake->requests("/github.api").size();
  EXPECT_GT(reached, 0u);
  EXPECT_EQ(api_call(*p, "GET", "/strategies/discover/github").body["data"], up.body["data"]);
  EXPECT_EQ(fake->requests("/github.api").size(), reached);
}

TEST_F(StrategyBackend, TodaysHits) {
  // No saved settings and empty defaults: the members of SH:000300.
  const std::int64_t id = create({{"name", "选股"}, {"mode", "blocks"}, {"definition", parse_json_unordered(kBlocks)}});
  Answer hits = api_call(*p, "GET", "/strategies/" + std::to_string(id) + "/hits");
  ASSERT_EQ(hits.status, 200) << hits.body.dump();
  const auto& h = hits.body["data"];
  EXPECT_EQ(h["universe"], "指数成分（SH:000300）");
  EXPECT_EQ(h["market"], "cn");
  EXPECT_EQ(h["date"], "2024-07-05");  // the last closed session on a Saturday
  // The three seeded members of the index; the count covers stocks examined, while total counts
  // those that matched.
  EXPECT_EQ(h["checked"], 3);
  EXPECT_EQ(h["total"], h["rows"].size());
  for (const auto& r : h["rows"]) EXPECT_TRUE(r["close"].is_number());

  // Defaults that make the strategy incomplete (rotation without a rank).
  ASSERT_EQ(api_call(*p, "PATCH", "/settings", R"({"backtest.defaults":{"rebalance":"weekly"}})").status, 200);
  Answer incomplete = api_call(*p, "GET", "/strategies/" + std::to_string(id) + "/hits");
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(incomplete.body["error"]["message"], "策略还不完整，无法选股：轮动模式（每周 / 每月调仓）必须设置排序");
  EXPECT_EQ(incomplete.body["error"]["detail"], nullptr);
  ASSERT_EQ(api_call(*p, "PATCH", "/settings", R"({"backtest.defaults":{}})").status, 200);

  // A code strategy's hits run in a worker process.
  const std::int64_t code = create({{"name", "代码"}, {"mode", "code"}, {"code", kCode}});
  Answer c = api_call(*p, "GET", "/strategies/" + std::to_string(code) + "/hits");
  EXPECT_EQ(c.status, 200) << c.body.dump();
  EXPECT_EQ(c.body["data"]["checked"], 3);
  EXPECT_EQ(api_call(*p, "GET", "/strategies/9999/hits").status, 404);
}

TEST_F(StrategyBackend, PaperTradingOfACodeVersion) {
  Answer tasks = api_call(*p, "GET", "/sync/tasks");
  // Stays false if the task is not listed at all, so the check covers both its presence and its
  // state.
  bool enabled = false;
  for (const auto& t : tasks.body["data"])
    if (t["id"] == "paper") enabled = t["enabled"];
  EXPECT_TRUE(enabled);

  const std::int64_t id = create({{"name", "模拟"}, {"mode", "code"}, {"code", kCode}});
  // Freezing needs a valid run of the strategy; a made-up run id is refused with run_invalid.
  const std::string run = backtest(id);
  Answer v = api_call(*p, "POST", "/strategies/" + std::to_string(id) + "/freeze", json{{"run_id", run}}.dump());
  ASSERT_EQ(v.status, 200) << v.body.dump();
  const std::int64_t vid = v.body["data"]["id"];
  EXPECT_EQ(v.body["data"]["version"], 1);
  // Frozen on Saturday the 6th, the version starts at the next open session: Monday the 8th is a
  // holiday, which leaves Tuesday the 9th.
  EXPECT_EQ(v.body["data"]["paper"]["start_date"], "2024-07-09");
  EXPECT_EQ(v.body["data"]["code_hash"].get<std::string>().size(), 64u);
  // The version exists but has no paper day yet, which is a conflict, unlike the 404 for an
  // unknown version.
  EXPECT_EQ(api_call(*p, "GET", "/versions/" + std::to_string(vid) + "/paper").status, 409);
  // The run a version names cannot be deleted.
  EXPECT_EQ(api_call(*p, "DELETE", "/backtests/" + run).status, 409);

  // The task finds the version but has no day to trade, as the start date is still ahead of the
  // Saturday clock.
  json first = run_paper();
  EXPECT_GE(first["versions"].get<std::int64_t>(), 1);
  EXPECT_EQ(first["days"], 0);
  EXPECT_EQ(first["failed"], 0);

  // The strategy, run and version must survive this restart, since the ids obtained above are used
  // again below.
  start(kTuesdayEvening);
  json second = run_paper();
  // Just the 9th is processed, although bars are stored up to the 12th.
  EXPECT_EQ(second["days"], 1);
  EXPECT_EQ(second["failed"], 0);
  Answer state = api_call(*p, "GET", "/versions/" + std::to_string(vid) + "/paper");
  ASSERT_EQ(state.status, 200) << state.body.dump();
  EXPECT_EQ(state.body["data"]["dates"], json::array({"2024-07-09"}));
  EXPECT_EQ(state.body["data"]["deviation"]["days"], 1);
  EXPECT_EQ(state.body["data"]["deviation"]["alert"], false);
  Answer orders = api_call(*p, "GET", "/versions/" + std::to_string(vid) + "/orders?days=30");
  ASSERT_EQ(orders.status, 200);
  for (const auto& o : orders.body["data"]) {
    // Friday's signals are due on the first paper day, so by Tuesday evening each must have been
    // settled one way or another.
    if (o["signal_date"] == "2024-07-05") {
      EXPECT_NE(o["status"], "pending") << o.dump();
    }
  }
  EXPECT_EQ(run_paper()["days"], 0);  // nothing new the same evening
  Answer list = api_call(*p, "GET", "/versions?strategy_id=" + std::to_string(id));
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["strategy_name"], "模拟");

  // The performance page shows the version's paper curve beside the presets.
  const std::string perf_id = "v" + std::to_string(vid);
  Answer detail = api_call(*p, "GET", "/screener/performance/" + perf_id);
  ASSERT_EQ(detail.status, 200) << detail.body.dump();
  const json& d = detail.body["data"];
  EXPECT_EQ(d["kind"], "frozen_strategy");
  // The v1 in the name is the version number within the strategy, while perf_id is built from the
  // version's row id; the two need not agree.
  EXPECT_EQ(d["name"], "模拟 v1");
  // With a single paper day the curve is one point, and scaling to the first day makes it 1.0.
  EXPECT_EQ(d["equity"], json::array({json{{"date", "2024-07-09"}, {"value", 1.0}}}));
  EXPECT_EQ(d["benchmark"], d["equity"]);  // both scaled to their first day
  // Recent picks are the filled entries grouped by their signal day.
  json filled = json::object();
  for (const auto& o : orders.body["data"])
    if (o["side"] == "entry" && o["status"] == "filled")
      filled[o["signal_date"].get<std::string>()].push_back(o["symbol"]);
  ASSERT_FALSE(filled.empty()) << orders.body.dump();
  ASSERT_EQ(d["recent"].size(), filled.size()) << d["recent"].dump();
  for (const auto& r : d["recent"]) {
    EXPECT_EQ(r["symbols"], filled[r["date"].get<std::string>()]) << r.dump();
    // By Tuesday only one session has passed since Friday's signals, too few for a five-day
    // return.
    EXPECT_TRUE(r["ret_5d_pct"].is_null());
  }
  Answer summaries = api_call(*p, "GET", "/screener/performance");
  ASSERT_EQ(summaries.status, 200) << summaries.body.dump();
  // Stays null unless the list holds the version, which the assertion after the loop relies on.
  json summary;
  for (const auto& s : summaries.body["data"])
    if (s["id"] == perf_id) summary = s;
  ASSERT_FALSE(summary.is_null()) << summaries.body.dump();
  EXPECT_EQ(summary["kind"], "frozen_strategy");
  EXPECT_EQ(summary["name"], "模拟 v1");
  EXPECT_TRUE(summary["picks_today"].is_number_integer()) << summary.dump();
  EXPECT_TRUE(summary["updated_at"].is_string()) << summary.dump();
  // An id too long for any row id is unknown too, not a failed conversion.
  for (const char* id : {"v999", "v99999999999999999999"}) {
    Answer unknown = api_call(*p, "GET", std::string("/screener/performance/") + id);
    EXPECT_EQ(unknown.status, 404) << id;
    EXPECT_EQ(unknown.body["error"]["detail"]["resource"], "performance") << id;
  }
}

}  // namespace
}  // namespace qx
