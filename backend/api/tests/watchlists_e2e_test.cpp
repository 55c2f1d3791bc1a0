// Watchlists end to end: the real backend over a seeded folder (securities,
// two stored A-share histories, a stored factor change), the fake upstream
// serving the recorded Sina quote lines; the US history source answers
// slowly so the first download of US:AAPL is still running when the symbol
// is added a second time. Plus the row tags as a table over given sets, and
// the service in process over a user database another program holds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/jobs/job_manager.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "fake_upstream.h"
#include "data/symbols.h"
#include "services/market/watchlists.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class WatchlistBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = testing::seeded_data_dir("watchlists", QX_DEV_SEED,
                                   fs::path(QX_WATCHLIST_TEST_DIR) / "fixtures/watchlist_seed.json");
    fake = std::make_unique<fake::FakeUpstream>();
    fake->load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "sina");
    fake->load_fixtures(fs::path(QX_PROVIDER_FIXTURES) / "yahoo");
    // The US history download stays busy for a while, then fails.
    fake::Reply slow = fake::Reply::text("busy", 500);
    slow.delay = 6s;
    fake->on("GET", "/sina.stock/usstock/*", slow);
    fake->on("GET", "/yahoo.query2/v8/finance/chart/AAPL*", slow);
    // Index quotes fail at once: the jp part of a quote table goes stale.
    fake->on("GET", "/yahoo.query2/v8/finance/chart/%5EN225*", fake::Reply::text("down", 500));
    fake->on("GET", "/yahoo.query2/v8/finance/chart/^N225*", fake::Reply::text("down", 500));
    fake->on("GET", "/yahoo.query2/v7/finance/quote", fake::Reply::text("down", 500));
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), dir, "2026-10-17T02:00:00Z"));
  }
  static void TearDownTestSuite() {
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  using Answer = testing::ApiAnswer;
  static Answer call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return testing::api_call(*p, method, path, body, 60s);
  }
  static std::int64_t create(const std::string& name) {
    auto a = call("POST", "/watchlists", json{{"name", name}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body["data"]["id"].get<std::int64_t>();
  }
  static json add(std::int64_t id, const json& symbols) {
    auto a = call("POST", "/watchlists/" + std::to_string(id) + "/items", json{{"symbols", symbols}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body["data"];
  }
  // symbol -> sort of a group's items, in list order.
  static std::vector<std::pair<std::string, std::int64_t>> positions(const json& group) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& it : group["items"]) out.emplace_back(it["symbol"], it["sort"].get<std::int64_t>());
    return out;
  }
  static std::vector<json> jobs_for(const std::string& kind, const std::string& symbol) {
    auto a = call("GET", "/jobs?kind=" + kind + "&limit=200");
    std::vector<json> out;
    for (const auto& j : a.body["data"])
      if (j["params"].is_object() && j["params"].value("symbol", "") == symbol) out.push_back(j);
    return out;
  }
};

using Pos = std::vector<std::pair<std::string, std::int64_t>>;

TEST_F(WatchlistBackend, GroupsNamesAndTheDefaultGroup) {
  auto list = call("GET", "/watchlists");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body["meta"]["source"], "db");
  ASSERT_GE(list.body["data"].size(), 1u);
  const json def = list.body["data"][0];
  EXPECT_TRUE(def["is_default"].get<bool>());

  auto made = call("POST", "/watchlists", R"({"name":"  科技股  "})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body["data"]["name"], "科技股");
  EXPECT_FALSE(made.body["data"]["is_default"].get<bool>());
  EXPECT_GT(made.body["data"]["sort"].get<std::int64_t>(), def["sort"].get<std::int64_t>());
  const auto id = std::to_string(made.body["data"]["id"].get<std::int64_t>());

  // Renaming a group to its own name is allowed; a sort is stored as given.
  auto same = call("PATCH", "/watchlists/" + id, R"({"name":"科技股 ","sort":-5})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body["data"]["sort"], -5);
  EXPECT_EQ(call("GET", "/watchlists").body["data"][0]["name"], "科技股");  // now first by sort

  // The deleted group's items go with it; the default group stays.
  add(std::stoll(id), {"SZ:000001"});
  auto del = call("DELETE", "/watchlists/" + id);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body["data"], json::object());
  auto after = call("GET", "/watchlists").body["data"];
  for (const auto& g : after) EXPECT_NE(g["id"].get<std::int64_t>(), std::stoll(id));
  EXPECT_EQ(after[0]["id"], def["id"]);
}

TEST_F(WatchlistBackend, FailureTable) {
  const std::int64_t g = create("错误用例");
  const std::string gid = std::to_string(g);
  add(g, {"SZ:000001"});
  const std::int64_t default_id = call("GET", "/watchlists").body["data"][0]["id"];
  // Codes written as a user may type them: each reads as SH:600519.
  const std::int64_t typed = create("代码写法");
  const std::string tid = std::to_string(typed);
  std::string name40, name41, note501;
  for (int i = 0; i < 40; ++i) name40 += "名";
  name41 = " " + name40;  // 41 characters as sent, 40 after trimming
  for (int i = 0; i < 501; ++i) note501 += "注";

  struct Case {
    const char* label;
    std::string method, path, body;
    int status;
    std::string code, message;
    json detail;  // null: not checked
  };
  const std::vector<Case> cases = {
      {"duplicate name", "POST", "/watchlists", R"({"name":" 错误用例"})", 409, "CONFLICT", "分组名称已存在",
       {{"reason", "duplicate_name"}}},
      {"rename to its own name", "PATCH", "/watchlists/" + gid, json{{"name", "错误用例"}}.dump(), 200, "", "", nullptr},
      {"empty name", "POST", "/watchlists", R"({"name":""})", 400, "BAD_REQUEST", "参数校验失败", nullptr},
      {"41 characters before trimming", "POST", "/watchlists", json{{"name", name41}}.dump(), 400, "BAD_REQUEST",
       "参数校验失败", nullptr},
      {"40 characters", "POST", "/watchlists", json{{"name", name40}}.dump(), 200, "", "", nullptr},
      {"missing group", "PATCH", "/watchlists/999999", R"({"name":"x"})", 404, "NOT_FOUND", "资源不存在",
       {{"resource", "watchlist_group"}, {"id", 999999}}},
      {"missing group add", "POST", "/watchlists/999999/items", R"({"symbols":["SZ:000001"]})", 404, "NOT_FOUND",
       "资源不存在", {{"resource", "watchlist_group"}, {"id", 999999}}},
      {"missing group quotes", "GET", "/watchlists/999999/quotes", "", 404, "NOT_FOUND", "资源不存在",
       {{"resource", "watchlist_group"}, {"id", 999999}}},
      {"group id not an integer", "DELETE", "/watchlists/abc", "", 400, "BAD_REQUEST", "参数校验失败", nullptr},
      {"default group", "DELETE", "/watchlists/" + std::to_string(default_id), "", 409, "CONFLICT",
       "默认分组不能删除", {{"reason", "default_group"}}},
      {"missing item note", "PATCH", "/watchlists/" + gid + "/items/SH:600519", R"({"note":"x"})", 404,
       "NOT_FOUND", "资源不存在", {{"resource", "watchlist_item"}, {"id", "SH:600519"}}},
      {"missing item remove", "DELETE", "/watchlists/" + gid + "/items/SH:600519", "", 404, "NOT_FOUND",
       "资源不存在", {{"resource", "watchlist_item"}, {"id", "SH:600519"}}},
      {"unknown symbol", "POST", "/watchlists/" + gid + "/items", R"({"symbols":["SH:600519","SH:688999","FOO"]})",
       404, "SYMBOL_NOT_FOUND", "证券代码不存在：SH:688999", {{"symbol", "SH:688999"}}},
      {"code without its market", "POST", "/watchlists/" + gid + "/items", R"({"symbols":["SZ:000001","600519"]})",
       400, "BAD_REQUEST", data::bad_symbol_message("600519"), {{"symbol", "600519"}}},
      {"no symbols", "POST", "/watchlists/" + gid + "/items", R"({"symbols":[]})", 400, "BAD_REQUEST",
       "参数校验失败", nullptr},
      {"note too long", "PATCH", "/watchlists/" + gid + "/items/SZ:000001", json{{"note", note501}}.dump(), 400,
       "BAD_REQUEST", "参数校验失败", nullptr},
      {"lower case and a blank after", "POST", "/watchlists/" + tid + "/items", R"({"symbols":["sh:600519 "]})", 200,
       "", "", nullptr},
      {"full width", "POST", "/watchlists/" + tid + "/items", R"({"symbols":["ＳＨ：６００５１９"]})", 200, "", "",
       nullptr},
      {"note on a code in lower case", "PATCH", "/watchlists/" + tid + "/items/sh:600519", R"({"note":"x"})", 200,
       "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = call(c.method, c.path, c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) continue;
    EXPECT_EQ(a.body["error"]["code"], c.code) << a.body;
    EXPECT_EQ(a.body["error"]["message"], c.message) << a.body;
    if (!c.detail.is_null()) {
      for (const auto& [k, v] : c.detail.items()) EXPECT_EQ(a.body["error"]["detail"][k], v) << a.body;
    }
  }
  // A name with a control character is refused naming the field, and nothing
  // is stored: neither a new group nor a rename.
  const json before = call("GET", "/watchlists").body["data"];
  for (const auto& [method, path, name] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"POST", "/watchlists", std::string("坏\0名", 7)},
                                                                      {"POST", "/watchlists", "两\n行"},
                                                                      {"PATCH", "/watchlists/" + gid, std::string("\0", 1)}}) {
    SCOPED_TRACE(method + " " + json(name).dump());
    auto a = call(method, path, json{{"name", name}}.dump());
    ASSERT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body["error"]["code"], "BAD_REQUEST");
    EXPECT_EQ(a.body["error"]["message"], "参数校验失败");
    ASSERT_EQ(a.body["error"]["detail"]["errors"].size(), 1u) << a.body;
    EXPECT_EQ(a.body["error"]["detail"]["errors"][0]["loc"], json::parse(R"(["body","name"])")) << a.body;
  }
  EXPECT_EQ(call("GET", "/watchlists").body["data"], before);

  // 501 symbols are refused; the refused addition added nothing.
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back("SZ:000001");
  EXPECT_EQ(call("POST", "/watchlists/" + gid + "/items", json{{"symbols", many}}.dump()).status, 400);
  auto group = call("GET", "/watchlists").body["data"];
  for (const auto& gr : group) {
    if (gr["id"] == g) {
      EXPECT_EQ(positions(gr), (Pos{{"SZ:000001", 0}}));
    }
    if (gr["id"] == typed) {
      EXPECT_EQ(positions(gr), (Pos{{"SH:600519", 0}}));
    }
  }
}

TEST_F(WatchlistBackend, PositionsOrderAndNotes) {
  const std::int64_t g = create("排序");
  const std::string gid = std::to_string(g);
  EXPECT_EQ(positions(add(g, {"SH:600519", "SH:600519", "SZ:000001"})), (Pos{{"SH:600519", 0}, {"SZ:000001", 1}}));
  // SZ:000001 is skipped but uses up position 2.
  EXPECT_EQ(positions(add(g, {"SZ:000001", "SZ:000048"})),
            (Pos{{"SH:600519", 0}, {"SZ:000001", 1}, {"SZ:000048", 3}}));

  // B, A: renumbered 0 and 1; C keeps its place; unknown names are ignored.
  auto ordered = call("PUT", "/watchlists/" + gid + "/order", R"({"symbols":["SZ:000001","SH:600519","US:NOPE"]})");
  ASSERT_EQ(ordered.status, 200) << ordered.body;
  EXPECT_EQ(positions(ordered.body["data"]), (Pos{{"SZ:000001", 0}, {"SH:600519", 1}, {"SZ:000048", 3}}));
  EXPECT_EQ(ordered.body["data"]["items"][1]["name"], "贵州茅台");

  // Notes: set (symbol as one encoded path segment), then cleared by null and by absence.
  auto noted = call("PATCH", "/watchlists/" + gid + "/items/SZ%3A000001", R"({"note":"  长期持有"})");
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(noted.body["data"]["note"], "  长期持有");
  EXPECT_EQ(noted.body["data"]["name"], "平安银行");
  EXPECT_TRUE(call("PATCH", "/watchlists/" + gid + "/items/SZ:000001", R"({"note":null})").body["data"]["note"].is_null());
  call("PATCH", "/watchlists/" + gid + "/items/SZ:000001", R"({"note":"x"})");
  EXPECT_TRUE(call("PATCH", "/watchlists/" + gid + "/items/SZ:000001", "{}").body["data"]["note"].is_null());

  auto removed = call("DELETE", "/watchlists/" + gid + "/items/SZ:000048");
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto groups = call("GET", "/watchlists").body["data"];
  for (const auto& gr : groups) {
    if (gr["id"] == g) {
      EXPECT_EQ(positions(gr), (Pos{{"SZ:000001", 0}, {"SH:600519", 1}}));
    }
  }
}

TEST_F(WatchlistBackend, AddedSymbolsGetOneHistoryDownload) {
  const std::int64_t a = create("下载一");
  const std::int64_t b = create("下载二");
  add(a, {"US:AAPL", "SZ:000048", "CF:RB0"});
  add(b, {"US:AAPL"});  // the first download is still running
  auto us = jobs_for("us_backfill", "US:AAPL");
  ASSERT_EQ(us.size(), 1u);
  EXPECT_EQ(us[0]["kind"], "us_backfill");
  EXPECT_TRUE(jobs_for("cn_backfill_one", "SZ:000048").empty());  // its history is stored
  for (const char* kind : {"cn_backfill_one", "us_backfill", "hk_backfill"})
    EXPECT_TRUE(jobs_for(kind, "CF:RB0").empty()) << kind;
}

TEST_F(WatchlistBackend, QuoteTableKeepsRowsWhenASourceFails) {
  const std::int64_t g = create("行情");
  add(g, {"SZ:000001", "CF:RB0", "JPI:N225", "SH:600519"});
  auto a = call("GET", "/watchlists/" + std::to_string(g) + "/quotes");
  ASSERT_EQ(a.status, 200) << a.body;
  const json& rows = a.body["data"];
  ASSERT_EQ(rows.size(), 4u) << a.body;
  EXPECT_EQ(rows[0]["symbol"], "SZ:000001");
  // Forward-adjusted at today: 10.5 x 1 / 2, then 11.
  EXPECT_EQ(rows[0]["spark"], json::array({5.25, 11.0}));
  EXPECT_EQ(rows[1]["spark"], json::array());  // no stored bars
  EXPECT_TRUE(rows[2]["price"].is_null());
  EXPECT_TRUE(rows[2]["tags"].empty());
  EXPECT_TRUE(a.body["meta"]["parts"]["jp"]["stale"].get<bool>()) << a.body["meta"];
  EXPECT_TRUE(a.body["meta"]["stale"].get<bool>());
  EXPECT_DOUBLE_EQ(rows[3]["price"].get<double>(), 1712.5);
  EXPECT_EQ(rows[3]["tags"], json::array());
  EXPECT_FALSE(a.body["meta"]["parts"]["cn"]["stale"].get<bool>()) << a.body["meta"];
}

// Ten simultaneous creates of one name make one group; the others are told
// the name is taken. Several rounds, each with a name of its own, so that a
// check made outside the insert's transaction is caught whichever way the
// requests interleave.
TEST_F(WatchlistBackend, SimultaneousCreatesOfOneNameMakeOneGroup) {
  constexpr int kCreates = 10, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "同时新建" + std::to_string(round);
    SCOPED_TRACE(name);
    std::vector<Answer> answers(kCreates);
    std::latch go(kCreates);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreates; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = call("POST", "/watchlists", json{{"name", name}}.dump());
      });
    }
    for (auto& t : threads) t.join();
    int made = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++made;
        continue;
      }
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_EQ(a.body["error"]["message"], "分组名称已存在") << a.body;
      EXPECT_EQ(a.body["error"]["detail"]["reason"], "duplicate_name") << a.body;
    }
    EXPECT_EQ(made, 1);
    int named = 0;
    std::set<std::int64_t> sorts;
    const Answer list = call("GET", "/watchlists");
    for (const auto& g : list.body["data"]) {
      EXPECT_TRUE(sorts.insert(g["sort"].get<std::int64_t>()).second) << g;
      if (g["name"] == name) ++named;
    }
    ASSERT_EQ(named, 1) << list.body;
  }
}

// ---- a user database another program holds -----------------------------------

// The service in process over real databases; the user database waits 50 ms
// for a lock, and a second handle on its file plays the other program.
class WatchlistBusyFile : public ::testing::Test {
 protected:
  fs::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  sqlite3* other = nullptr;
  std::atomic<bool> armed{false};  // the other program takes the file at the next commit
  bool held = false;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qx-watch-busy-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3", 50ms);
    build_repositories(*rt);
    build_watchlists(*rt);
    rt->jobs = std::make_shared<jobs::JobManager>(jobs::JobManagerOptions{});
    rt->jobs->start();
    std::vector<std::string> symbols, markets;
    for (const char* set : {"A", "B"}) {
      for (int i = 0; i < 7; ++i) symbols.push_back(symbol(set, i));
    }
    markets.assign(symbols.size(), "us");
    rt->securities->upsert(Table({Column::of_text("symbol", symbols), Column::of_text("market", markets),
                                  Column::of_text("name", symbols)}),
                           {"symbol", "market", "name"});
    ASSERT_EQ(sqlite3_open((dir / "user.sqlite3").c_str(), &other), SQLITE_OK);
  }
  void TearDown() override {
    rt->jobs.reset();  // waits for the downloads (they fail: no source router)
    if (held) release();
    sqlite3_close(other);
    rt->duck.reset();
    fs::remove_all(dir);
  }

  static std::string symbol(const std::string& set, int i) { return "US:" + set + static_cast<char>('A' + i); }
  void hold() { held = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  void release() {
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    held = false;
  }
  // The next connection the service takes has the other program take the
  // file right after that connection's next commit: SQLite calls the hook
  // once the commit is done and its write lock given up.
  void take_file_after_next_commit() {
    auto c = rt->sqlite->connect();  // goes back to the idle connections, newest, taken first
    sqlite3_wal_hook(
        c.raw(),
        [](void* self, sqlite3*, const char*, int) {
          auto* t = static_cast<WatchlistBusyFile*>(self);
          if (t->armed.exchange(false)) t->hold();
          return SQLITE_OK;
        },
        this);
    armed = true;
  }
  std::vector<std::string> items(std::int64_t group_id) {
    std::vector<std::string> out;
    for (const auto& it : rt->watchlists->group(group_id).items) out.push_back(it.symbol);
    return out;
  }
  bool download_submitted(const std::string& symbol) {
    for (const auto& j : rt->jobs->list("us_backfill", std::nullopt, 200))
      if (j.params.is_object() && j.params.value("symbol", "") == symbol) return true;
    return false;
  }
};

// Whenever another program takes the file, a multi-symbol addition goes in
// whole or not at all, and once the file is free again the addition puts
// every symbol in and starts every download.
TEST_F(WatchlistBusyFile, AnAdditionGoesInWholeOrNotAtAll) {
  struct Case {
    const char* label;
    const char* set;
    bool held_before;  // else taken right after the addition's first commit
  };
  for (const Case& c : {Case{"held before the addition", "A", true},
                        Case{"taken after the addition's first commit", "B", false}}) {
    SCOPED_TRACE(c.label);
    const std::int64_t g = rt->watchlists->create(c.set).id;
    std::vector<std::string> symbols;
    for (int i = 0; i < 7; ++i) symbols.push_back(symbol(c.set, i));
    if (c.held_before) hold();
    else take_file_after_next_commit();
    ASSERT_TRUE(c.held_before ? held : armed.load());
    bool refused = false;
    try {
      rt->watchlists->add(g, symbols);
    } catch (const std::exception& e) {
      refused = true;
      EXPECT_EQ(user_error(e).message(), "用户数据库繁忙，写入未完成，请稍后重试") << e.what();
    }
    EXPECT_EQ(refused, c.held_before);
    EXPECT_EQ(items(g), refused ? std::vector<std::string>{} : symbols);
    armed = false;
    if (held) release();
    rt->watchlists->add(g, symbols);
    EXPECT_EQ(items(g), symbols);
    for (const auto& s : symbols) EXPECT_TRUE(download_submitted(s)) << s;
  }
}

// ---- row tags over given sets ------------------------------------------------

SecurityRow security(std::string symbol, std::string market, std::optional<std::string> board, bool st = false,
                     std::string type = "stock") {
  SecurityRow r;
  r.symbol = std::move(symbol);
  r.market = std::move(market);
  r.board = std::move(board);
  r.is_st = st;
  r.type = std::move(type);
  return r;
}

Quote quote(std::optional<double> price, std::optional<double> prev_close) {
  Quote q;
  q.price = price;
  q.prev_close = prev_close;
  return q;
}

TEST(WatchTags, Table) {
  const std::set<std::string> all = {"HK:00700", "SH:600519", "SH:600000", "SZ:300750", "SH:600555"};
  const SoonSets soon_all = {{"earnings_soon", all}, {"ex_div_soon", all}};
  const SoonSets soon_none = {{"earnings_soon", {}}, {"ex_div_soon", {}}};
  using Tags = std::vector<std::string>;
  struct Case {
    const char* label;
    std::optional<SecurityRow> sec;
    std::optional<Quote> q;
    bool in_sets;
    Tags want;
  };
  const std::vector<Case> cases = {
      {"no security", std::nullopt, quote(10, 9), true, {}},
      {"hong kong: the three shared tags at most", security("HK:00700", "hk", std::nullopt), quote(500, 400), true,
       {"alert_today", "earnings_soon", "ex_div_soon"}},
      // 1690 x 1.1 = 1859.
      {"main board at the upper limit", security("SH:600519", "cn", "main"), quote(1859, 1690), false,
       {"limit_up"}},
      {"one cent below", security("SH:600519", "cn", "main"), quote(1858.99, 1690), false, {}},
      // 1.15 x 1.1 = 1.265 -> 1.27 (half up at the cent).
      {"rounded upper limit", security("SH:600000", "cn", "main"), quote(1.27, 1.15), false, {"limit_up"}},
      {"rounded lower limit", security("SH:600000", "cn", "main"), quote(1.04, 1.15), false, {"limit_down"}},
      {"gem board 20 %", security("SZ:300750", "cn", "gem"), quote(12, 10), false, {"limit_up"}},
      {"ST main board 5 %", security("SH:600555", "cn", "main", true), quote(10.5, 10), false, {"limit_up"}},
      {"zero previous close", security("SH:600519", "cn", "main"), quote(10, 0), false, {}},
      {"no price", security("SH:600519", "cn", "main"), quote(std::nullopt, 1690), false, {}},
      {"no quote", security("SH:600519", "cn", "main"), std::nullopt, false, {}},
      {"no limit for an unknown board", security("SH:600519", "cn", std::nullopt), quote(1859, 1690), false, {}},
      {"every tag in order", security("SH:600519", "cn", "main"), quote(1859, 1690), true,
       {"alert_today", "earnings_soon", "ex_div_soon", "limit_up", "lhb_today", "signal_hit"}},
  };
  for (const auto& c : cases) {
    const std::set<std::string> none;
    const auto& set = c.in_sets ? all : none;
    auto got = tags_for(c.sec ? &*c.sec : nullptr, c.q ? &*c.q : nullptr, set, set, set,
                        c.in_sets ? soon_all : soon_none);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

}  // namespace
}  // namespace qx
