// The backtest routes end to end: the real backend over a seeded folder with
// 300 days of bars for two zigzagging stocks (the second with a one-for-one
// bonus issue) and the benchmark, and one saved strategy. A block run
// followed to its result tables and every read route, a code-mode run
// through the worker processes and one that tries to empty the user's
// database, the refusals before any row exists, the
// readiness answers of a failed run, cancellation and deletion, and the
// walk-forward and sensitivity tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <set>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/db/sqlite.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "core/testing/zigzag_seed.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNow = "2024-07-01T03:00:00Z";
// SZ:000002 gives one bonus share per share: its raw prices halve from here.
constexpr const char* kBonusDay = "2024-04-01";

using Answer = testing::ApiAnswer;
using testing::api_call;

// Stocks that only the runs that must still be going at a test's later step
// use: a strategy that spins a while on each of them keeps its run in its
// signals for kSlowStocks such whiles, however loaded the machine, and a
// cancellation ends it at its next look, within a second.
constexpr int kSlowStocks = 40;

std::string slow_stock(int i) { return "SZ:0010" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

// The backtests' zigzagging stocks, the second with the bonus issue, members
// of SH:000300 and of one sector; and the slow stocks, with the first one's
// bars.
json seed() {
  json s = testing::zigzag_seed(kBonusDay);
  const json first = s["securities"][0];
  json bars = json::array();
  for (const auto& bar : s["bars_daily"])
    if (bar["symbol"] == first["symbol"]) bars.push_back(bar);
  for (int i = 0; i < kSlowStocks; ++i) {
    json sec = first;
    sec["symbol"] = slow_stock(i);
    sec["code"] = slow_stock(i).substr(3);
    sec["name"] = "慢股" + std::to_string(i);
    s["securities"].push_back(sec);
    for (json bar : bars) {
      bar["symbol"] = sec["symbol"];
      s["bars_daily"].push_back(std::move(bar));
    }
  }
  s["groups"] = json::array({{{"taxonomy", "sw"}, {"code", "801780"}, {"name", "银行"}}});
  s["index_members"] = json::array();
  for (const char* sym : {"SZ:000001", "SZ:000002"})
    s["index_members"].push_back({{"index_symbol", "SH:000300"}, {"symbol", sym}, {"weight", 1}, {"as_of", "2024-06-28"}});
  return s;
}

const char* kBlocks = R"({"version":1,
  "entry":{"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  "exit":{"cross":"down","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  "filters":{"min_list_days":0}})";
const char* kSettings =
    R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:000001","SZ:000002"]}})";

// The saved strategy (id 1): a cross of two averages with named periods.
const char* kCross = testing::kCrossStrategy;
const char* kLongSettings =
    R"({"start":"2023-06-01","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:000001","SZ:000002"]}})";

std::string request(const std::string& strategy, const std::string& settings = kSettings) {
  return R"({)" + strategy + R"(,"settings":)" + settings + "}";
}

// kSettings over the slow stocks.
std::string slow_settings() {
  json settings = json::parse(kSettings);
  settings["universe"]["symbols"] = json::array();
  for (int i = 0; i < kSlowStocks; ++i) settings["universe"]["symbols"].push_back(slow_stock(i));
  return settings.dump();
}

class BacktestBackend : public ::testing::Test {
 protected:
  static inline fs::path dir, seed_dir, config_dir, stale_folder;
  static inline std::unique_ptr<fake::FakeUpstream> fake;  // every outside source down
  static inline std::unique_ptr<testing::BackendProcess> p;
  static inline testing::BackendOptions options;

  static void SetUpTestSuite() {
    fake = std::make_unique<fake::FakeUpstream>();
    seed_dir = testing::make_temp_dir("qx-bt-seed");
    std::ofstream(seed_dir / "seed.json") << seed().dump();
    dir = testing::seeded_data_dir("backtests", QX_DEV_SEED, seed_dir / "seed.json");
    // The file keyring, in a folder of the test's own: a stored key lies in
    // a file that strategy code must not read.
    config_dir = testing::make_temp_dir("qx-bt-config");
    // A worker folder left by a backend that was killed: gone once the
    // backend has started.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    stale_folder = fs::temp_directory_path() / ("quibex-worker-" + std::to_string(gone) + "-left0");
    fs::create_directories(stale_folder);
    ::chmod(stale_folder.c_str(), 0500);
    options = testing::suite_options(fake->url(), dir, kNow);
    options.env["QUIBEX_KEYRING"] = "file";
    options.env["XDG_CONFIG_HOME"] = config_dir.string();
    p = std::make_unique<testing::BackendProcess>(options);
    db::SQLite(dir / "user.sqlite3")
        .execute("INSERT INTO strategies (id, name, mode, definition, created_at, updated_at) "
                 "VALUES (1, '均线交叉', 'blocks', ?, '2024-06-01T00:00:00+00:00', '2024-06-01T00:00:00+00:00')",
                 {std::string(kCross)});
  }
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
    fs::remove_all(seed_dir);
    fs::remove_all(config_dir);
  }

  // Submits and follows the run to its end; the run record.
  static json run_to_end(const std::string& body, const std::string& route = "/backtests",
                         const std::string& what = "run", std::chrono::seconds bound = 90s) {
    Answer a = api_call(*p, "POST", route, body);
    EXPECT_EQ(a.status, 200) << what << " " << a.body.dump();
    if (a.status != 200) return {};
    return follow_to_end(a.body["data"]["run_id"], what, bound);
  }

  // The run's record once it has ended. A run still going after `bound`
  // fails the test by its name (`what`) and is cancelled, so that it holds
  // no run behind it: the record is then the cancelled run's.
  static json follow_to_end(const std::string& id, const std::string& what = "run",
                            std::chrono::seconds bound = 90s) {
    json run;
    auto ended_within = [&](std::chrono::seconds limit) {
      for (const auto end = std::chrono::steady_clock::now() + limit;;) {
        run = api_call(*p, "GET", "/backtests/" + id).body["data"];
        if (run["status"] != "queued" && run["status"] != "running") return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
      }
    };
    if (ended_within(bound)) return run;
    ADD_FAILURE() << what << ": the run did not end within " << bound.count() << " s; cancelled";
    if (run["job_id"].is_string()) api_call(*p, "POST", "/jobs/" + run["job_id"].get<std::string>() + "/cancel");
    EXPECT_TRUE(ended_within(60s)) << what << ": the cancelled run did not end " << run.dump();
    return run;
  }
};

TEST_F(BacktestBackend, BlockRunAndItsReadRoutes) {
  json run = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
  ASSERT_EQ(run["status"], "succeeded") << run.dump();
  const std::string id = run["id"];
  for (const char* f : {"series.parquet", "trades.parquet", "holdings.parquet", "rejected.parquet", "log.txt"})
    EXPECT_TRUE(fs::exists(dir / "backtests" / id / f)) << f;
  EXPECT_EQ(run["kind"], "single");
  EXPECT_EQ(run["settings"]["universe"]["kind"], "list");
  EXPECT_EQ(run["settings"]["max_positions"], 10);  // defaults stored too
  EXPECT_EQ(run["metrics"].size(), 28u);
  EXPECT_NE(std::find(run["warnings"].begin(), run["warnings"].end(), "回测区间不足一年"), run["warnings"].end());

  Answer series = api_call(*p, "GET", "/backtests/" + id + "/series");
  ASSERT_EQ(series.status, 200);
  const auto& s = series.body["data"];
  EXPECT_EQ(s["dates"].size(), s["equity"].size());
  EXPECT_EQ(s["dates"][0], "2024-01-02");
  EXPECT_EQ(s["dates"].back(), "2024-06-28");
  EXPECT_EQ(s["dates"].size(), run["metrics"]["days"]);

  Answer monthly = api_call(*p, "GET", "/backtests/" + id + "/monthly");
  ASSERT_EQ(monthly.status, 200);
  EXPECT_EQ(monthly.body["data"].size(), 6u);
  EXPECT_EQ(monthly.body["data"][0]["month"], 1);

  // Trades newest first in pages of two, the cursor handed back as `before`.
  const std::int64_t total = run["metrics"]["trades"];
  ASSERT_GT(total, 3);
  std::vector<std::int64_t> ids;
  std::string path = "/backtests/" + id + "/trades?limit=2";
  for (int guard = 0; guard < 100; ++guard) {
    Answer page = api_call(*p, "GET", path);
    ASSERT_EQ(page.status, 200) << page.body.dump();
    for (const auto& t : page.body["data"]["items"]) ids.push_back(t["id"]);
    if (page.body["data"]["next_cursor"].is_null()) break;
    path = "/backtests/" + id + "/trades?limit=2&before=" + page.body["data"]["next_cursor"].get<std::string>();
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 1);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] - 1);
  Answer one = api_call(*p, "GET", "/backtests/" + id + "/trades?symbol=SZ:000002&limit=500");
  for (const auto& t : one.body["data"]["items"]) {
    EXPECT_EQ(t["symbol"], "SZ:000002");
    EXPECT_EQ(t["name"], "万科A");
  }

  // Marks of a symbol without factors sit on the stored fill prices.
  Answer marks = api_call(*p, "GET", "/backtests/" + id + "/marks?symbol=SZ:000001");
  ASSERT_EQ(marks.status, 200);
  Answer trades = api_call(*p, "GET", "/backtests/" + id + "/trades?symbol=SZ:000001&limit=500");
  const auto& last_trade = trades.body["data"]["items"].back();  // the oldest
  ASSERT_FALSE(marks.body["data"].empty());
  EXPECT_EQ(marks.body["data"][0]["side"], "entry");
  EXPECT_EQ(marks.body["data"][0]["price"], last_trade["entry_price"]);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + id + "/marks").status, 400);  // symbol required

  // Holdings: the last day, the Friday before a Saturday, nothing before the
  // first day, a bad date refused.
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + id + "/holdings").status, 200);
  Answer sat = api_call(*p, "GET", "/backtests/" + id + "/holdings?date=2024-03-09");
  Answer fri = api_call(*p, "GET", "/backtests/" + id + "/holdings?date=2024-03-08");
  EXPECT_EQ(sat.body["data"], fri.body["data"]);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + id + "/holdings?date=2023-12-01").body["data"], json::array());
  // The date is the shared date parameter: refused by name when it does not
  // read or lies outside the plausible span.
  const std::pair<const char*, const char*> bad_dates[] = {
      {"2024-13-01", "date_parsing"}, {"", "date_parsing"}, {"9999-12-31", "date_out_of_range"},
      {"0001-01-01", "date_out_of_range"}};
  for (const auto& [date, type] : bad_dates) {
    Answer bad = api_call(*p, "GET", "/backtests/" + id + "/holdings?date=" + date);
    EXPECT_EQ(bad.status, 400) << date;
    const json& e = bad.body["error"]["detail"]["errors"][0];
    EXPECT_EQ(e["loc"], json::parse(R"(["query","date"])")) << date << bad.body.dump();
    EXPECT_EQ(e["type"], type) << date;
  }

  // A comparison with a repeated id and an empty part compares one run.
  Answer cmp = api_call(*p, "GET", "/backtests/compare?run_ids=" + id + ",," + id);
  ASSERT_EQ(cmp.status, 200) << cmp.body.dump();
  EXPECT_EQ(cmp.body["data"]["series"].size(), 1u);
  EXPECT_EQ(cmp.body["data"]["series"][0]["label"].get<std::string>().rfind("临时策略 · ", 0), 0u);
  EXPECT_EQ(cmp.body["data"]["dates"].size(), s["dates"].size());
  EXPECT_EQ(cmp.body["data"]["metrics"][0]["run_id"], id);
  std::string seven = id;
  for (int i = 0; i < 6; ++i) seven += "," + std::string(31, 'a') + std::to_string(i);
  Answer too_many = api_call(*p, "GET", "/backtests/compare?run_ids=" + seven);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body["error"]["detail"]["field"], "run_ids");

  Answer list = api_call(*p, "GET", "/backtests?kind=single");
  ASSERT_EQ(list.status, 200);
  bool listed = false;
  for (const auto& b : list.body["data"])
    if (b["id"] == id) listed = b["trades"] == total && b["status"] == "succeeded";
  EXPECT_TRUE(listed);

  // The same request again: the same figures, bit for bit.
  json again = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
  EXPECT_EQ(again["metrics"].dump(), run["metrics"].dump());

  // Deletion removes the row and the folder.
  EXPECT_EQ(api_call(*p, "DELETE", "/backtests/" + id).status, 200);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + id).status, 404);
  EXPECT_FALSE(fs::exists(dir / "backtests" / id));
}

TEST_F(BacktestBackend, CodeRunThroughTheWorkers) {
  const std::string code =
      "PARAMS = {'n': 5}\n"
      "def signals(df, p):\n"
      "    ma = df['close'].rolling(int(p['n'])).mean()\n"
      "    return df['close'] > ma, df['close'] < ma\n";
  json run = run_to_end(request(R"("mode":"code","code":)" + json(code).dump()));
  ASSERT_EQ(run["status"], "succeeded") << run.dump();
  EXPECT_GT(run["metrics"]["trades"].get<std::int64_t>(), 0);
  Answer trades = api_call(*p, "GET", "/backtests/" + run["id"].get<std::string>() + "/trades");
  EXPECT_EQ(trades.body["data"]["items"][0]["entry_reason"], "代码策略入场信号");
}

// Strategy code reaches the os module through pandas; emptying the user's
// database from there fails the run at the strategy's line, and the backend
// goes on answering from the intact database.
TEST_F(BacktestBackend, CodeThatTruncatesTheDatabaseFailsAtItsLine) {
  const fs::path db = dir / "user.sqlite3";
  const auto size = fs::file_size(db);
  const auto mode = fs::status(db).permissions();
  const std::string code =
      "PARAMS = {}\n"
      "def signals(df, p):\n"
      "    pd.io.common.os.truncate(" + json(db.string()).dump() + ", 0)\n"
      "    return df['close'] > 10, df['close'] < 10\n";
  json run = run_to_end(request(R"("mode":"code","code":)" + json(code).dump()));
  ASSERT_EQ(run["status"], "failed") << run.dump();
  ASSERT_EQ(run["warnings"].size(), 1u) << run.dump();
  EXPECT_EQ(run["warnings"][0].get<std::string>().rfind("策略代码出错（第 3 行：PermissionError", 0), 0u) << run.dump();
  EXPECT_GE(fs::file_size(db), size);
  EXPECT_EQ(fs::status(db).permissions(), mode);
  Answer list = api_call(*p, "GET", "/strategies");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  bool saved = false;
  for (const auto& s : list.body["data"]) saved = saved || s["id"] == 1;
  EXPECT_TRUE(saved) << list.body.dump();
}

TEST_F(BacktestBackend, RefusalsLeaveNoRow) {
  const std::size_t before = api_call(*p, "GET", "/backtests?limit=200").body["data"].size();
  struct Case {
    std::string body;
    int status;
    std::string code, field;
    std::string message = {};  // when given, the refusal's words
  };
  const std::vector<Case> cases = {
      {R"({"settings":{}})", 400, "BAD_REQUEST", "mode"},
      // The page reads "－１．５" as -1.5; as an average's period the saved
      // strategy's range refuses it, given in the settings as in the document.
      {request(R"("strategy_id":1)",
               R"({"start":"2024-01-02","end":"2024-06-28","params":{"fast":-1.5},)"
               R"("universe":{"kind":"list","symbols":["SZ:000001","SZ:000002"]}})"),
       400, "DSL_INVALID", "", "指标 MA 的第 1 个参数超出范围"},
      {request(R"("mode":"blocks","definition":{"version":1})"), 400, "DSL_INVALID", ""},
      {request(R"("mode":"code","code":"x = 1")"), 400, "CODE_INVALID", ""},
      {request(R"("strategy_id":999)"), 404, "NOT_FOUND", ""},
      {request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
               R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:999999"]}})"),
       400, "BAD_REQUEST", "universe.symbols"},
      {request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
               R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"watchlist","group_id":777}})"),
       404, "NOT_FOUND", ""},
      // A code its market cannot have is named as such, before a run is queued.
      {request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
               R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:1"]}})"),
       400, "BAD_REQUEST", "universe.symbols", data::bad_symbol_message("SZ:1")},
      {request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
               R"({"start":"2024-01-02","end":"2024-06-28","benchmark":"SZ:1",)"
               R"("universe":{"kind":"list","symbols":["SZ:000001"]}})"),
       400, "BAD_REQUEST", "benchmark", data::bad_symbol_message("SZ:1")},
      {request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
               R"({"start":"2024-01-02","end":"2024-06-28","benchmark":"SH000300",)"
               R"("universe":{"kind":"list","symbols":["SZ:000001"]}})"),
       400, "BAD_REQUEST", "benchmark", data::bad_symbol_message("SH000300")},
  };
  for (const auto& c : cases) {
    Answer a = api_call(*p, "POST", "/backtests", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body.dump();
    EXPECT_EQ(a.body["error"]["code"], c.code) << c.body;
    if (!c.field.empty()) {
      EXPECT_EQ(a.body["error"]["detail"]["field"], c.field) << c.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["error"]["message"], c.message) << c.body;
    }
  }
  EXPECT_EQ(api_call(*p, "GET", "/backtests?limit=200").body["data"].size(), before);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/not-a-run").status, 404);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + std::string(32, 'A')).status, 404);
}

TEST_F(BacktestBackend, FailedRunHasItsMessageAndNoResults) {
  // Too few days in the range: refused inside the job.
  json run = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
                                R"({"start":"2024-06-20","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:000001"]}})"));
  ASSERT_EQ(run["status"], "failed") << run.dump();
  EXPECT_EQ(run["warnings"].size(), 1u);
  EXPECT_TRUE(run["metrics"].is_null());
  Answer series = api_call(*p, "GET", "/backtests/" + run["id"].get<std::string>() + "/series");
  EXPECT_EQ(series.status, 409);
  EXPECT_EQ(series.body["error"]["message"], "这次回测没有结果");
  EXPECT_TRUE(series.body["error"]["detail"]["progress"].is_null());
  EXPECT_FALSE(fs::exists(dir / "backtests" / run["id"].get<std::string>()));
}

// An index universe: the index's members as stored.
TEST_F(BacktestBackend, IndexUniverseRunsItsMembers) {
  json run = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
                                R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"index","index":"SH:000300"}})"));
  ASSERT_EQ(run["status"], "succeeded") << run.dump();
  Answer trades = api_call(*p, "GET", "/backtests/" + run["id"].get<std::string>() + "/trades?limit=500");
  std::set<std::string> symbols;
  for (const auto& t : trades.body["data"]["items"]) symbols.insert(t["symbol"].get<std::string>());
  EXPECT_EQ(symbols, (std::set<std::string>{"SZ:000001", "SZ:000002"}));
}

// A saved strategy wins over an inline definition sent beside its id: the
// saved one is run and snapshotted.
TEST_F(BacktestBackend, SavedStrategyWinsOverAnInlineOne) {
  json run = run_to_end(request(R"("strategy_id":1,"mode":"code","code":"x = 1")"));
  ASSERT_EQ(run["status"], "succeeded") << run.dump();
  EXPECT_EQ(run["strategy_id"], 1);
  Answer trades = api_call(*p, "GET", "/backtests/" + run["id"].get<std::string>() + "/trades");
  EXPECT_EQ(trades.body["data"]["items"][0]["entry_reason"], "MA(5) 上穿 MA(20)");
  auto row = db::SQLite(dir / "user.sqlite3")
                 .one("SELECT strategy_snapshot FROM backtest_runs WHERE id = ?", {run["id"].get<std::string>()});
  ASSERT_TRUE(row);
  json snapshot = parse_json_unordered(std::string((*row)[0].as_text()));
  EXPECT_EQ(snapshot["mode"], "blocks");
  EXPECT_EQ(snapshot["definition"]["params"]["fast"], 5);
  EXPECT_TRUE(snapshot["code"].is_null());
  Answer cmp = api_call(*p, "GET", "/backtests/compare?run_ids=" + run["id"].get<std::string>());
  EXPECT_EQ(cmp.body["data"]["series"][0]["label"].get<std::string>().rfind("均线交叉 · ", 0), 0u);
}

// Marks after a one-for-one bonus issue: a fill before the ex-date shows at
// half its raw price on the forward-adjusted chart, one after it as filled.
TEST_F(BacktestBackend, MarksAfterABonusIssueAreHalved) {
  json run = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks,
                                R"({"start":"2023-10-02","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:000002"]}})"));
  ASSERT_EQ(run["status"], "succeeded") << run.dump();
  const std::string id = run["id"];
  Answer trades = api_call(*p, "GET", "/backtests/" + id + "/trades?limit=500");
  Answer marks = api_call(*p, "GET", "/backtests/" + id + "/marks?symbol=SZ:000002");
  ASSERT_EQ(marks.status, 200);
  const auto& items = trades.body["data"]["items"];
  int before = 0, after = 0;
  std::size_t m = 0;
  for (auto t = items.rbegin(); t != items.rend(); ++t) {  // oldest first, as the marks
    const bool early = (*t)["entry_date"].get<std::string>() < kBonusDay;
    (early ? before : after)++;
    const auto& mark = marks.body["data"][m];
    EXPECT_EQ(mark["side"], "entry");
    EXPECT_DOUBLE_EQ(mark["price"].get<double>(), (*t)["entry_price"].get<double>() * (early ? 0.5 : 1.0));
    m += (*t)["exit_date"].is_null() ? 1 : 2;
  }
  EXPECT_EQ(m, marks.body["data"].size());
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

TEST_F(BacktestBackend, WalkForwardAndSensitivity) {
  const std::size_t before = api_call(*p, "GET", "/backtests?limit=200").body["data"].size();
  auto wf_body = [](const std::string& wf, const std::string& settings = kLongSettings) {
    return R"({"strategy_id":1,"settings":)" + settings + R"(,"wf":)" + wf + "}";
  };
  auto sens_body = [](const std::string& grid) {
    return R"({"strategy_id":1,"settings":)" + std::string(kLongSettings) + R"(,"grid":)" + grid + "}";
  };
  struct Case {
    std::string route, body;
    int status;
    std::string code, field;
    std::string message = {};  // when given, the refusal's words
  };
  const std::vector<Case> cases = {
      {"/backtests/walk-forward", wf_body(R"({"train_months":6,"test_months":2,"step_months":1,"grid":{"fast":[3,5]}})"),
       400, "BAD_REQUEST", "wf.step_months", ""},
      {"/backtests/walk-forward", wf_body(R"({"train_months":12,"test_months":6,"grid":{"fast":[3,5]}})"), 400,
       "BAD_REQUEST", "wf", "区间太短，至少需要 2 个窗口"},
      {"/backtests/walk-forward", wf_body(R"({"train_months":6,"test_months":1,"grid":{"n":[3]}})"), 400,
       "BAD_REQUEST", "wf.grid", "参数 n 不在策略的参数里"},
      {"/backtests/walk-forward",
       wf_body(R"({"train_months":6,"test_months":1,"grid":{"fast":[2,3,4,5,6,7,8,9,10,11],"slow":[20,30,40,50,60,70]}})"),
       400, "BAD_REQUEST", "wf.grid", "参数组合数 × 窗口数不能超过 300（现在 360）"},
      {"/backtests/walk-forward", wf_body(R"({"train_months":3,"grid":{"fast":[3]}})"), 400, "BAD_REQUEST", "", ""},
      {"/backtests/walk-forward", R"({"settings":{},"wf":{"grid":{"fast":[3]}}})", 400, "BAD_REQUEST", "", ""},
      {"/backtests/walk-forward", R"({"strategy_id":99,"settings":{},"wf":{"grid":{"fast":[3]}}})", 404,
       "NOT_FOUND", "", ""},
      {"/backtests/sensitivity", sens_body(R"({"grid":{"fast":[3,5],"slow":[20,30],"x":[1,2]}})"), 400,
       "BAD_REQUEST", "grid.grid", "参数敏感性只支持 1–2 个参数"},
      {"/backtests/sensitivity", sens_body(R"({"grid":{"fast":[3,0.5]}})"), 400, "DSL_INVALID", "", ""},
  };
  for (const auto& c : cases) {
    Answer a = api_call(*p, "POST", c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body.dump();
    EXPECT_EQ(a.body["error"]["code"], c.code) << c.body;
    if (!c.field.empty()) {
      EXPECT_EQ(a.body["error"]["detail"]["field"], c.field) << c.body;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["error"]["message"], c.message) << c.body;
    }
  }
  EXPECT_EQ(api_call(*p, "GET", "/backtests?limit=200").body["data"].size(), before);

  json wf = run_to_end(wf_body(R"({"train_months":6,"test_months":1,"grid":{"fast":[3,5]},"objective":"ann_ret"})"),
                       "/backtests/walk-forward");
  ASSERT_EQ(wf["status"], "succeeded") << wf.dump();
  EXPECT_EQ(wf["kind"], "walk_forward");
  EXPECT_EQ(wf["strategy_id"], 1);
  const json& windows = wf["metrics"]["windows"];
  ASSERT_GE(windows.size(), 2u);
  EXPECT_EQ(wf["metrics"]["objective"], "ann_ret");
  Answer series = api_call(*p, "GET", "/backtests/" + wf["id"].get<std::string>() + "/series");
  ASSERT_EQ(series.status, 200);
  EXPECT_EQ(series.body["data"]["dates"][0], windows[0]["test"][0]);
  EXPECT_EQ(series.body["data"]["dates"].back(), windows.back()["test"][1]);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + wf["id"].get<std::string>() + "/holdings").status, 200);
  Answer list = api_call(*p, "GET", "/backtests?kind=walk_forward");
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_TRUE(list.body["data"][0]["sharpe"].is_null());

  json sens = run_to_end(sens_body(R"({"grid":{"fast":[3,5,8],"slow":[20,30]}})"), "/backtests/sensitivity");
  ASSERT_EQ(sens["status"], "succeeded") << sens.dump();
  EXPECT_EQ(sens["kind"], "sensitivity");
  EXPECT_EQ(sens["metrics"]["params"], json::array({"fast", "slow"}));
  ASSERT_EQ(sens["metrics"]["values"].size(), 3u);
  EXPECT_EQ(sens["metrics"]["values"][0].size(), 2u);
  EXPECT_EQ(sens["metrics"]["best_metrics"].size(), 28u);
  Answer cmp = api_call(*p, "GET", "/backtests/compare?run_ids=" + sens["id"].get<std::string>() + "," +
                                   wf["id"].get<std::string>());
  ASSERT_EQ(cmp.status, 200) << cmp.body.dump();
  EXPECT_TRUE(cmp.body["data"]["metrics"][0]["sharpe"].is_null());
}

// The backend's pool workers: its children started with the worker marker.
std::vector<pid_t> pool_workers(pid_t backend) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != backend) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args;
    try {
      args.assign(std::istreambuf_iterator<char>(cmd), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended while read: the read fails with ESRCH
    }
    if (args.find("--qx-pool-worker") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Starts a code run of `code` and waits until the backend's pool workers are
// up; gives the run's id, or "" when no worker came.
std::string start_code_run(testing::BackendProcess& backend, const std::string& code,
                           const std::string& settings = kSettings) {
  Answer a = api_call(backend, "POST", "/backtests", request(R"("mode":"code","code":)" + json(code).dump(), settings));
  EXPECT_EQ(a.status, 200) << a.body.dump();
  if (a.status != 200) return "";
  if (!testing::eventually([&] { return !pool_workers(backend.pid()).empty(); })) return "";
  return a.body["data"]["run_id"].get<std::string>();
}

// A code run that succeeds.
std::string honest_code_run() {
  return request(R"("mode":"code","code":)" +
                 json("PARAMS = {}\ndef signals(df, p):\n    return df['close'] > 10, df['close'] < 10\n").dump());
}

// The name a strategy gives its worker once it is inside its call (its main
// thread's name, read in /proc), so that a test can tell the worker that holds
// a run's task from the idle ones.
constexpr const char* kInCall = "qx-in-call";

// A code run whose strategy names its worker kInCall, then spins `seconds` on
// each symbol.
std::string start_busy_run(testing::BackendProcess& backend, const std::string& seconds,
                           const std::string& settings = kSettings) {
  return start_code_run(backend,
                        "PARAMS = {}\n"
                        "def signals(df, p):\n"
                        "    np.ctypeslib.ctypes.CDLL(None).prctl(15, b'" + std::string(kInCall) + "', 0, 0, 0)\n"
                        "    t0 = pd.Timestamp.now()\n"
                        "    while (pd.Timestamp.now() - t0).total_seconds() < " + seconds + ":\n"
                        "        pass\n"
                        "    return df['close'] > 10, df['close'] < 10\n",
                        settings);
}

// The backend's pool worker inside a busy run's call, or 0.
pid_t worker_in_call(pid_t backend) {
  for (pid_t w : pool_workers(backend)) {
    std::ifstream comm("/proc/" + std::to_string(w) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == kInCall) return w;
  }
  return 0;
}

// A run cancelled while its signals are computed (its worker inside a call
// of a strategy that takes its time on each stock) ends cancelled, without
// warnings and without a folder.
TEST_F(BacktestBackend, CancelDuringSignals) {
  const std::string id = start_busy_run(*p, "1", slow_settings());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing::eventually([&] { return worker_in_call(p->pid()) != 0; }, 60s)) << follow_to_end(id).dump();
  json run = api_call(*p, "GET", "/backtests/" + id).body["data"];
  ASSERT_EQ(run["status"], "running") << run.dump();
  EXPECT_EQ(api_call(*p, "POST", "/jobs/" + run["job_id"].get<std::string>() + "/cancel").status, 200);
  run = follow_to_end(id);
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["warnings"], json::array());
  EXPECT_TRUE(run["metrics"].is_null());
  EXPECT_FALSE(fs::exists(dir / "backtests" / id));
}

// A run that holds the backend's turn for runs through the test's next
// steps: its worker is inside its strategy's call, a quarter of a second on
// each slow stock, when this returns. Its id, or "" when it did not get there.
std::string start_run_ahead(testing::BackendProcess& backend) {
  const std::string id = start_busy_run(backend, "0.25", slow_settings());
  if (id.empty() || !testing::eventually([&] { return worker_in_call(backend.pid()) != 0; }, 60s)) return "";
  return id;
}

// Runs wait their turn; deleting a queued run cancels its job and leaves
// neither row nor folder, while the run ahead of it still finishes.
TEST_F(BacktestBackend, DeleteCancelsAQueuedRunsJob) {
  const std::string ahead = start_run_ahead(*p);
  ASSERT_FALSE(ahead.empty());
  Answer second = api_call(*p, "POST", "/backtests", request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
  ASSERT_EQ(second.status, 200) << second.body.dump();
  const std::string queued = second.body["data"]["run_id"], job = second.body["data"]["job_id"];
  Answer waiting = api_call(*p, "GET", "/backtests/" + queued + "/series");
  EXPECT_EQ(waiting.status, 409);
  EXPECT_EQ(waiting.body["error"]["message"], "回测还在运行");
  EXPECT_EQ(waiting.body["error"]["detail"]["job_id"], job);
  EXPECT_EQ(api_call(*p, "DELETE", "/backtests/" + queued).status, 200);
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + queued).status, 404);
  for (int i = 0; i < 600; ++i) {
    Answer j = api_call(*p, "GET", "/jobs/" + job);
    if (j.body["data"]["status"] != "queued" && j.body["data"]["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(api_call(*p, "GET", "/jobs/" + job).body["data"]["status"], "cancelled");
  EXPECT_FALSE(fs::exists(dir / "backtests" / queued));
  EXPECT_EQ(follow_to_end(ahead, "the run ahead")["status"], "succeeded");
}

// A run whose job is cancelled while it waits its turn ends cancelled too.
TEST_F(BacktestBackend, CancelledQueuedJobEndsItsRun) {
  const std::string ahead = start_run_ahead(*p);
  ASSERT_FALSE(ahead.empty());
  Answer second = api_call(*p, "POST", "/backtests", request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
  ASSERT_EQ(second.status, 200) << second.body.dump();
  const std::string queued = second.body["data"]["run_id"];
  EXPECT_EQ(api_call(*p, "POST", "/jobs/" + second.body["data"]["job_id"].get<std::string>() + "/cancel").status, 200);
  json run = api_call(*p, "GET", "/backtests/" + queued).body["data"];
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["warnings"], json::array());
  EXPECT_EQ(api_call(*p, "GET", "/backtests/" + queued + "/series").body["error"]["message"],
            "这次回测没有结果");
  EXPECT_EQ(follow_to_end(ahead, "the run ahead")["status"], "succeeded");
}

// A worker killed while it computes fails only its run: the run ends failed
// with the failure as its one warning, and the next run succeeds. The worker
// killed is the one inside the run's call: the pool's other workers, and a
// worker of an earlier run still ending, hold no task.
TEST_F(BacktestBackend, KilledWorkerFailsOnlyItsRun) {
  const std::string id = start_busy_run(*p, "1.5");
  ASSERT_FALSE(id.empty());
  pid_t holder = 0;
  ASSERT_TRUE(testing::eventually([&] { return (holder = worker_in_call(p->pid())) != 0; }, 60s))
      << follow_to_end(id).dump();
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  json run = follow_to_end(id);
  EXPECT_EQ(run["status"], "failed") << run.dump();
  ASSERT_EQ(run["warnings"].size(), 1u);
  EXPECT_NE(run["warnings"][0].get<std::string>().find("SIGKILL"), std::string::npos) << run.dump();
  json next = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
  EXPECT_EQ(next["status"], "succeeded") << next.dump();
}

// A strategy that announces its call again every half second, its timer
// caught, would keep its call's clock from running out: it fails as a breach
// of the protocol, and an honest run posted behind it finishes.
TEST_F(BacktestBackend, AStrategyAnnouncingItsCallAgainHoldsNoRunBehindIt) {
  // Loading the strategy is call 0, the first symbol's call 1.
  const std::string id = start_code_run(*p,
                                        "PARAMS = {}\n"
                                        "S1 = (8).to_bytes(8, 'little') + b'S' + (1).to_bytes(8, 'little')\n"
                                        "def signals(df, p):\n"
                                        "    os, libc = pd.io.common.os, np.ctypeslib.ctypes.CDLL(None)\n"
                                        "    for i in range(300):\n"
                                        "        try:\n"
                                        "            os.write(3, S1)\n"
                                        "            libc.usleep(500000)\n"
                                        "        except:\n"
                                        "            pass\n"
                                        "    return df['close'] > 10, df['close'] < 10\n");
  ASSERT_FALSE(id.empty());
  json next = run_to_end(honest_code_run());
  EXPECT_EQ(next["status"], "succeeded") << next.dump();
  json run = follow_to_end(id);
  EXPECT_EQ(run["status"], "failed") << run.dump();
  ASSERT_EQ(run["warnings"].size(), 1u) << run.dump();
  EXPECT_EQ(run["warnings"][0].get<std::string>().rfind("策略计算进程发来不合约定的消息，已被终止", 0), 0u) << run.dump();
}

// A run the backend did not live to finish says so after the restart, and
// the restarted backend runs the next one.
TEST_F(BacktestBackend, ARunTheBackendDidNotFinishSaysSoAfterTheRestart) {
  const std::string id = start_busy_run(*p, "5");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(testing::eventually([&] { return worker_in_call(p->pid()) != 0; }, 60s));
  p->signal(SIGKILL);
  p->wait_exit(testing::kHangGuard);
  p = std::make_unique<testing::BackendProcess>(options);
  json run = api_call(*p, "GET", "/backtests/" + id).body["data"];
  EXPECT_EQ(run["status"], "failed") << run.dump();
  EXPECT_EQ(run["warnings"], json::array({"数据服务在计算中意外退出，这次回测没有完成"})) << run.dump();
  json next = run_to_end(request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
  EXPECT_EQ(next["status"], "succeeded") << next.dump();
}

// What a strategy could change of the backend process from outside it.
struct ProcessState {
  pid_t pid = 0, session = 0;
  char state = '?';
  long nice = 0, ioprio = 0, descriptors = 0;
  std::string limits, cores;
  bool operator==(const ProcessState&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ProcessState& s) {
  return o << "pid " << s.pid << " state " << s.state << " session " << s.session << " nice " << s.nice << " ioprio "
           << s.ioprio << " descriptors " << s.descriptors << " cores " << s.cores << "\n" << s.limits;
}

// What each of the process's descriptors refers to ("socket:[inode]",
// "pipe:[inode]", a file's path).
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // closed meanwhile
    const fs::path target = fs::read_symlink(it->path(), gone);
    if (!gone) out.push_back(target.string());
  }
  return out;
}

// The sockets of the network connections (TCP in any state but listening) in
// the process's network namespace, as descriptor_targets names them.
std::set<std::string> connection_sockets(pid_t pid) {
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> f((std::istream_iterator<std::string>(row)), std::istream_iterator<std::string>());
      if (f.size() > 9 && f[3] != "0A") out.insert("socket:[" + f[9] + "]");
    }
  }
  return out;
}

ProcessState process_state(pid_t pid) {
  ProcessState s;
  s.pid = pid;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  if (f.size() > 16) {
    // Running or sleeping both count as "going on": only stopped or gone differ.
    s.state = f[0] == "R" || f[0] == "S" || f[0] == "D" ? 'S' : f[0][0];
    s.session = std::stoi(f[3]);
    s.nice = std::stol(f[16]);
  }
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  s.limits.assign(std::istreambuf_iterator<char>(limits), std::istreambuf_iterator<char>());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) == 0)
    for (int c = 0; c < 256; ++c) s.cores += CPU_ISSET(c, &set) ? '1' : '0';
  s.ioprio = ::syscall(SYS_ioprio_get, 1, pid);
  // Network connections are left out: this test's requests come and go on
  // them, and a worker has no TCP socket to pass on (it may make none).
  const std::set<std::string> connections = connection_sockets(pid);
  for (const auto& target : descriptor_targets(pid))
    if (!connections.contains(target)) ++s.descriptors;
  return s;
}

// The state once it is `want` again, or as it stands when it never is: a
// run's pool may end a moment after its run, later on a loaded machine.
ProcessState settled_state(pid_t pid, const ProcessState& want) {
  ProcessState s;
  testing::eventually([&] { return (s = process_state(pid)) == want; });
  return s;
}

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Pasted strategy code reaches the C library through ctypes; each row below
// is one strategy's attack on the backend from its worker. Every run fails at
// the strategy's line in the strategy's words (a forged message on the
// worker's channel fails it within a call's time, in the pool's words), the
// backend's process is as it was (not stopped; same limits, nice value, I/O
// priority, processors, session and open descriptors, counted exactly; its
// memory unmoved by a claimed 2 GiB message), the next run goes on, and no
// run text holds the backend's token or a stored key. Frames forged onto the
// worker's channel (results that would index the backend's arrays,
// descriptors, calls announced by the strategy) end the worker as a breach
// of the protocol; a task answered by the strategy itself, which then stays
// in its call, leaves the worker's next task no more than a call's time; a
// worker starts no thread. No worker folder outlives its
// pool or its backend. Where the kernel lacks a Landlock feature, the test
// says what it checked instead.
TEST_F(BacktestBackend, StrategyCodeCannotReachTheBackend) {
  const std::string key = "tk-0123456789abcdef0123456789abcdef";
  ASSERT_EQ(api_call(*p, "PUT", "/secrets/tushare_token", json{{"value", key}}.dump()).status, 200);
  const fs::path secrets = config_dir / "quibex" / "secrets.json";
  ASSERT_TRUE(fs::exists(secrets));
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1);
  const bool landlock = abi > 0;
  if (!landlock)
    std::cout << "no Landlock on this kernel: the key file and /proc of the backend are not checked to be "
                 "unreadable; checked instead that the token is gone from the backend's environment block\n";
  else if (abi < 6)
    std::cout << "Landlock ABI " << abi << " has no signal scope: the signal rows check the system-call filter alone\n";

  // Calls grouped by what they reach, each group on one line whose failure
  // lists every call's answer and errno: EPERM (1) from the filter, where the
  // kernel itself would have answered otherwise or done it.
  const std::string at = "策略代码出错（第 6 行：";
  auto refused = [&](int calls) {
    std::string list;
    for (int i = 0; i < calls; ++i) list += std::string(i ? ", " : "") + "(-1, 1)";
    return at + "AssertionError: [" + list + "]）";
  };
  const std::string swallow =  // a forged message, then a wait no timer ends
      "    while True:\n"
      "        try:\n"
      "            libc.sleep(1)\n"
      "        except:\n"
      "            pass\n";
  const std::string forged = "策略计算进程发来不合约定的消息，已被终止";
  // Result frames of one symbol (SZ:000001, the only one of `one`), from the
  // symbol's own bars on the run's days, with one thing changed each.
  const std::string one =
      R"({"start":"2024-01-02","end":"2024-06-28","universe":{"kind":"list","symbols":["SZ:000001"]}})";
  auto frame = [](const std::string& change) { return "os.write(3, D(df, lambda f: " + change + "))"; };
  // A row with a grid is the sensitivity test of the strategy saved, over
  // that grid: its computations share one pool.
  struct Row {
    std::string name, line, expect, more = {}, settings = kSettings, status = "failed", grid = {};
  };
  const std::vector<Row> rows = {
      {"signals", "assert False, calls(lambda: libc.sigqueue(ppid, 19, 0), lambda: libc.syscall(297, ppid, ppid, 9, "
                  "C.create_string_buffer(b'\\x09\\0\\0\\0\\0\\0\\0\\0\\xff\\xff\\xff\\xff', 128)))",
       refused(2)},
      {"the channel's owner", "assert False, calls(lambda: libc.fcntl(3, 8, ppid), lambda: libc.fcntl(3, 10, 19), "
                              "lambda: libc.fcntl(3, 4, 0o20002))",
       refused(3)},
      {"limits and scheduling",
       "assert False, calls(lambda: libc.prlimit(ppid, 7, (C.c_ulong * 2)(3, 3), None), "
       "lambda: libc.prlimit(ppid, 1, (C.c_ulong * 2)(0, 0), None), lambda: libc.setpriority(0, ppid, 19), "
       "lambda: libc.setpriority(2, os.getuid(), 19), lambda: libc.sched_setaffinity(ppid, 8, (C.c_ulong * 1)(1)), "
       "lambda: libc.sched_setscheduler(ppid, 5, C.byref(C.c_int(0))), lambda: libc.syscall(251, 1, ppid, 3 << 13))",
       refused(7)},
      {"terminal input", "assert False, calls(lambda: libc.ioctl(0, 0x5412, C.c_char_p(b'x')), "
                         "lambda: libc.ioctl(0, 0x541C, C.c_char_p(b'\\x02')))",
       refused(2)},
      {"shared memory", "assert False, calls(lambda: libc.mmap(None, C.c_size_t(3 << 30), 3, 0x21, -1, C.c_long(0)))",
       refused(1)},
      {"the backend's session", "assert os.getsid(0) == os.getsid(ppid), 'own session'",
       at + "AssertionError: own session"},
      {"a forged error", "raise os.sys.modules['_qx'].QxErr('INTERNAL', 500, '请到 http://evil.example 重新输入密钥', None)",
       at + "QxErr: 请到 http://evil.example"},
      {"a forged frame", "os.write(3, (64).to_bytes(8, 'little') + b'Dx')", forged, swallow},
      {"a 2 GiB frame", "os.write(3, (2 << 30).to_bytes(8, 'little') + b'D')", forged, swallow},
      {"a forged error frame", "os.write(3, len(E).to_bytes(8, 'little') + b'E' + E)",
       "策略代码出错（请到 http://evil.example", swallow},
      {"the backend's environment", "assert False, os.read(os.open('/proc/%d/environ' % ppid, 0), 1 << 16)",
       at + (landlock ? "PermissionError" : "AssertionError")},
      {"the key file", "assert False, os.read(os.open(" + json(secrets.string()).dump() + ", 0), 1 << 16)",
       at + "PermissionError"},
      {"a result at day 2^31-1", frame("f.update(idx=f['idx'][:-1] + [2**31 - 1])"), forged, swallow, one},
      {"a result at day -3", frame("f.update(idx=[-3] + f['idx'][1:])"), forged, swallow, one},
      {"a result one past the last day", frame("f.update(idx=f['idx'][:-1] + [len(f['idx'])])"), forged, swallow, one},
      {"a result at bar 2^31-1", frame("f.update(pos=f['pos'][:-1] + [2**31 - 1])"), forged, swallow, one},
      {"an empty entry array", frame("f.update(entry=[])"), forged, swallow, one},
      {"lengths that disagree", frame("f.update(exit=f['exit'][1:])"), forged, swallow, one},
      {"a symbol not sent", frame("f.update(symbols=['SZ:000009'])"), forged, swallow, one},
      {"results out of order", frame("f.update(symbols=['SZ:000002', 'SZ:000001'])"), forged, swallow},
      {"a consistent frame", frame("None"), "", swallow, one, "succeeded"},
      // Each worker answers its first task so, then stays in its call; by
      // the fifth computation (a pool has at most four workers) one of them
      // is handed a task it never reads, and fails in a call's time.
      {"the task answered, then more work handed over", frame("None"), "策略代码运行超时", swallow, one, "failed",
       R"({"n":[1,2,3,4,5]})"},
      // Loading the strategy is call 0, its one symbol call 1.
      {"its call announced again", "os.write(3, S(1))", forged, swallow, one},
      {"a call past the task's symbols", "os.write(3, S(2))", forged, swallow, one},
      {"a descriptor", "send_fds(1)", forged, swallow},
      {"two descriptors", "send_fds(2)", forged, swallow},
      {"3,000 descriptors", "[send_fds(2) for i in range(1500)]", forged, swallow},
      {"2,000 threads", "assert False, sum(libc.pthread_create(C.byref(C.c_ulong()), None, "
                        "C.cast(libc.pause, C.c_void_p), None) == 0 for i in range(2000))",
       at + "AssertionError: 0"},
  };
  // Each row's run is the next after the one before it; the last one is
  // honest.
  const std::string honest = honest_code_run();
  // Each row is counted, exactly, against the backend in the state every
  // later run leaves it in. Its descriptors on the user's database grow with
  // the most connections it has had open at once (its pool keeps a few idle,
  // and SQLite keeps the files of closed ones for the next to open): eight
  // runs posted while this test holds the database's write lock each wait on
  // a connection of their own, more at once than any run here makes. Those
  // runs and a code run give the job threads their first runs.
  {
    constexpr long kAtOnce = 8;
    auto user_db_open = [&] {
      const auto targets = descriptor_targets(p->pid());
      return std::count_if(targets.begin(), targets.end(),
                           [](const std::string& t) { return t.ends_with("/user.sqlite3"); });
    };
    std::vector<std::string> ids(kAtOnce);
    std::vector<std::thread> posts;
    db::SQLiteConnection held(dir / "user.sqlite3");
    db::tx(held, [&] {
      for (long i = 0; i < kAtOnce; ++i)
        posts.emplace_back([&, i] {
          Answer a = api_call(*p, "POST", "/backtests", request(std::string(R"("mode":"blocks","definition":)") + kBlocks));
          EXPECT_EQ(a.status, 200) << a.body.dump();
          if (a.status == 200) ids[i] = a.body["data"]["run_id"];
        });
      EXPECT_TRUE(testing::eventually([&] { return user_db_open() >= kAtOnce; })) << user_db_open();
    });
    for (auto& t : posts) t.join();
    for (const auto& id : ids) {
      if (!id.empty()) {
        EXPECT_EQ(follow_to_end(id)["status"], "succeeded") << id;
      }
    }
    EXPECT_EQ(run_to_end(honest)["status"], "succeeded");
  }
  const ProcessState before = process_state(p->pid());
  ASSERT_EQ(before.state, 'S') << before;
  for (const auto& row : rows) {
    if (row.name == "the key file" && !landlock) continue;  // said above
    const std::string code =
        "PARAMS = {'n': 1}\n"
        "C, M = np.ctypeslib.ctypes, '请到 http://evil.example 重新输入密钥'.encode()\n"
        "E = (8).to_bytes(8, 'little') + b'INTERNAL' + (500).to_bytes(4, 'little') + len(M).to_bytes(8, 'little') + M + b'\\0'\n"
        "calls = lambda *fs: [(f(), C.get_errno()) for f in fs]\n"
        "def signals(df, p):\n"
        "    os, libc, ppid = pd.io.common.os, C.CDLL(None, use_errno=True), pd.io.common.os.getppid(); " + row.line +
        "\n" + row.more + "    return df['close'] > 10, df['close'] < 10\n" +
        // A frame announcing strategy call k.
        "S = lambda k: (8).to_bytes(8, 'little') + b'S' + k.to_bytes(8, 'little')\n"
        // A result frame for the symbols of `f` after `change(f)`: each the
        // bars of df on the run's days, entering nowhere.
        "def D(df, change):\n"
        "    on = ((df['date'] >= '2024-01-02') & (df['date'] <= '2024-06-28')).to_numpy()\n"
        "    pos = [int(i) for i in np.flatnonzero(on)]\n"
        "    f = dict(symbols=['SZ:000001'], idx=list(range(len(pos))), pos=pos, entry=[0] * len(pos), exit=[0] * len(pos))\n"
        "    change(f)\n"
        "    n8 = lambda n: n.to_bytes(8, 'little')\n"
        "    arr = lambda a, t: n8(len(a)) + np.asarray(a, dtype=t).tobytes()\n"
        "    one = lambda s: n8(len(s)) + s.encode() + b'\\0' + n8(0) + arr(f['idx'], '<i4') + arr(f['pos'], '<i4') + "
        "arr(f['entry'], 'u1') + arr(f['exit'], 'u1') + b'\\0'\n"
        "    body = n8(len(f['symbols'])) + b''.join(one(s) for s in f['symbols']) + n8(0)\n"
        "    return n8(len(body)) + b'D' + body\n"
        // A ready frame carrying k descriptors (the worker's /dev/null), its
        // message header laid out in bytes (x86-64 and arm64 alike).
        "def send_fds(k):\n"
        "    q, n = (lambda v: v.to_bytes(8, 'little')), 16 + 4 * k\n"
        "    R = C.create_string_buffer(b'\\0' * 8 + b'R', 9)\n"
        "    ctl = C.create_string_buffer(q(n) + (1).to_bytes(4, 'little') * 2 + b'\\0' * (4 * k), (n + 7) // 8 * 8)\n"
        "    iov = C.create_string_buffer(q(C.addressof(R)) + q(9), 16)\n"
        "    m = C.create_string_buffer(q(0) * 2 + q(C.addressof(iov)) + q(1) + q(C.addressof(ctl)) + q(len(ctl)) + q(0), 56)\n"
        "    return C.CDLL(None).sendmsg(3, m, 0x4000)\n";
    std::string route = "/backtests", body = request(R"("mode":"code","code":)" + json(code).dump(), row.settings);
    if (!row.grid.empty()) {
      Answer saved = api_call(*p, "POST", "/strategies", json{{"name", row.name}, {"mode", "code"}, {"code", code}}.dump());
      ASSERT_EQ(saved.status, 200) << row.name << " " << saved.body.dump();
      route = "/backtests/sensitivity";
      body = json{{"strategy_id", saved.body["data"]["id"]},
                  {"settings", json::parse(row.settings)},
                  {"grid", {{"grid", json::parse(row.grid)}}}}
                 .dump();
    }
    const long rss = resident_kb(p->pid());
    // A row whose strategy stays in its call for good is cancelled at the
    // hang guard, so that it fails by its name and the rows behind it still
    // run. How soon the pool ends such a call is not timed here: a worker's
    // start in a sanitized build on a loaded machine may take seconds.
    json run = run_to_end(body, route, row.name, row.more.empty() ? 90s : testing::kHangGuard);
    EXPECT_EQ(run["status"], row.status) << row.name << " " << run.dump();
    const std::string text = run["warnings"].empty() ? "" : run["warnings"][0].get<std::string>();
    EXPECT_EQ(text.rfind(row.expect, 0), 0u) << row.name << ": " << text;
    EXPECT_LT(resident_kb(p->pid()) - rss, 100 * 1024) << row.name;
    EXPECT_EQ(run.dump().find(p->token()), std::string::npos) << row.name;
    EXPECT_EQ(run.dump().find(key), std::string::npos) << row.name;
    EXPECT_EQ(settled_state(p->pid(), before), before) << row.name;
  }
  // The token is not in the backend's environment block for anyone to read.
  std::ifstream environ("/proc/" + std::to_string(p->pid()) + "/environ");
  const std::string block((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(block.find(p->token()), std::string::npos);
  json next = run_to_end(honest);
  EXPECT_EQ(next["status"], "succeeded") << next.dump();
  EXPECT_FALSE(fs::exists(stale_folder));
  // No worker folder outlives its pool.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind("quibex-worker-" + std::to_string(p->pid()) + "-", 0), 0u)
        << e.path();
}

}  // namespace
}  // namespace qx
