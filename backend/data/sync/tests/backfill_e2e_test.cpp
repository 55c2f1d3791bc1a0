// The first start of a fresh data folder against the fake upstream, with the
// scheduler on: the reference jobs and then the A-share history backfill run
// by themselves; the backend is killed (-9) in the middle of the backfill and
// started again on the same folder, where the backfill resumes without
// fetching again what was marked and leaves each stock one whole history.
// On the recorded calendar and daily files, the calendar job stores every
// trading day and the backfill the whole history of a stock listed in 1991
// and of the site's recorded answer for SH:600000, while an implausible
// answer stores nothing and counts as failed.
// Its complete pass starts the sentiment history once, and a later complete
// pass does not start it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "fake_upstream.h"
#include "sina_klc_encoder.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const fs::path kFixtures = QX_PROVIDER_FIXTURES;
// The Sina codes of the fixture code table.
const std::vector<std::string> kCodes = {"sh600519", "sz000001", "sz300750", "sh688981",
                                         "bj830799", "sh510300", "sz200002"};

std::string daily_path(const std::string& code) {
  return "/sina.finance/realstock/company/" + code + "/hisdata_klc2/klc_kl.js";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "SH:600519" -> "sh600519", as the daily files are named.
std::string sina_code(const std::string& symbol) {
  std::string out = symbol.substr(0, 2) + symbol.substr(3);
  std::transform(out.begin(), out.begin() + 2, out.begin(), ::tolower);
  return out;
}

// A socket on topic `system`, ready once its pong is back.
std::unique_ptr<testing::WsClient> system_socket(const testing::BackendProcess& p) {
  auto ws = std::make_unique<testing::WsClient>();
  ws->connect(p.port(), "/ws?token=" + p.token());
  ws->send(R"({"op":"subscribe","topics":["system"]})");
  ws->send(R"({"op":"ping"})");
  for (int i = 0; i < 5; ++i) {
    auto ev = ws->receive();
    auto* m = ev ? std::get_if<testing::WsClient::Message>(&*ev) : nullptr;
    if (!m || json::parse(m->text, nullptr, false).value("type", "") == "pong") break;
  }
  return ws;
}

// The `system` payloads received until `stop` says so or the time runs out.
std::vector<json> system_events(testing::WsClient& ws, std::chrono::milliseconds limit,
                                const std::function<bool(const std::vector<json>&)>& stop) {
  std::vector<json> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = ws.receive(200ms);
    if (!ev) continue;
    auto* m = std::get_if<testing::WsClient::Message>(&*ev);
    if (!m) break;
    json msg = json::parse(m->text, nullptr, false);
    const json& d = msg.contains("data") ? msg["data"] : msg;
    if (!d.is_object() || !d.contains("kind")) continue;
    out.push_back(d);
    if (stop(out)) break;
  }
  return out;
}

// A door the fake upstream's request hook holds chosen requests at until the
// test opens it: the backend's jobs then reach a known point whatever the
// machine's load. Shared with the hook, and opened when the test's holder
// goes, so a failing test never leaves the fake's threads waiting.
class Door {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Holds the caller until the door opens (bounded, so a forgotten door
  // cannot hang the fake's shutdown).
  void pass() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 300s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct DoorHolder {
  std::shared_ptr<Door> door = std::make_shared<Door>();
  ~DoorHolder() { door->open(); }
};

testing::BackendOptions options(const fake::FakeUpstream& fake, const fs::path& dir) {
  testing::BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  o.env["QUIBEX_UPSTREAM"] = fake.url();
  o.env["QUIBEX_TEST_NOW"] = "2026-10-17T10:00:00+08:00";  // a Saturday: no end-of-day catch-up runs the day
  // The sites' request intervals, a twentieth as long: the start-up jobs make
  // hundreds of paced requests to the fake, whose answers need no spacing.
  o.env["QUIBEX_TEST_PACING"] = "0.05";
  o.data_dir = dir;
  return o;
}

json get(const testing::BackendProcess& p, const std::string& path) {
  testing::HttpOptions h;
  h.headers = {{"X-Quibex-Token", p.token()}};
  return json::parse(testing::http_request("GET", p.base_url() + path, "", h).body, nullptr, false);
}

TEST(BackfillBackend, FreshFolderRunsTheReferenceJobsThenTheBackfillWhichResumesAfterAKill) {
  fake::FakeUpstream fake;
  fake.load_fixtures(kFixtures);
  // Every stock's adjustment factors answer as the recorded one's.
  fake.add({"GET", "/sina.finance/realstock/company/*/hfq.js", "",
            {fake::Reply::text("var hfq = {\"total\": 1, \"data\": [{\"d\": \"2001-08-27\", \"f\": \"1.0000\"}]};")}});
  fake.add({"GET", "/sina.finance/realstock/company/klc_td_sh.txt", "",
            {fake::Reply::text(read_file(kFixtures / "sina/klc_td_sh.txt"))}});
  // Daily files of three bars each.
  auto day = [](const char* iso) { return *parse_iso_date(iso); };
  const std::vector<sina::KlcBar> three = {{day("2026-10-14"), 1680, 1695, 1675, 1690, 2100000, 3540000000},
                                           {day("2026-10-15"), 1690, 1700, 1685, 1695.5, 2200000, 3720000000},
                                           {day("2026-10-16"), 1695.5, 1702.3, 1688, 1701.2, 2349000, 3980000000}};
  for (const auto& code : kCodes)
    fake.add({"GET", daily_path(code), "", {fake::Reply::text(sina::testing::klc_daily_body(code, three))}});
  // On the first start the calendar is held until the socket below is
  // subscribed, so the socket sees every job's events; and the daily file of
  // every stock but the first one asked is held until the backend is killed,
  // so the kill comes in the middle of the backfill. On the second start the
  // daily files are held until that start's socket is subscribed, so it sees
  // the resumed backfill's first progress.
  DoorHolder subscribed, killed, resubscribed;
  auto first_daily = std::make_shared<std::string>();
  auto first_daily_mu = std::make_shared<std::mutex>();
  fake.set_on_request([sub = subscribed.door, kill = killed.door, resub = resubscribed.door, first_daily,
                       first_daily_mu](const fake::LoggedRequest& r) {
    if (r.path.ends_with("/klc_td_sh.txt")) sub->pass();
    if (!r.path.ends_with("/klc_kl.js")) return;
    {
      std::lock_guard lk(*first_daily_mu);
      if (first_daily->empty()) *first_daily = r.path;
      if (*first_daily == r.path) return;
    }
    kill->pass();
    resub->pass();
  });

  const fs::path dir = fs::temp_directory_path() / ("qx-backfill-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);

  // ---- first start: reference jobs, then the backfill, killed after the first symbol.
  std::set<std::string> marked;
  std::int64_t total = 0;
  {
    testing::BackendProcess p(options(fake, dir));
    auto ws = system_socket(p);
    subscribed.door->open();
    // The start-up jobs run one after another before the backfill: a bound
    // generous enough for a loaded machine, left as soon as the event comes.
    auto evs = system_events(*ws, 300s, [](const std::vector<json>& seen) {
      return std::count_if(seen.begin(), seen.end(),
                           [](const json& e) { return e["kind"] == "backfill_progress"; }) >= 1;
    });
    // The reference jobs finished before the backfill began, in the start-up order.
    std::vector<std::string> done_order;
    for (const auto& e : evs)
      if (e["kind"] == "sync_done") done_order.push_back(e["task_id"]);
    EXPECT_EQ(done_order, (std::vector<std::string>{"cn_calendar", "cn_symbols", "cn_groups", "us_groups", "hk_eod",
                                                    "jpkr_eod", "gl_eod", "cf_eod"}));
    std::vector<json> progress;
    for (const auto& e : evs)
      if (e["kind"] == "backfill_progress") progress.push_back(e);
    ASSERT_EQ(progress.size(), 1u) << "backfill did not start";
    total = progress[0]["total"].get<std::int64_t>();
    EXPECT_EQ(progress[0]["market"], "cn");
    EXPECT_EQ(progress[0]["done"], 1);
    ASSERT_GE(total, 2) << "the fixture code table should give several stocks";
    // The status route shows the running job.
    json status = get(p, "/api/v1/system/status")["data"];
    ASSERT_FALSE(status["backfill"].empty()) << status.dump();
    EXPECT_EQ(status["backfill"][0]["market"], "cn");
    EXPECT_TRUE(status["backfill"][0]["job_id"].is_string());

    ASSERT_TRUE(p.signal(SIGKILL));
    ASSERT_TRUE(p.wait_exit(20s));
  }
  killed.door->open();
  {
    db::DuckDB duck(dir / "market.duckdb");
    Table t = duck.df("SELECT scope FROM sync_state WHERE task = 'cn_backfill' AND scope <> '' "
                      "AND last_success_at IS NOT NULL");
    for (std::size_t i = 0; i < t.rows(); ++i) marked.insert(std::string(*t.col("scope").text(i)));
    duck.close();
  }
  ASSERT_GE(marked.size(), 1u);
  ASSERT_LT(static_cast<std::int64_t>(marked.size()), total);

  // ---- second start on the same folder: the `once` rule reruns the backfill.
  fake.clear_log();
  {
    testing::BackendProcess p(options(fake, dir));
    auto ws = system_socket(p);
    resubscribed.door->open();
    auto evs = system_events(*ws, 300s, [](const std::vector<json>& seen) {
      return seen.back()["kind"] == "sync_done" && seen.back()["task_id"] == "cn_backfill";
    });
    std::vector<std::string> kinds;
    std::vector<std::int64_t> dones;
    for (const auto& e : evs) {
      if (e["kind"] == "backfill_progress") dones.push_back(e["done"].get<std::int64_t>());
      if (e.value("task_id", "") == "cn_backfill" || e.value("scope", "") == "cn_backfill" ||
          e["kind"] == "backfill_progress")
        kinds.push_back(e["kind"]);
    }
    // One progress event per symbol left, counting on from those kept, then data_updated, then sync_done.
    std::vector<std::int64_t> want;
    for (auto d = static_cast<std::int64_t>(marked.size()) + 1; d <= total; ++d) want.push_back(d);
    EXPECT_EQ(dones, want);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], "data_updated");
    EXPECT_EQ(kinds.back(), "sync_done");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["ok"], true) << evs.back().dump();
    EXPECT_EQ(evs.back()["message"],
              "完成 " + std::to_string(total) + "/" + std::to_string(total) + "，失败 0");

    // Symbols marked before the kill were not fetched again.
    for (const auto& s : marked) EXPECT_TRUE(fake.requests(daily_path(sina_code(s))).empty()) << s << " fetched again";

    // The killed job ended as interrupted by the restart.
    // The job row is finished just after its sync_done event goes out.
    json jobs;
    for (int i = 0; i < 600; ++i) {
      jobs = get(p, "/api/v1/jobs?kind=cn_backfill&limit=10")["data"];
      if (jobs.size() == 2 && jobs[0]["status"] != "running" && jobs[1]["status"] != "running") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    const json& killed = jobs[0]["status"] == "failed" ? jobs[0] : jobs[1];
    const json& rerun = jobs[0]["status"] == "failed" ? jobs[1] : jobs[0];
    EXPECT_EQ(killed["status"], "failed") << jobs.dump();
    EXPECT_EQ(killed["error"], "后端重启，任务中断");
    EXPECT_EQ(rerun["status"], "succeeded") << jobs.dump();

    json status = get(p, "/api/v1/system/status")["data"];
    ASSERT_FALSE(status["backfill"].empty());
    EXPECT_EQ(status["backfill"][0]["done"], total);
    EXPECT_EQ(status["backfill"][0]["total"], total);

    // The complete pass started the sentiment history once; it marks its
    // success and reports its day counts, so a later complete pass starts
    // nothing more.
    auto sentiment_done = [](const std::vector<json>& seen) {
      return std::any_of(seen.begin(), seen.end(), [](const json& e) {
        return e["kind"] == "sync_done" && e["task_id"] == "sentiment_backfill";
      });
    };
    std::vector<json> later = evs;
    if (!sentiment_done(later)) later = system_events(*ws, 60s, sentiment_done);
    auto it = std::find_if(later.begin(), later.end(), [](const json& e) {
      return e["kind"] == "sync_done" && e["task_id"] == "sentiment_backfill";
    });
    ASSERT_NE(it, later.end()) << "no sync_done of sentiment_backfill";
    json sentiment;
    for (int i = 0; i < 600; ++i) {
      sentiment = get(p, "/api/v1/jobs?kind=sentiment_backfill")["data"];
      if (sentiment.size() == 1 && sentiment[0]["status"] != "running") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(sentiment.size(), 1u) << sentiment.dump();
    ASSERT_EQ(sentiment[0]["status"], "succeeded") << sentiment.dump();
    const json& days = sentiment[0]["result"];
    EXPECT_EQ((*it)["ok"], true);
    EXPECT_EQ((*it)["message"], "A 股 " + std::to_string(days["cn_days"].get<std::int64_t>()) + " 天、美股 " +
                                    std::to_string(days["us_days"].get<std::int64_t>()) + " 天");
    bool marked_success = false;
    const json tasks = get(p, "/api/v1/sync/tasks")["data"];
    for (const auto& t : tasks)
      if (t["id"] == "sentiment_backfill") marked_success = t["last_success_at"].is_string();
    EXPECT_TRUE(marked_success);

    testing::HttpOptions h;
    h.headers = {{"X-Quibex-Token", p.token()}};
    auto rerun_ref = testing::http_request("POST", p.base_url() + "/api/v1/sync/tasks/cn_backfill/run", "", h);
    ASSERT_EQ(rerun_ref.status, 200) << rerun_ref.body;
    auto again = system_events(*ws, 60s, [](const std::vector<json>& seen) {
      return seen.back()["kind"] == "sync_done" && seen.back()["task_id"] == "cn_backfill";
    });
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back()["task_id"], "cn_backfill") << "the second pass did not end";
    EXPECT_EQ(get(p, "/api/v1/jobs?kind=sentiment_backfill")["data"].size(), 1u);

    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }

  // Each stock holds its fixture's three bars once, its factors, and the recorded
  // stock its share counts and valuation rows.
  {
    db::DuckDB duck(dir / "market.duckdb");
    Table bars = duck.df(
        "SELECT s.symbol, count(b.date) AS n, count(DISTINCT b.date) AS d FROM securities s "
        "LEFT JOIN bars_daily b ON b.symbol = s.symbol WHERE s.market = 'cn' AND s.type = 'stock' "
        "GROUP BY s.symbol ORDER BY s.symbol");
    ASSERT_EQ(static_cast<std::int64_t>(bars.rows()), total);
    for (std::size_t i = 0; i < bars.rows(); ++i) {
      EXPECT_EQ(bars.col("n").number(i), 3) << *bars.col("symbol").text(i);
      EXPECT_EQ(bars.col("d").number(i), 3) << *bars.col("symbol").text(i);
    }
    Table factors = duck.df(
        "SELECT count(DISTINCT symbol) AS n FROM adj_factors WHERE symbol IN "
        "(SELECT symbol FROM securities WHERE market = 'cn' AND type = 'stock')");
    EXPECT_EQ(factors.col("n").number(0), static_cast<double>(total));
    Table moutai = duck.df(
        "SELECT (SELECT total_shares FROM securities WHERE symbol = 'SH:600519') AS shares, "
        "(SELECT count(*) FROM daily_metrics WHERE symbol = 'SH:600519' AND pe_ttm IS NOT NULL) AS vals");
    EXPECT_GT(moutai.col("shares").number(0), 0);
    EXPECT_GT(moutai.col("vals").number(0), 0);
    Table marks = duck.df("SELECT count(*) AS n FROM sync_state WHERE task = 'cn_backfill' AND scope = ''");
    EXPECT_EQ(marks.col("n").number(0), 1);
    duck.close();
  }
  fs::remove_all(dir);
}

TEST(BackfillBackend, CalendarAndBackfillStoreEveryTradingDayAndWholeHistoriesButNoImplausibleOne) {
  fake::FakeUpstream fake;
  fake.load_fixtures(kFixtures);
  fake.add({"GET", "/sina.finance/realstock/company/*/hfq.js", "",
            {fake::Reply::text("var hfq = {\"total\": 1, \"data\": [{\"d\": \"1991-04-03\", \"f\": \"1.0000\"}]};")}});
  // The code table also lists SPD Bank, whose daily file is the recorded answer.
  std::string codes = read_file(kFixtures / "em/code_table.json");
  auto put = [&codes](std::string_view from, std::string_view to) {
    auto at = codes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    codes.replace(at, from.size(), to);
  };
  put("\"total\": 7", "\"total\": 8");
  put("[{", "[{\"f12\": \"600000\", \"f14\": \"浦发银行\"}, {");
  fake.add({"GET", "/em.push2/api/qt/clist/get", "fid=f12&fs=m%3A0%20t%3A6", {fake::Reply::text(codes)}});
  // What each stock's daily file answers: Ping An Bank its recorded-shape file
  // of every session since 1991, SPD Bank the site's recorded answer, CATL a
  // history with a low above its close on 2026-10-15 (a changed or misread
  // answer, which no source fills in), the others one plain day.
  auto day = [](const char* iso) { return *parse_iso_date(iso); };
  const std::vector<sina::KlcBar> one = {{day("2026-10-16"), 10, 10.5, 9.8, 10.2, 1000000, 10200000}};
  const std::vector<sina::KlcBar> implausible = {{day("2026-10-14"), 10, 10.5, 9.8, 10.2, 1000000, 10200000},
                                                 {day("2026-10-15"), 10.3, 10.6, 10.25, 10.1, 900000, 9200000},
                                                 {day("2026-10-16"), 10.1, 10.5, 9.9, 10.4, 800000, 8200000}};
  std::map<std::string, std::string> answers = {
      {"sz000001", read_file(kFixtures / "sina/klc_kl_sz000001.js")},
      {"sh600000", read_file(kFixtures / "sina/klc_kl_sh600000.js")},
      {"sz300750", sina::testing::klc_daily_body("sz300750", implausible)},
  };
  for (const auto& code : kCodes)
    if (!answers.count(code)) answers[code] = sina::testing::klc_daily_body(code, one);
  for (const auto& [code, body] : answers) fake.add({"GET", daily_path(code), "", {fake::Reply::text(body)}});

  const fs::path dir = fs::temp_directory_path() / ("qx-backfill-1991-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  json done;
  {
    testing::BackendProcess p(options(fake, dir));
    auto ws = system_socket(p);
    auto evs = system_events(*ws, 300s, [](const std::vector<json>& seen) {
      return seen.back()["kind"] == "sync_done" && seen.back()["task_id"] == "cn_backfill";
    });
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.back()["task_id"], "cn_backfill") << "the backfill did not end in time";
    done = evs.back();
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }
  db::DuckDB duck(dir / "market.duckdb");
  // Every trading day of the recorded calendar, and the one day its list lacks.
  Table cal = duck.df(
      "SELECT count(*) AS n, CAST(min(date) AS VARCHAR) AS first, CAST(max(date) AS VARCHAR) AS last, "
      "count(*) FILTER (WHERE date = DATE '1992-05-04') AS added, "
      "count(*) FILTER (WHERE date = DATE '2026-10-01') AS holiday FROM trade_calendar WHERE market = 'cn'");
  EXPECT_EQ(cal.col("n").number(0), 8797);
  EXPECT_EQ(cal.col("first").text(0), "1990-12-19");
  EXPECT_EQ(cal.col("last").text(0), "2026-12-31");
  EXPECT_EQ(cal.col("added").number(0), 1);
  EXPECT_EQ(cal.col("holiday").number(0), 0);
  // Ping An Bank, listed 1991-04-03: one bar on every trading day to the last
  // session before the test's Saturday, with its turnover in yuan.
  Table bars = duck.df(
      "SELECT count(*) AS n, CAST(min(date) AS VARCHAR) AS first, CAST(max(date) AS VARCHAR) AS last, "
      "count(*) FILTER (WHERE amount > 0) AS with_amount, "
      "(SELECT count(*) FROM trade_calendar WHERE market = 'cn' AND date BETWEEN DATE '1991-04-03' AND "
      "DATE '2026-10-16') AS days FROM bars_daily WHERE symbol = 'SZ:000001'");
  EXPECT_EQ(bars.col("first").text(0), "1991-04-03");
  EXPECT_EQ(bars.col("last").text(0), "2026-10-16");
  EXPECT_GT(bars.col("n").number(0), 8000);
  EXPECT_EQ(bars.col("n").number(0) + 1, bars.col("days").number(0));  // 1992-05-04 is missing in the file too
  EXPECT_EQ(bars.col("with_amount").number(0), bars.col("n").number(0));
  // SPD Bank: all 6,402 sessions of the recorded answer since its listing,
  // with the values the site's own page shows.
  Table spd = duck.df(
      "SELECT count(*) AS n, CAST(min(date) AS VARCHAR) AS first, CAST(max(date) AS VARCHAR) AS last "
      "FROM bars_daily WHERE symbol = 'SH:600000'");
  EXPECT_EQ(spd.col("n").number(0), 6402);
  EXPECT_EQ(spd.col("first").text(0), "1999-11-10");
  EXPECT_EQ(spd.col("last").text(0), "2026-10-09");
  struct Row {
    const char* date;
    double open, high, low, close, volume, amount;
  };
  for (const Row& r : {Row{"1999-11-10", 29.5, 29.8, 27, 27.75, 174085100, 4859102435},
                       Row{"1999-11-19", 27.5, 27.53, 26.8, 26.88, 5375000, 145887121},
                       Row{"2013-09-10", 11, 11.49, 10.77, 11.4, 1198024064, 13328929792},
                       Row{"2026-10-09", 9.7, 9.74, 9.54, 9.54, 94795849, 915309833}}) {
    SCOPED_TRACE(r.date);
    Table b = duck.df(std::string("SELECT open, high, low, close, volume, amount FROM bars_daily "
                                  "WHERE symbol = 'SH:600000' AND date = DATE '") + r.date + "'");
    ASSERT_EQ(b.rows(), 1u);
    EXPECT_DOUBLE_EQ(b.col("open").number(0), r.open);
    EXPECT_DOUBLE_EQ(b.col("high").number(0), r.high);
    EXPECT_DOUBLE_EQ(b.col("low").number(0), r.low);
    EXPECT_DOUBLE_EQ(b.col("close").number(0), r.close);
    EXPECT_EQ(b.col("volume").number(0), r.volume);
    EXPECT_EQ(b.col("amount").number(0), r.amount);
  }
  // Both whole histories are marked; CATL's implausible answer left no bar
  // and an error row, and the run counted it failed.
  Table marks = duck.df(
      "SELECT scope, CAST(last_success_at IS NOT NULL AS INTEGER) AS ok, last_error FROM sync_state "
      "WHERE task = 'cn_backfill' AND scope IN ('SZ:000001', 'SH:600000', 'SZ:300750') ORDER BY scope");
  ASSERT_EQ(marks.rows(), 3u);
  EXPECT_EQ(marks.col("scope").text(0), "SH:600000");
  EXPECT_EQ(marks.col("ok").number(0), 1);
  EXPECT_EQ(marks.col("scope").text(1), "SZ:000001");
  EXPECT_EQ(marks.col("ok").number(1), 1);
  EXPECT_EQ(marks.col("scope").text(2), "SZ:300750");
  EXPECT_EQ(marks.col("ok").number(2), 0);
  EXPECT_FALSE(marks.col("last_error").is_null(2));
  // The file failed its plausibility check, not its transfer.
  EXPECT_NE(read_file(dir / "logs" / "backend.log")
                .find("sina.stock_zh_a_daily: bar of 2026-10-15 has a low above its open or close"),
            std::string::npos);
  Table catl = duck.df("SELECT count(*) AS n FROM bars_daily WHERE symbol = 'SZ:300750'");
  EXPECT_EQ(catl.col("n").number(0), 0);
  EXPECT_EQ(done["ok"], false) << done.dump();
  const std::string message = done.value("message", "");
  EXPECT_NE(message.find("，失败 1"), std::string::npos) << message;
  duck.close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx
