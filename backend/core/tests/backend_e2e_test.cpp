// The real quibex-backend executable: command line, ready line, data folder,
// pid file, stop paths, logging. Each test starts its own process.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/base/json.h"
#include "core/db/damage_mark.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/db/tests/damage.h"
#include "core/db/tests/temp_dir.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::BackendOptions;
using qx::testing::BackendProcess;
using qx::testing::http_request;
using qx::testing::run_backend;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BackendCli, HelpBadOptionsAndMissingToken) {
  auto help = run_backend({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("quibex-backend"), std::string::npos);
  EXPECT_NE(help.out.find("--data-dir"), std::string::npos);

  for (auto args : std::vector<std::vector<std::string>>{{"--port", "abc"}, {"--nope"}, {"--parent-pid", "x"}}) {
    auto r = run_backend(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
  }

  auto dir = testing::make_temp_dir("qx-notoken");
  auto r = run_backend({"--port", "0", "--data-dir", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  std::regex exact_line("(^|\n)QUIBEX_TOKEN is required\n");
  EXPECT_TRUE(std::regex_search(r.err, exact_line)) << r.err;
  std::filesystem::remove_all(dir);
}

TEST(BackendProcess, AStartThatFailsThrowsWithItsErrorOutput) {
  // The helper must stop its readers before the throw leaves the
  // constructor; otherwise the whole test program ends here.
  qx::testing::BackendOptions o;
  o.args = {"--nope"};
  try {
    qx::testing::BackendProcess p(o);
    ADD_FAILURE() << "a backend with a bad option reported ready";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Usage"), std::string::npos) << e.what();
  }
}

TEST(BackendProcess, ReadyLineHealthDataFolderAndPidFile) {
  BackendProcess p;
  std::regex ready(R"(^QUIBEX_READY \{"port": [1-9][0-9]*\}$)");
  auto out = p.stdout_text();
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - 1), ready)) << out;
  EXPECT_GT(p.port(), 0);

  auto health = http_request("GET", p.base_url() + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0"})");
  auto denied = http_request("GET", p.base_url() + "/api/v1/system/status");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, R"({"error":{"code":"UNAUTHORIZED","message":"未授权：令牌缺失或错误","detail":null}})");

  for (const char* entry : {"logs", "cache", "backups", "backtests", "journal", "user.sqlite3", "market.duckdb"}) {
    EXPECT_TRUE(std::filesystem::exists(p.data_dir() / entry)) << entry;
  }
  auto pid_doc = parse_json(read_text(p.data_dir() / "backend.pid"));
  ASSERT_TRUE(pid_doc.is_object());
  EXPECT_EQ(pid_doc.value("pid", 0), p.pid());

  // Log lines follow the fixed format; the token never appears.
  p.write_stdin("shutdown\n");
  ASSERT_TRUE(p.wait_exit(testing::kHangGuard));
  auto log_text = read_text(p.data_dir() / "logs" / "backend.log");
  ASSERT_FALSE(log_text.empty());
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) \S+ \S+: )");
  std::istringstream lines(log_text);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0]))) continue;  // trace continuation
    EXPECT_TRUE(std::regex_search(l, line)) << l;
  }
  EXPECT_EQ(log_text.find(p.token()), std::string::npos);
  EXPECT_EQ(p.stderr_text().find(p.token()), std::string::npos);
}

TEST(BackendProcess, ShutdownLineEndsItAndRemovesThePidFile) {
  BackendProcess p;
  p.write_stdin("Shutdown\n");
  EXPECT_FALSE(p.wait_exit(1500ms)) << "a line differing in case must not stop it";
  p.write_stdin("  shutdown \n");
  auto status = p.wait_exit(testing::kHangGuard);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(std::filesystem::exists(p.data_dir() / "backend.pid"));
}

// Writes a row, so that the user database's write-ahead log holds a commit.
void write_a_row(const BackendProcess& p) {
  ASSERT_EQ(testing::api_call(p, "POST", "/watchlists", R"({"name":"停止前"})").status, 200);
  ASSERT_TRUE(std::filesystem::exists(p.data_dir() / "user.sqlite3-wal"));
}

// Reads the portfolio (whose valuation watches the user database for commits
// on a connection of its own), runs `ask` and waits for the exit; reports the
// time the stop took and checks that user.sqlite3 holds everything alone: the
// last connection to close took the write-ahead log in and removed the -wal
// and -shm files. The user database closes before the market database's close
// begins, so that the window ending a backend slow to save the market
// database leaves it so.
void expect_clean_stop(BackendProcess& p, const std::string& how, const std::function<void()>& ask) {
  for (const char* read : {"/portfolio/summary", "/portfolio/positions"}) {
    ASSERT_EQ(testing::api_call(p, "GET", read).status, 200) << read;
  }
  const auto asked = std::chrono::steady_clock::now();
  ask();
  auto status = p.wait_exit(testing::kHangGuard);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(status) << how;
  EXPECT_EQ(*status, 0) << how;
  std::printf("stop on %s took %lld ms\n", how.c_str(), static_cast<long long>(took.count()));
  for (const char* rest : {"user.sqlite3-wal", "user.sqlite3-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(p.data_dir() / rest)) << rest << " left after a stop on " << how;
  }
  auto db = qx::db::SQLiteConnection(p.data_dir() / "user.sqlite3");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM watchlist_groups WHERE name = '停止前'").as_int(), 1) << how;
  const auto log_text = read_text(p.data_dir() / "logs" / "backend.log");
  const auto user_closed = log_text.find("user database closed");
  const auto market_closing = log_text.find("closing the market database");
  ASSERT_NE(user_closed, std::string::npos) << how;
  ASSERT_NE(market_closing, std::string::npos) << how;
  EXPECT_LT(user_closed, market_closing) << how;
}

TEST(BackendProcess, EndOfInputStopsOnlyWithStdinWatch) {
  {
    BackendProcess p;
    write_a_row(p);
    expect_clean_stop(p, "the end of input", [&] { p.close_stdin(); });
  }
  BackendOptions o;
  o.stdin_watch = false;
  BackendProcess p(o);
  p.close_stdin();
  EXPECT_FALSE(p.wait_exit(2500ms));
  EXPECT_EQ(http_request("GET", p.base_url() + "/health").status, 200);
  write_a_row(p);
  expect_clean_stop(p, "SIGTERM", [&] { p.signal(SIGTERM); });
}

// Writes that still wait for the user database when the stop begins (another
// process holds its write lock) outlast the grace for requests in flight and
// the stop's first close of that database: one waits in SQLite for the lock,
// up to its busy time, the others wait for their turn behind it on
// connections of their own, so that some still wait when the market database
// has closed, the last step before the process ends. The lock is let go just
// then: the backend lets those writes end before it exits, and their last
// connection takes the log into the file.
TEST(BackendProcess, WritesStillWaitingAtTheStopEndInTheUserDatabaseFile) {
  // The first runs out of its busy time before the stop is asked for, the
  // second about when the grace ends, and the third still waits when the
  // market database has closed, its busy time seconds from running out. No
  // more: what waits then has to end within the last close's wait for the
  // calls in use, and each write more in that queue takes its turn on a
  // loaded machine's processors.
  constexpr int kWriters = 3;
  BackendOptions o;
  o.args = {"--no-scheduler"};  // no start-up job queues its own writes behind them
  BackendProcess p(o);
  write_a_row(p);
  const auto log_path = p.data_dir() / "logs" / "backend.log";
  std::vector<std::thread> writers;
  std::atomic<int> answered{0};
  expect_clean_stop(p, "shutdown with writes waiting", [&] {
    qx::db::SQLiteConnection holder(p.data_dir() / "user.sqlite3");
    // Closed after a backend that died with a connection open, the holder
    // would be the last connection and take the log in on the backend's
    // behalf: it never does.
    sqlite3_db_config(holder.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    qx::db::tx(holder, [&] {
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
          testing::api_call(p, "POST", "/watchlists", Json{{"name", "迟写" + std::to_string(i)}}.dump());
          ++answered;
        });
      }
      // The first answer (its wait for the lock ran out) comes once the
      // others have long been waiting.
      ASSERT_TRUE(testing::eventually([&] { return answered > 0; }));
      p.write_stdin("shutdown\n");
      ASSERT_TRUE(testing::eventually(
          [&] { return read_text(log_path).find("market database closed") != std::string::npos; }));
    });
  });
  for (auto& t : writers) t.join();
  auto db = qx::db::SQLiteConnection(p.data_dir() / "user.sqlite3");
  EXPECT_GE(db.scalar("SELECT count(*) FROM watchlist_groups WHERE name LIKE '迟写%'").as_int(), 1)
      << "none of the writes waiting at the stop is in the file";
  EXPECT_EQ(db.scalar("PRAGMA integrity_check").as_text(), "ok");
}

// Stopped by SIGTERM while a start-up job and three more jobs run, each held
// in its fetch by the outside site until the stop has begun: then all learn
// of the stop at once and record how they ended while the stop closes the
// user database, so that closes of its connections meet. Several backends at
// once, so that their stops meet on loaded processors. Each exits 0 leaving
// user.sqlite3 whole on its own: no -wal or -shm beside it, and a copy of
// that file alone holds the row written before the stop and the jobs' rows.
TEST(BackendProcess, AStopDuringAStartUpJobLeavesTheUserDatabaseWhole) {
  constexpr int kBackends = 4;
  const std::vector<std::string> also_run = {"cn_symbols", "cn_groups", "us_groups"};
  const std::size_t jobs_each = also_run.size() + 1;
  // The outside site holds every request until the stops have begun.
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  std::size_t holding = 0;
  fake::FakeUpstream up;
  up.on("", "*", fake::Reply::text("no such page", 404));
  up.set_on_request([&](const fake::LoggedRequest&) {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
  });
  // Lets go of the requests; also when the row fails early, before the
  // site's threads are joined.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& held;
    void operator()() {
      {
        std::lock_guard lock(mu);
        held = false;
      }
      cv.notify_all();
    }
    ~Release() { (*this)(); }
  } release{mu, cv, held};
  BackendOptions o;
  o.env["QUIBEX_UPSTREAM"] = up.url();
  o.env["QUIBEX_KEYRING"] = "memory";
  std::vector<std::unique_ptr<BackendProcess>> ps;
  for (int i = 0; i < kBackends; ++i) {
    ps.push_back(std::make_unique<BackendProcess>(o));
    write_a_row(*ps.back());
  }
  for (auto& p : ps) {
    for (const auto& task : also_run) {
      const auto run = testing::api_call(*p, "POST", "/sync/tasks/" + task + "/run");
      ASSERT_EQ(run.status, 200) << run.body.dump();
    }
  }
  std::vector<std::vector<std::string>> job_ids(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    ASSERT_TRUE(testing::eventually([&] {
      const auto running = testing::api_call(*ps[i], "GET", "/jobs?status=running");
      if (running.status != 200 || running.body["data"].size() < jobs_each) return false;
      job_ids[i].clear();
      for (const auto& job : running.body["data"]) job_ids[i].push_back(job.value("id", ""));
      return true;
    })) << "the jobs do not all run";
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testing::kHangGuard, [&] { return holding >= ps.size() * jobs_each; }))
        << "the jobs asked the outside site " << holding << " times";
  }
  for (auto& p : ps) p->signal(SIGTERM);
  release();
  for (std::size_t i = 0; i < ps.size(); ++i) {
    SCOPED_TRACE("backend " + std::to_string(i));
    BackendProcess& p = *ps[i];
    auto status = p.wait_exit(testing::kHangGuard);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    for (const char* rest : {"user.sqlite3-wal", "user.sqlite3-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(p.data_dir() / rest)) << rest << " left by a stop during jobs";
    }
    testing_db::TempDir copy;
    std::filesystem::copy_file(p.data_dir() / "user.sqlite3", copy.path() / "user.sqlite3");
    auto db = qx::db::SQLiteConnection(copy.path() / "user.sqlite3");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM watchlist_groups WHERE name = '停止前'").as_int(), 1);
    for (const auto& id : job_ids[i]) {
      EXPECT_EQ(db.scalar("SELECT count(*) FROM jobs WHERE id = ?", {id}).as_int(), 1) << id;
    }
    EXPECT_EQ(db.scalar("PRAGMA integrity_check").as_text(), "ok");
  }
}

// The end of input can come before the server listens (a shell that quits
// while its backend starts). Several at once, so that some are mid start-up:
// each ends cleanly, and none announces a port it will not serve.
TEST(BackendProcess, EndOfInputDuringStartUpEndsCleanly) {
  BackendOptions o;
  o.wait_ready = false;
  std::vector<std::unique_ptr<BackendProcess>> ps;
  for (int i = 0; i < 8; ++i) {
    ps.push_back(std::make_unique<BackendProcess>(o));
    ps.back()->close_stdin();
  }
  for (auto& p : ps) {
    auto status = p->wait_exit(testing::kHangGuard);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
  }
}

TEST(BackendProcess, ParentGoneEndsIt) {
  pid_t parent = ::fork();
  if (parent == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  BackendOptions o;
  o.stdin_watch = false;
  o.args = {"--parent-pid", std::to_string(parent)};
  BackendProcess p(o);
  EXPECT_FALSE(p.wait_exit(2500ms));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  const auto gone = std::chrono::steady_clock::now();
  auto status = p.wait_exit(testing::kHangGuard);
  const auto took = std::chrono::steady_clock::now() - gone;
  ASSERT_TRUE(status) << "the backend outlived its parent";
  EXPECT_EQ(*status, 0);
  // The watcher looks every 2 s: the backend ends within a few of its looks,
  // its stop included, on the real clock.
  EXPECT_LT(took, 3 * 2s) << "the backend ended "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms after its parent";
}

TEST(BackendProcess, DevelopmentTokenOnlyInDevelopmentMode) {
  BackendOptions o;
  o.token = std::nullopt;
  o.args = {"--dev", "--no-scheduler"};
  BackendProcess p(o);
  qx::testing::HttpOptions with_dev_token;
  with_dev_token.headers = {{"X-Quibex-Token", "loc-probe"}};
  EXPECT_NE(http_request("GET", p.base_url() + "/api/v1/nope", "", with_dev_token).status, 401);
  EXPECT_NE(p.stderr_text().find("development token"), std::string::npos);
}

TEST(BackendProcess, StalePidFilesNeverStopTheStart) {
  auto dir = testing::make_temp_dir("qx-stale");
  {
    std::ofstream(dir / "backend.pid") << "garbage";
  }
  BackendOptions o;
  o.data_dir = dir;
  { BackendProcess p(o); }
  // A live process that is not a backend is left alone.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  { std::ofstream(dir / "backend.pid") << "{\"pid\":" << other << "}"; }
  {
    BackendProcess p(o);
    EXPECT_EQ(::kill(other, 0), 0);
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST(BackendProcess, ASecondBackendTakesOverTheDataFolder) {
  auto dir = testing::make_temp_dir("qx-takeover");
  BackendOptions o;
  o.data_dir = dir;
  BackendProcess first(o);
  BackendProcess second(o);
  auto status = first.wait_exit(testing::kHangGuard);
  ASSERT_TRUE(status) << "the stale backend was not ended";
  EXPECT_EQ(http_request("GET", second.base_url() + "/health").status, 200);
  second.write_stdin("shutdown\n");
  second.wait_exit(testing::kHangGuard);
  std::filesystem::remove_all(dir);
}

TEST(BackendProcess, ClosedStandardErrorDoesNotKillIt) {
  // The shell died and took the read end of our standard error with it: the
  // next log line must not end the process by SIGPIPE.
  auto dir = testing::make_temp_dir("qx-epipe");
  int in_pipe[2], out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::setenv("QUIBEX_TOKEN", "tok-epipe", 1);
    auto exe = BackendProcess::default_executable().string();
    auto data = dir.string();
    ::execl(exe.c_str(), exe.c_str(), "--port", "0", "--data-dir", data.c_str(), "--stdin-watch", nullptr);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(err_pipe[0]);  // nobody reads standard error any more
  std::string out;
  char buf[256];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(out.find("QUIBEX_READY"), std::string::npos) << out;
  ASSERT_EQ(::write(in_pipe[1], "shutdown\n", 9), 9);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (WIFEXITED(st)) {
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "backend.pid"));
  ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  std::filesystem::remove_all(dir);
}

TEST(BackendProcess, LockedMarketDatabaseExitsThreeAfterMigratingSqlite) {
  auto dir = testing::make_temp_dir("qx-locked");
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  ASSERT_TRUE(build);
  // A helper that is not a backend holds market.duckdb.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    auto exe = std::string(build) + "/bin/qx_duck_lock_holder";
    auto file = (dir / "market.duckdb").string();
    ::execl(exe.c_str(), exe.c_str(), file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char buf[16] = {0};
  ASSERT_GT(::read(from_child[0], buf, sizeof buf - 1), 0);
  ASSERT_EQ(std::string(buf).substr(0, 5), "READY");

  auto r = run_backend({"--port", "0", "--data-dir", dir.string()}, {{"QUIBEX_TOKEN", "tok-locked"}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.out.empty());
  std::regex fatal("(^|\n)QUIBEX_ERROR \\{\"code\":\"DB_LOCKED\"\\}\n");
  EXPECT_TRUE(std::regex_search(r.err, fatal)) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "user.sqlite3"));
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder must keep running";

  ::close(to_child[1]);
  ::waitpid(holder, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// The reason in the fatal line a failed start leaves on standard error, or
// a discarded value when there is none.
Json fatal_line(const std::string& err) {
  std::smatch m;
  static const std::regex line("(^|\n)QUIBEX_ERROR (\\{[^\n]*\\})\n");
  if (!std::regex_search(err, m, line)) return Json::value_t::discarded;
  return parse_json(m[2].str());
}

// Ways a database file gets damaged on a real machine: written over at its
// start, cut short, written over in its middle or where a table's rows lie,
// emptied.
void overwrite_start(const std::filesystem::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f << std::string(64, '#');
}

void cut_to_half(const std::filesystem::path& file) {
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
}

void random_middle(const std::filesystem::path& file) {
  constexpr std::size_t kBytes = 64 * 1024;
  const auto size = std::filesystem::file_size(file);
  ASSERT_GT(size, 2 * kBytes) << file;
  testing_db::write_random_bytes(file, size / 2 - kBytes / 2, kBytes);
}

// The trading days, which only the services read as they are built, after
// the migrations.
void random_calendar_days(const std::filesystem::path& file) {
  testing_db::write_random_bytes(file, testing_db::column_block_offset(file, "trade_calendar", "date"));
}

void empty(const std::filesystem::path& file) { std::filesystem::resize_file(file, 0); }

TEST(BackendProcess, ADamagedDatabaseFileIsNamedKeptAndExplained) {
  // A data folder made by a real start, with a backup of the user database
  // as the daily clean-up leaves one, to damage copies of.
  auto made = testing::make_temp_dir("qx-made");
  {
    BackendOptions o;
    o.data_dir = made;
    BackendProcess p(o);
    testing::api_call(p, "POST", "/watchlists", R"({"name":"自选"})");
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(testing::kHangGuard));
  }
  std::filesystem::copy_file(made / "user.sqlite3", made / "backups" / "user-20260105.sqlite3");
  {
    // Enough trading days, in no order, for a block of their own: a damaged
    // block shared with what the migrations read would fail them first.
    db::DuckDB duck(made / "market.duckdb");
    duck.execute(
        "INSERT INTO trade_calendar (market, date) SELECT 'cn', DATE '1990-01-01' + range::INTEGER FROM range(122880) "
        "ORDER BY hash(range)");
  }
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"garbage at the start", "user.sqlite3", overwrite_start},
      {"cut to half", "user.sqlite3", cut_to_half},
      {"random bytes in the middle", "user.sqlite3", random_middle},
      {"emptied beside its backups", "user.sqlite3", empty},
      {"garbage at the start", "market.duckdb", overwrite_start},
      {"cut to half", "market.duckdb", cut_to_half},
      {"random bytes in the middle", "market.duckdb", random_middle},
      {"random bytes over the trading days", "market.duckdb", random_calendar_days},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.name);
    auto dir = testing::make_temp_dir("qx-damaged");
    std::filesystem::copy(made, dir, std::filesystem::copy_options::recursive);
    const auto file = dir / c.file;
    c.damage(file);
    const std::string before = read_text(file);
    auto r = run_backend({"--port", "0", "--data-dir", dir.string()}, {{"QUIBEX_TOKEN", "tok-damaged"}});
    EXPECT_EQ(r.status, 1) << r.err;
    Json fatal = fatal_line(r.err);
    ASSERT_TRUE(fatal.is_object()) << r.err;
    EXPECT_EQ(fatal.value("code", ""), "START_FAILED");
    const std::string message = fatal.value("message", "");
    const bool user = c.file == "user.sqlite3";
    const std::vector<std::string> said =
        user ? std::vector<std::string>{"用户数据库文件已损坏，无法打开：" + file.string(), "保持原样",
                                        (dir / "backups").string(), "移到别处"}
             : std::vector<std::string>{"行情数据库文件已损坏，无法打开：" + file.string(), "保持原样", "移到别处",
                                        "重新下载"};
    for (const auto& words : said) EXPECT_NE(message.find(words), std::string::npos) << words << " in " << message;
    EXPECT_TRUE(read_text(file) == before) << "the damaged file must be left as it was";
    std::filesystem::remove_all(dir);
  }
  // A market database file an earlier start took for damaged and marked so
  // starts when what lies there now is no longer that file: an emptied one
  // holds no database, and is made anew (its data is downloaded again); a
  // backup made before the damage, put back, differs only where the damage
  // lies, and is opened as it is.
  const std::vector<Case> replaced = {
      {"emptied", "market.duckdb",
       [](const std::filesystem::path& file) {
         empty(file);
         db::mark_file_damaged(file, "not a valid DuckDB database file");
       }},
      {"its backup put back", "market.duckdb",
       [&](const std::filesystem::path& file) {
         random_middle(file);
         const auto dir = file.parent_path().string();
         EXPECT_EQ(run_backend({"--port", "0", "--data-dir", dir}, {{"QUIBEX_TOKEN", "tok-damaged"}}).status, 1);
         ASSERT_TRUE(std::filesystem::exists(db::damage_mark_path(file)));
         std::filesystem::copy_file(made / "market.duckdb", file, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::remove(file.string() + ".wal");  // the backup has none beside it
       }},
  };
  for (const Case& c : replaced) {
    SCOPED_TRACE(c.name);
    auto dir = testing::make_temp_dir("qx-replaced");
    std::filesystem::copy(made, dir, std::filesystem::copy_options::recursive);
    const auto file = dir / c.file;
    c.damage(file);
    BackendOptions o;
    o.data_dir = dir;
    BackendProcess p(o);
    ASSERT_EQ(testing::api_call(p, "GET", "/watchlists").status, 200);
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(testing::kHangGuard));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
    EXPECT_FALSE(std::filesystem::exists(db::damage_mark_path(file)));
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(made);
}

TEST(BackendProcess, AReadOnlyDataFolderFailsTheStartNamingTheFolder) {
  testing_db::TempDir dir;
  // A read-only file system where mounting is allowed (root), else a folder
  // without write permission.
  const bool mounted = ::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
  if (!mounted) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere and cannot mount here";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  auto r = run_backend({"--port", "0", "--data-dir", dir.path().string()}, {{"QUIBEX_TOKEN", "tok-ro"}});
  if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.err;
  Json fatal = fatal_line(r.err);
  ASSERT_TRUE(fatal.is_object()) << r.err;
  const std::string message = fatal.value("message", "");
  EXPECT_NE(message.find("数据文件夹无法写入：" + dir.path().string()), std::string::npos) << message;
  EXPECT_NE(message.find(mounted ? "只读文件系统" : "没有写入权限"), std::string::npos) << message;
}

TEST(BackendProcess, StartsWithoutHomeKeepingSecretsUnderThePasswordDatabaseHome) {
  BackendOptions o;
  o.env = {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"QUIBEX_KEYRING", "file"}};
  BackendProcess p(o);
  EXPECT_GT(p.port(), 0);
}

TEST(BackendProcess, AFullDiskIsSaidInTheUsersWordsAndWritesWorkOnceThereIsRoom) {
  testing_db::SmallDisk disk(48);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  BackendOptions o;
  o.data_dir = disk.path();
  BackendProcess p(o);
  ASSERT_EQ(testing::api_call(p, "POST", "/watchlists", R"({"name":"一"})").status, 200);
  disk.fill();
  // A write may still fit in space the database file holds already; the
  // next ones cannot.
  testing::ApiAnswer refused;
  for (int i = 0; i < 50 && refused.status != 500; ++i) {
    refused = testing::api_call(p, "POST", "/watchlists", Json{{"name", "满" + std::to_string(i)}}.dump());
  }
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["error"]["message"], "磁盘空间不足") << refused.body.dump();
  disk.free();
  EXPECT_EQ(testing::api_call(p, "POST", "/watchlists", R"({"name":"三"})").status, 200);
  p.write_stdin("shutdown\n");
  EXPECT_TRUE(p.wait_exit(testing::kHangGuard));
}

}  // namespace
}  // namespace qx
