// The news routes in the real backend over a seeded user database, with the
// news fixtures on the fake upstream for a stock's outside news: the feed
// (clusters, cursors, widening window, importance, search, scope), a
// cluster's items, the sources and their switch, a stock's news page, bad
// input; and the feed of a data folder migrated without the trigram index.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/symbols.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// Formats a time as China local text without a time zone database: it shifts the instant by eight
// hours, splits it as if it were UTC, and writes the offset as a literal. 18:30 UTC on 13 October
// becomes 02:30 on 14 October with +08:00. The fixed width and constant offset make text order
// match time order.
std::string china_iso(system_clock::time_point t) {
  auto s = floor<seconds>(t) + hours(8);
  // The day is cut after the shift, so the date is the Chinese one; cutting before it would put
  // the early morning hours on the previous day.
  auto day = floor<days>(s);
  year_month_day ymd(day);
  hh_mm_ss hms(s - day);
  char buf[40];
  // The casts pin each argument to its conversion specifier, because the integer types behind
  // chrono counts differ between platforms.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lld+08:00", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

// One row to insert into the news table. The tests fill it by position, so reordering the fields
// changes what the seed lists mean; trailing fields may be left out and take their defaults.
struct Row {
  std::string id, source;
  // An age rather than a date, so that rows stay on the same side of the feed's time window
  // whatever day the test runs.
  minutes ago;
  std::optional<std::string> title;
  std::string content;
  // JSON array text, stored exactly as written here.
  std::string symbols = "[]";
  std::string cluster = {};  // empty: its own id
  // The default stays below 70, so rows that set no heat do not turn up in the important_only
  // case.
  double heat = 30;
  int important = 0;
};

// Inserts the rows straight into a database that must already be migrated. Its connection closes
// on return, before the tests start a backend on the same folder.
void seed(const std::filesystem::path& db, const std::vector<Row>& rows) {
  db::SQLite sql(db);
  // Read once for the whole batch, so the gaps between rows are exactly the differences of their
  // ages and the expected order cannot shift.
  auto now = system_clock::now();
  for (const auto& r : rows)
    sql.execute(
        "INSERT INTO news (id, source, published_at, title, content, url, symbols, cluster_id, simhash, heat, "
        "src_important, created_at) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, '0000000000000000', ?, ?, ?)",
        {r.id, r.source, china_iso(now - r.ago), r.title, r.content, r.symbols, r.cluster.empty() ? r.id : r.cluster,
         r.heat, r.important, china_iso(now - r.ago)});
}

// Runs one backend on a prepared data folder and keeps the request options that its calls share.
// The folder has to outlive the process held in p.
struct Backend {
  std::unique_ptr<testing::BackendProcess> p;
  testing::HttpOptions h;
  Backend(const std::filesystem::path& dir, const std::string& upstream) {
    testing::BackendOptions o;
    o.env["QUIBEX_KEYRING"] = "memory";
    o.env["QUIBEX_UPSTREAM"] = upstream;
    o.data_dir = dir;
    // The tests compare exact id lists, so no scheduled work should add or change news between
    // requests.
    o.args = {"--no-scheduler"};
    p = std::make_unique<testing::BackendProcess>(o);
    // Filled in after the process has been created, since the token comes from it.
    h.headers = {{"X-Quibex-Token", p->token()}, {"Content-Type", "application/json"}};
    h.timeout = seconds(60);
  }
  // Takes a path below /api/v1. Parsing is told not to throw, so a body that is not JSON comes
  // back as a discarded value and the caller's status check can still report the failure.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = testing::http_request(method, p->base_url() + "/api/v1" + path, body, h);
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  std::pair<int, json> get(const std::string& path) { return call("GET", path); }
};

// Keeps the order of the answer, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"]);
  return out;
}

// The process id keeps parallel runs apart and the name keeps the tests of one run apart. Removing
// the folder first clears what an earlier process with the same id may have left.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("qx-news-e2e-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(NewsBackend, FeedSourcesAndStockNews) {
  fake::FakeUpstream fake;
  fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "news");
  const auto dir = fresh_dir("main");
  db::migrate_sqlite(dir / "user.sqlite3");
  // The rows come in near-miss pairs. q1 holds 5% and a_b where q2 holds 500 and axb, so an
  // unescaped wildcard would return both; US:AAPL beside US:AA catches prefix matching; f10 and
  // f31 lie on either side of the 30-day limit.
  seed(dir / "user.sqlite3",
       {
           {"c1", "sina", minutes(50), "央行开展逆回购", "央行今日开展逆回购操作一千亿元", "[]", "c1"},
           {"c2", "em", minutes(40), std::nullopt, "央行今日开展逆回购操作一千亿元。", "[]", "c1"},
           {"c3", "cls", minutes(30), std::nullopt, "央行今日开展逆回购操作一千亿元！", "[\"SH:600519\"]", "c1"},
           {"h70", "cls", minutes(20), std::nullopt, "热度正好七十的重要快讯", "[]", "", 70},
           {"h699", "cls", minutes(10), std::nullopt, "热度六十九点九的快讯", "[]", "", 69.9},
           {"q1", "em", minutes(60), "贵州茅台发布三季报", "营收增长，说\"双引号\"内容，涨5%，标记a_b", "[\"SH:600519\",\"US:AAPL\"]"},
           {"q2", "em", minutes(70), "贵州茅台发布公告", "涨500，标记axb，茅台", "[\"SH:600519\",\"US:AA\"]"},
           {"q3", "sina", minutes(80), std::nullopt, "别的内容没有关键词", "[\"US:AA\"]"},
           {"f10", "futu", minutes(60 * 24 * 10), std::nullopt, "十天以前的富途快讯", "[]"},
           {"f31", "futu", minutes(60 * 24 * 31), std::nullopt, "三十一天以前的富途快讯", "[]"},
       });

  Backend b(dir, fake.url());

  // One row per cluster, newest first; the cluster of three as its newest row.
  auto [st, feed] = b.get("/news?limit=50");
  ASSERT_EQ(st, 200) << feed.dump();
  // c1 and c2 are folded into c3, which takes its place by its own age of 30 minutes. The six
  // recent rows do not fill a page of 50, so the window widens far enough to reach f10, while f31
  // stays out.
  EXPECT_EQ(ids(feed["data"]["items"]), (std::vector<std::string>{"h699", "h70", "c3", "q1", "q2", "q3", "f10"}));
  const json& c3 = feed["data"]["items"][2];
  EXPECT_EQ(c3["dup_count"], 3);
  EXPECT_EQ(c3["sources"], json::parse(R"(["cls","em","sina"])"));
  EXPECT_EQ(c3["symbols"][0]["symbol"], "SH:600519");
  EXPECT_EQ(feed["data"]["next_cursor"], nullptr);
  EXPECT_EQ(feed["meta"]["parts"]["news"]["source"], "db");
  EXPECT_EQ(feed["meta"]["note"], nullptr);

  // Paging: a full page has a cursor; no repeats, no gaps.
  std::vector<std::string> seen;
  std::string path = "/news?limit=2";
  // Seven items at two a page take four requests, 2 + 2 + 2 + 1. The bound of ten ends the loop if
  // the cursor never becomes null.
  for (int page = 0; page < 10; ++page) {
    auto [s, body] = b.get(path);
    ASSERT_EQ(s, 200) << body.dump();
    auto got = ids(body["data"]["items"]);
    seen.insert(seen.end(), got.begin(), got.end());
    if (body["data"]["next_cursor"].is_null()) {
      EXPECT_LT(got.size(), 2u);
      break;
    }
    EXPECT_EQ(got.size(), 2u);
    // The cursor goes into the query unescaped, so it has to consist of characters that are legal
    // there.
    path = "/news?limit=2&before=" + body["data"]["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(seen, ids(feed["data"]["items"]));

  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> want;
  };
  // The queries are percent-encoded UTF-8: the two-character term is 茅台 and the three-character
  // one is 茅台发. A trigram index holds sequences of three characters, so a shorter term needs the
  // substring path, and both paths have their own wildcard cases.
  const std::vector<Case> cases = {
      {"importance: heat 70 kept, 69.9 dropped", "important_only=true", {"h70"}},
      {"the window widens to a 10-day-old row, never past 30 days", "source=futu", {"f10"}},
      {"a symbol, read as every route reads it, matches whole array elements", "symbol=%20us:aa", {"q2", "q3"}},
      {"two characters: substring", "q=%E8%8C%85%E5%8F%B0", {"q1", "q2"}},
      {"three characters: full text", "q=%E8%8C%85%E5%8F%B0%E5%8F%91", {"q1", "q2"}},
      {"terms are all required", "q=%E8%8C%85%E5%8F%B0%20%E4%B8%89%E5%AD%A3%E6%8A%A5", {"q1"}},
      {"a double quote matches literally", "q=%22%E5%8F%8C%E5%BC%95%E5%8F%B7%22", {"q1"}},
      {"percent matches literally", "q=5%25", {"q1"}},
      {"underscore matches literally", "q=a_", {"q1"}},
      {"underscore matches literally in full text", "q=a_b", {"q1"}},
      {"a NUL is dropped before the full-text match", "q=%00a_b", {"q1"}},
      {"control characters are dropped from every term", "q=%E8%8C%85%00%E5%8F%B0%E5%8F%91%0A%01", {"q1", "q2"}},
      {"empty watchlist: empty feed", "scope=watchlist", {}},
  };
  for (const auto& c : cases) {
    auto [s, body] = b.get("/news?" + c.query);
    ASSERT_EQ(s, 200) << c.what << body.dump();
    EXPECT_EQ(ids(body["data"]["items"]), c.want) << c.what;
  }

  auto [sc, cluster] = b.get("/news/clusters/c1");
  ASSERT_EQ(sc, 200);
  // A cluster's items run oldest first, at 50, 40 and 30 minutes, the reverse of the feed.
  EXPECT_EQ(ids(cluster["data"]), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(b.get("/news/clusters/nothing").second["data"].size(), 0u);

  // Sources: six in order; ths switched on here although the settings refuse it.
  auto [ss, sources] = b.get("/news/sources");
  ASSERT_EQ(ss, 200);
  ASSERT_EQ(sources["data"].size(), 6u);
  EXPECT_EQ(sources["data"][3]["source"], "ths");
  EXPECT_EQ(sources["data"][3]["enabled"], false);
  EXPECT_EQ(b.call("PATCH", "/settings", R"({"news.sources": {"ths": true}})").first, 400);
  auto [sp, patched] = b.call("PATCH", "/news/sources/ths", R"({"enabled": true})");
  ASSERT_EQ(sp, 200) << patched.dump();
  EXPECT_EQ(patched["data"]["enabled"], true);
  // Reading the switch back through the settings shows that both routes work on the same stored
  // value.
  EXPECT_EQ(b.get("/settings").second["data"]["news.sources"]["ths"], true);

  // Bad input.
  struct Bad {
    std::string method, path, body;
    int status;
    std::string message;
  };
  // The two bad cursors fail at different stages: "!!" is not base64 at all, while the other
  // decodes to text that is no cursor. An empty kinds is refused rather than read as absent, and
  // HK:7OO is spelled with letters O, not zeros.
  const std::vector<Bad> bad = {
      {"GET", "/news?before=%21%21", "", 400, "before 游标无效"},
      {"GET", "/news?before=bm8tYmFy", "", 400, "before 游标无效"},  // "no-bar"
      {"GET", "/news?limit=0", "", 400, "参数校验失败"},
      {"GET", "/news?limit=201", "", 400, "参数校验失败"},
      {"GET", "/news?scope=mine", "", 400, "参数校验失败"},
      {"GET", "/news?important_only=maybe", "", 400, "参数校验失败"},
      {"PATCH", "/news/sources/ths", R"({"enabled": "yes"})", 400, "参数校验失败"},
      {"PATCH", "/news/sources/reuters", R"({"enabled": true})", 404, "资源不存在"},
      {"GET", "/stock/SH:600519/news?kinds=news,video", "", 400, "kinds 取值应为 news、notice、report 的组合"},
      {"GET", "/stock/SH:600519/news?kinds=", "", 400, "kinds 取值应为 news、notice、report 的组合"},
      {"GET", "/stock/BAD/news", "", 400, "证券代码格式不对：BAD（应写作「市场:代码」，如 SH:600519、HK:00700、US:AAPL）"},
      // A code no item can name is named, not answered with an empty page.
      {"GET", "/news?symbol=SH600519", "", 400, data::bad_symbol_message("SH600519")},
      {"GET", "/news?symbol=SH:60051", "", 400, data::bad_symbol_message("SH:60051")},
      {"GET", "/news?symbol=US:BRK..B", "", 400, data::bad_symbol_message("US:BRK..B")},
      {"GET", "/stock/HK:7OO/news", "", 400, data::bad_symbol_message("HK:7OO")},
  };
  for (const auto& c : bad) {
    auto [s, body] = b.call(c.method, c.path, c.body);
    EXPECT_EQ(s, c.status) << c.path << body.dump();
    EXPECT_EQ(body["error"]["message"], c.message) << c.path;
  }
  // The detail carries the value after URL decoding, not the escaped text that was sent.
  EXPECT_EQ(b.get("/news?before=%21%21").second["error"]["detail"]["before"], "!!");
  EXPECT_EQ(b.call("PATCH", "/news/sources/reuters", R"({"enabled": true})").second["error"]["detail"]["resource"],
            "news_source");
  EXPECT_EQ(b.get("/stock/SH:600519/news?kinds=bad").second["error"]["detail"]["kinds"], "bad");
  EXPECT_EQ(b.get("/stock/BAD/news").second["error"]["detail"]["symbol"], "BAD");

  // A stock's news: outside news, notices and reports with the local flashes,
  // newest first, one item per title.
  auto [sn, stock] = b.get("/stock/SH:600519/news");
  ASSERT_EQ(sn, 200) << stock.dump();
  std::vector<std::string> kinds, titles;
  for (const auto& i : stock["data"]["items"]) {
    kinds.push_back(i["kind"]);
    titles.push_back(i["title"]);
  }
  // The set drops repeats, so equal sizes mean that no title occurs twice.
  EXPECT_EQ(titles.size(), std::set<std::string>(titles.begin(), titles.end()).size());
  EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()), (std::set<std::string>{"news", "notice", "report"}));
  // c3 was seeded without a title, so its content stands in as the title here.
  EXPECT_EQ(titles.front(), "央行今日开展逆回购操作一千亿元！") << stock.dump();  // a local row, the newest
  // The row stores cls; the stock page answers with the display name.
  EXPECT_EQ(stock["data"]["items"][0]["source"], "财联社");
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "贵州茅台发布公告"), 1);
  EXPECT_EQ(stock["data"]["next_cursor"], nullptr);
  EXPECT_EQ(stock["meta"]["stale"], false);
  for (const char* part : {"news", "notice", "report", "local"}) EXPECT_TRUE(stock["meta"]["parts"].contains(part));

  // Asking for one item fewer than the total leaves exactly one for the second page, which must be
  // the last title of the full list and must end the paging.
  const std::size_t total = titles.size();
  auto [s1, one] = b.get("/stock/SH:600519/news?limit=" + std::to_string(total - 1));
  ASSERT_EQ(s1, 200);
  ASSERT_TRUE(one["data"]["next_cursor"].is_string());
  auto [s2, rest] = b.get("/stock/SH:600519/news?limit=5&before=" + one["data"]["next_cursor"].get<std::string>());
  ASSERT_EQ(s2, 200);
  ASSERT_EQ(rest["data"]["items"].size(), 1u);
  EXPECT_EQ(rest["data"]["items"][0]["title"], titles.back());
  EXPECT_EQ(rest["data"]["next_cursor"], nullptr);

  // A kind that the market does not offer gives an empty page with an explaining note, not a
  // refusal.
  auto [su, us] = b.get("/stock/US:AAPL/news?kinds=notice");
  ASSERT_EQ(su, 200);
  EXPECT_EQ(us["data"]["items"].size(), 0u);
  EXPECT_EQ(us["meta"]["note"], "公告和研报只支持 A 股；新闻来自 Yahoo Finance（英文）和本地快讯");

  // The notice source down: the rest still answers, stale with the note.
  fake.on("GET", "/cninfo/new/data/szse_stock.json", fake::Reply::text("down", 500));
  fake.on("POST", "/cninfo/new/hisAnnouncement/query", fake::Reply::text("down", 500));
  auto [sd, down] = b.get("/stock/SZ:000001/news");
  ASSERT_EQ(sd, 200) << down.dump();
  EXPECT_EQ(down["meta"]["stale"], true);
  ASSERT_TRUE(down["meta"]["note"].is_string()) << down.dump();
  // Finding the prefix at position 0 is a starts-with check; the reason after the colon is left
  // open.
  EXPECT_EQ(down["meta"]["note"].get<std::string>().rfind("公告暂不可用：", 0), 0u) << down.dump();
  std::set<std::string> down_kinds;
  for (const auto& i : down["data"]["items"]) down_kinds.insert(i["kind"]);
  EXPECT_EQ(down_kinds, (std::set<std::string>{"news", "report"}));

  // The backend lives at function scope, so it is destroyed by hand here, before its data folder
  // is removed.
  b.p.reset();
  std::filesystem::remove_all(dir);
}

TEST(NewsBackend, WithoutFullTextIndexEveryTermIsASubstring) {
  fake::FakeUpstream fake;
  const auto dir = fresh_dir("nofts");
  // The callback answers false whatever it is asked, which leaves the full-text index out of the
  // migrated database.
  db::migrate_sqlite(dir / "user.sqlite3", db::shipped_migrations("sqlite"),
                     [](db::SQLiteConnection&, std::string_view) { return false; });
  seed(dir / "user.sqlite3", {{"q1", "em", minutes(60), "贵州茅台发布三季报", "涨幅50%以上", "[]"},
                              {"q2", "em", minutes(70), std::nullopt, "涨幅500以上", "[]"}});
  {
    Backend b(dir, fake.url());
    auto [st, body] = b.get("/news?q=%E8%8C%85%E5%8F%B0%E5%8F%91");
    ASSERT_EQ(st, 200) << body.dump();
    // The same three-character term as in the full-text case, now found by plain matching.
    EXPECT_EQ(ids(body["data"]["items"]), std::vector<std::string>{"q1"});
    EXPECT_EQ(body["meta"]["note"], "全文搜索不可用，已改用普通匹配");
    // The percent sign must stay literal on this path too: as a wildcard it would also match the
    // 500 in q2.
    EXPECT_EQ(ids(b.get("/news?q=50%25").second["data"]["items"]), std::vector<std::string>{"q1"});
    // A blank query has no term to search for, so there is no fallback to report.
    EXPECT_EQ(b.get("/news?q=%20").second["meta"]["note"], nullptr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
