// The worker pool: sizes, batches and their order, the log, failures that
// stop every worker, a worker killed from outside, the total limit, a
// cancellation, calls the strategy announces itself, work handed to a
// worker still inside a call, a sanitizer's report
// from a worker (in the sanitized build), the backend dying under its
// workers, and no leaks after many failed computations.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/base/errors.h"
#include "core/testing/eventually.h"
#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Symbol k of the universe is marked by its first volume, so a strategy can
// pick it out.
const std::string kPick = "    k = df['volume'].iloc[0]\n";
const std::string kBusy = "    x = 0\n    for i in range(3000000):\n        x += i\n";
// The rest of a call that never ends by itself: the worker's timer is caught.
const std::string kEndless =
    "    while True:\n        try:\n            while True:\n                pass\n        except:\n            pass\n";

Universe marked_universe(int count) {
  auto u = random_universe(count, 30);
  for (int k = 0; k < count; ++k) u.symbols[k].volume[0] = k;
  return u;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::size_t children() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream status(std::string("/proc/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("PPid:", 0) == 0 && line.substr(line.find_first_not_of(" \t", 5)) == me) ++n;
    }
    ::closedir(d);
  }
  return n;
}

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_built_backend(); }
  static SignalsAnswer run(Pool& pool, const std::string& src, const Universe& u, RunOptions o = {}) {
    auto set = u.payloads();
    o.pool = &pool;
    return run_signals(code_spec(src), set, u.days, keep_all(), o);
  }
};

TEST(PoolSize, FollowsTheProcessorCount) {
  EXPECT_EQ(pool_size(4), 2);
  EXPECT_EQ(pool_size(2), 1);
  EXPECT_EQ(pool_size(std::nullopt), 1);
  EXPECT_EQ(pool_size(16), 4);
  EXPECT_EQ(pool_size(1), 1);
  // A process held to two processors gets the pool of a two-core machine,
  // however many the machine has.
  cpu_set_t all, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++kept;
  ASSERT_EQ(::sched_setaffinity(0, sizeof(two), &two), 0);
  const int pinned = make_pool("code")->size();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(pinned, 1);
  StrategySpec blocks{"blocks", nullptr, {}, {}}, code{"code", nullptr, {}, {}};
  EXPECT_FALSE(wants_pool(blocks, 150));
  EXPECT_TRUE(wants_pool(blocks, 200));
  EXPECT_TRUE(wants_pool(code, 1));
}

TEST_F(PoolTest, ResultsComeInPayloadOrderAndTheLogKeepsTwoHundredLines) {
  auto pool = make_pool("code", 2);
  auto u = marked_universe(150);
  // The first symbol's call is slow, so that the first batch ends after the
  // others; it stays far inside the per-call limit on a starved machine (ten
  // times the loop took over two seconds with three tests on two cores).
  const std::string src = "PARAMS = {}\nfor i in range(100):\n    print('line', i)\ndef signals(df, p):\n" + kPick +
                          "    if k == 0:\n        for i in range(300000):\n            k += 1\n" +
                          "    return df['close'] > 0, df['close'] < 0\n";
  std::vector<std::size_t> progress;
  RunOptions o;
  o.progress = [&](std::size_t done, std::size_t all) {
    EXPECT_EQ(all, 3u);
    progress.push_back(done);
  };
  auto a = run(*pool, src, u, o);
  ASSERT_EQ(a.results.size(), 150u);
  for (int k = 0; k < 150; ++k) EXPECT_EQ(a.results[k].symbol, u.symbols[k].symbol);
  EXPECT_EQ(a.log.size(), 200u);
  EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(pool->pids().size(), 2u);  // kept for the next computation
}

TEST_F(PoolTest, AFailureInTheThirdBatchStopsEveryWorkerAndArrivesWhole) {
  auto pool = make_pool("code", 2);
  auto u = marked_universe(150);
  const std::string src = "PARAMS = {}\ndef signals(df, p):\n" + kPick +
                          "    if k == 120:\n        return {}['missing'], 1\n    return df['close'] > 0, df['close'] < 0\n";
  try {
    run(*pool, src, u);
    FAIL() << "no failure";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "CODE_RUNTIME");
    EXPECT_EQ(e.message(), "策略代码出错（第 5 行：KeyError: 'missing'）");
    // An error without a detail (a timeout on a starved machine) fails here
    // rather than ending the program.
    EXPECT_EQ(e.detail() ? *e.detail() : Json(), (Json{{"line", 5}})) << e.code() << ": " << e.message();
  }
  EXPECT_TRUE(pool->pids().empty());
  // The next computation starts fresh workers.
  EXPECT_EQ(run(*pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u).results.size(), 150u);
}

TEST_F(PoolTest, AWorkerKilledFromOutsideFailsThePoolNamingTheSignal) {
  auto pool = make_pool("code", 2);
  auto u = marked_universe(150);
  run(*pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u);
  auto pids = pool->pids();
  ASSERT_EQ(pids.size(), 2u);
  std::thread killer([&] {
    EXPECT_TRUE(qx::testing::eventually([&] { return in_call(pids[1]); }, std::chrono::seconds(60)));
    ::kill(pids[1], SIGKILL);
  });
  try {
    run(*pool, "def signals(df, p):\n" + kSayInCall + kBusy + "    return df['close'] > 0, df['close'] < 0\n", u);
    ADD_FAILURE() << "no failure";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "WORKER_FAILED");
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_NE(e.message().find("SIGKILL"), std::string::npos) << e.message();
  }
  killer.join();
  for (auto pid : pids) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_TRUE(pool->pids().empty());
  EXPECT_EQ(run(*pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u).results.size(), 150u);
}

// The total limit is read on the pool's clock, which the test moves: the
// computation goes on a moment short of its limit and fails once the limit
// is reached. The work (1,000 calls of 0.2 s each on one worker) cannot end
// by itself within twice the hang guard.
TEST_F(PoolTest, TheTotalLimitIsKeptOnThePoolsClock) {
  auto clock = std::make_shared<ManualClock>();
  Pool pool(WorkerMode::code, 1, clock);
  auto u = marked_universe(1000);
  const std::string slow =
      "def signals(df, p):\n    np.ctypeslib.ctypes.CDLL(None).usleep(200000)\n"
      "    return df['close'] > 0, df['close'] < 0\n";
  ClockDriver drive(clock, std::chrono::milliseconds(999), std::chrono::seconds(1));
  RunOptions limited;
  limited.limit_sec = 1;
  limited.cancel_check = drive.check();
  try {
    run(pool, slow, u, limited);
    ADD_FAILURE() << "no timeout";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "CODE_TIMEOUT");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(drive.moved(), 2);
  EXPECT_TRUE(pool.pids().empty());
}

// A cancellation is seen within about a second with a pool: the pool waits
// for its workers at most a second at a time before it asks the check
// again, also while no worker answers (a block worker held stopped: no call
// of it has a deadline that would end a wait sooner). The row reads every
// wait the pool asks for, whatever the machine's load; a cancellation then
// stops the workers.
TEST_F(PoolTest, ACancellationIsAskedForEverySecondAndStopsTheWorkers) {
  constexpr auto kSecond = std::chrono::milliseconds(1000);
  std::vector<std::chrono::milliseconds> waits;
  Pool pool(WorkerMode::blocks, 1, nullptr, [&](std::span<pollfd> channels, std::chrono::milliseconds at_most) {
    waits.push_back(at_most);
    // A longer wait fails the row below; it need not be sat through.
    return ::poll(channels.data(), channels.size(), static_cast<int>(std::min(at_most, kSecond).count()));
  });
  auto u = marked_universe(10);
  StrategySpec spec{"blocks", std::make_shared<const Json>(parse_json_or_throw(
                                  R"({"version": 1, "entry": {"op": ">", "left": {"field": "close"}, "right": 0}})", "doc")),
                    {}, {}};
  auto set = u.payloads();
  RunOptions o;
  o.pool = &pool;
  ASSERT_EQ(run_signals(spec, set, u.days, keep_all(), o).results.size(), 10u);  // a ready worker
  const auto pids = pool.pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
  waits.clear();
  std::size_t checks = 0;
  o.cancel_check = [&] {
    if (++checks == 3) throw std::runtime_error("cancelled");
  };
  EXPECT_THROW(run_signals(spec, set, u.days, keep_all(), o), std::runtime_error);
  EXPECT_EQ(waits.size(), 3u);  // one wait before each check
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_LE(waits[i], kSecond) << "wait " << i;
  EXPECT_TRUE(pool.pids().empty());
  EXPECT_TRUE(gone(pids[0]));
}

// The same on the real clock and the pool's own wait: a code worker inside
// a call that never ends by itself (its timer caught) is stopped a moment
// after the cancellation is asked, well before its call's own limit and
// grace (three seconds) would end it; the bound is a few times the second
// the pool waits at most. The hang guard is the computation's alone.
TEST_F(PoolTest, ACodeWorkerInsideACallIsStoppedWithinSecondsOfACancellation) {
  constexpr auto kBound = std::chrono::seconds(4);
  auto pool = make_pool("code", 1);
  auto u = marked_universe(1);
  run(*pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u);  // a ready worker
  const auto pids = pool->pids();
  ASSERT_EQ(pids.size(), 1u);
  std::atomic<bool> asked{false};
  Clock::time_point asked_at{};
  std::thread canceller([&] {
    if (qx::testing::eventually([&] { return in_call(pids[0]); })) asked_at = Clock::now();
    asked = true;
  });
  RunOptions o;
  o.cancel_check = [&] {
    if (asked) throw std::runtime_error("cancelled");
  };
  std::string ended;
  try {
    run(*pool, "def signals(df, p):\n" + kSayInCall + kEndless, u, o);
  } catch (const QxError& e) {
    ended = e.code() + ": " + e.message();
  } catch (const std::exception& e) {
    ended = e.what();
  }
  const auto stopped_at = Clock::now();
  canceller.join();
  ASSERT_NE(asked_at, Clock::time_point{}) << "the call never began: " << ended;
  EXPECT_EQ(ended, "cancelled");
  EXPECT_LT(stopped_at - asked_at, kBound) << std::chrono::duration<double>(stopped_at - asked_at).count() << " s";
  EXPECT_TRUE(pool->pids().empty());
  EXPECT_TRUE(gone(pids[0]));
}

// Strategy code can write frames onto its worker's channel. A call it
// announces itself (again, out of turn, or past its task's symbols) would
// give it a fresh clock while it holds its timer off: each is a breach of
// the protocol, seen while the strategy still runs, and the next computation
// starts fresh workers.
TEST_F(PoolTest, CallsAnnouncedByTheStrategyBreakTheProtocol) {
  auto pool = make_pool("code", 1);
  auto u = marked_universe(3);  // one task: loading (call 0), then calls 1 to 3
  struct Case {
    std::string name, frames, ended;
  } cases[] = {
      {"its own call again", "S(1)", "a call announced twice"},
      {"an earlier call", "S(0)", "a call announced twice"},
      {"a later call out of turn", "S(3)", "a call announced out of turn"},
      {"the task's other calls, then one more", "S(2) + S(3) + S(4)", "more calls than the work holds"},
      {"a call without its number", "n8(0) + b'S'", ""},
  };
  for (const auto& c : cases) {
    const std::string src = "PARAMS = {}\nn8 = lambda n: n.to_bytes(8, 'little')\nS = lambda k: n8(8) + b'S' + n8(k)\n"
                            "def signals(df, p):\n" + kPick +
                            "    if k == 0:\n"
                            "        pd.io.common.os.write(3, " + c.frames + ")\n"
                            "        while True:\n"
                            "            try:\n"
                            "                while True:\n"
                            "                    pass\n"
                            "            except:\n"
                            "                pass\n"
                            "    return df['close'] > 0, df['close'] < 0\n";
    try {
      run(*pool, src, u);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "WORKER_FAILED") << c.name << ": " << e.message();
      EXPECT_EQ(e.message(), "策略计算进程发来不合约定的消息，已被终止") << c.name;
      if (!c.ended.empty() && e.detail()) {
        EXPECT_EQ(e.detail()->value("ended", ""), c.ended) << c.name;
      }
    }
    EXPECT_TRUE(pool->pids().empty()) << c.name;
  }
  EXPECT_EQ(run(*pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u).results.size(), 3u);
}

// A strategy can write its batch's answer itself at its first call and stay
// inside that call, its timer caught. The pool takes the answer and hands
// the worker the next batch, which it never reads: that work's clock runs
// from the hand-over, so the computation fails in a call's time, not before
// the call's limit and at the latest a second past it (on the pool's clock,
// which the test moves once the hand-over is done), and the next one starts
// fresh workers.
TEST_F(PoolTest, AWorkerHandedWorkWhileStillInACallFailsInACallsTime) {
  auto clock = std::make_shared<ManualClock>();
  auto pool = std::make_unique<Pool>(WorkerMode::code, 1, clock);
  auto u = marked_universe(51);  // two batches for the one worker
  const std::string src =
      "PARAMS = {}\nn8 = lambda n: n.to_bytes(8, 'little')\n"
      // Each of the first batch's 50 symbols skipped: no signals, no log.
      "skipped = lambda k: n8(9) + b'SZ:%d' % (100000 + k) + b'\\1' + n8(0) * 5 + b'\\0'\n"
      "body = n8(50) + b''.join(skipped(k) for k in range(50)) + n8(0)\n"
      "def signals(df, p):\n" + kPick +
      "    if k == 0:\n"
      "        pd.io.common.os.write(3, n8(len(body)) + b'D' + body)\n"
      "        while True:\n"
      "            try:\n"
      "                np.ctypeslib.ctypes.CDLL(None).sleep(1)\n"
      "            except:\n"
      "                pass\n"
      "    return df['close'] > 0, df['close'] < 0\n";
  // The first batch's answer is in: the next round hands over the second.
  bool answered = false;
  ClockDriver drive(clock, std::chrono::milliseconds(1999), std::chrono::seconds(3), [&] { return answered; });
  RunOptions o;
  o.progress = [&](std::size_t done, std::size_t) { answered = done >= 1; };
  o.cancel_check = drive.check();
  try {
    run(*pool, src, u, o);
    ADD_FAILURE() << "no failure";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "CODE_TIMEOUT") << e.message();
    EXPECT_EQ(e.message(), "策略代码运行超时");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(drive.moved(), 2);
  EXPECT_TRUE(pool->pids().empty());
  EXPECT_EQ(run(*pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u).results.size(), 51u);
}

// The stand-in backend's pool reads a clock that never moves, and its
// strategy catches the worker's own timer: each call lasts until something
// ends the worker, however late the second one starts (on a loaded machine it
// may still be starting when the first is long inside its call).
TEST_F(PoolTest, WorkersEndWhenTheBackendIsKilled) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The stand-in backend: starts two workers, tells their ids, then waits
    // on an endless computation.
    ::close(pipefd[0]);
    try {
      Pool pool(WorkerMode::code, 2, std::make_shared<ManualClock>());
      auto u = marked_universe(100);
      run(pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u);
      auto pids = pool.pids();
      (void)!::write(pipefd[1], pids.data(), pids.size() * sizeof(pid_t));
      ::close(pipefd[1]);
      run(pool, "def signals(df, p):\n" + kSayInCall + kEndless, u);
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(::read(pipefd[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(pipefd[0]);
  // Killed while both workers are inside their endless calls.
  EXPECT_TRUE(qx::testing::eventually([&] { return in_call(pids[0]) && in_call(pids[1]); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // They end by themselves; how soon depends on the machine's load (an
  // instrumented worker took over two seconds on two busy cores).
  EXPECT_TRUE(qx::testing::eventually([&] { return gone(pids[0]) && gone(pids[1]); }));
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_TRUE(gone(pids[1]));
}

#ifdef QX_SANITIZED_BUILD
// A sanitizer's finding in a worker fails its computation and is reported on
// the standard error the worker was given, a file as well as a pipe.
TEST_F(PoolTest, AWorkersSanitizerReportReachesItsStandardErrorFile) {
  const auto path = std::filesystem::temp_directory_path() / ("qx-worker-report-" + std::to_string(::getpid()));
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  ::close(file);
  std::optional<QxError> failed;
  {
    auto pool = make_pool("code", 1);  // its worker starts with the file as its standard error
    try {
      run(*pool,
          "PARAMS = {}\ndef signals(df, p):\n    C = np.ctypeslib.ctypes\n    b = C.create_string_buffer(4096)\n"
          "    C.memset(C.addressof(b) + 4096, 0, 64)\n    return df['close'] > 0, df['close'] < 0\n",
          marked_universe(1));
    } catch (const QxError& e) {
      failed = e;
    }
  }
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  const std::string report((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->message().find("SIGABRT"), std::string::npos) << failed->message();
  EXPECT_NE(report.find("AddressSanitizer"), std::string::npos) << report;
}
#endif

TEST_F(PoolTest, AnInvalidBlockDocumentFailsInTheWorkerAsItFailsHere) {
  auto pool = make_pool("blocks", 1);
  auto u = marked_universe(10);
  auto doc = parse_json_or_throw(R"({"version": 2, "entry": {"op": "<>", "left": 1, "right": 2}})", "doc");
  StrategySpec spec{"blocks", std::make_shared<const Json>(doc), {}, {}};
  auto set = u.payloads();
  RunOptions o;
  o.pool = pool.get();
  QxError here("", 0, ""), there("", 0, "");
  try {
    run_signals(spec, set, u.days, keep_all());
  } catch (const QxError& e) {
    here = e;
  }
  try {
    run_signals(spec, set, u.days, keep_all(), o);
  } catch (const QxError& e) {
    there = e;
  }
  EXPECT_EQ(here.code(), "DSL_INVALID");
  EXPECT_EQ(there.code(), here.code());
  EXPECT_EQ(there.http_status(), here.http_status());
  EXPECT_EQ(there.message(), here.message());
  ASSERT_TRUE(there.detail() && here.detail());
  EXPECT_EQ(*there.detail(), *here.detail());
  EXPECT_EQ((*there.detail())["errors"].size(), 2u);
}

TEST_F(PoolTest, BuildDescribesACodeStrategyThroughAOneOffWorker) {
  auto spec = code_spec("PARAMS = {'n': 5, 'on': True}\nprint('top')\ndef signals(df, p):\n    return 1, 2\n");
  spec.params = {{"extra", 2}};
  auto info = build(spec);
  EXPECT_EQ(info.params, (ParamMap{{"n", 5}, {"on", 1}, {"extra", 2}}));
  EXPECT_EQ(info.log, (std::vector<std::string>{"top"}));
  EXPECT_EQ(info.entry_reason, (std::vector<std::string>{"代码策略入场信号"}));
  EXPECT_FALSE(info.risk[0]);
  EXPECT_EQ(info.filters, EntryFilters{});
  try {
    build(code_spec("PARAMS = [1]\ndef signals(df, p):\n    return 1, 2\n"));
    ADD_FAILURE() << "no failure";
  } catch (const QxError& e) {
    EXPECT_EQ(e.code(), "CODE_INVALID");
    EXPECT_EQ(e.message(), "PARAMS 应为 {名称: 数字}");
  }
}

TEST_F(PoolTest, ABlockWorkerNeverStartsTheInterpreter) {
  auto pool = make_pool("blocks", 1);
  auto u = marked_universe(10);
  StrategySpec spec{"blocks", std::make_shared<const Json>(parse_json_or_throw(
                                  R"({"version": 1, "entry": {"op": ">", "left": {"field": "close"}, "right": 0}})", "doc")),
                    {}, {}};
  auto set = u.payloads();
  RunOptions o;
  o.pool = pool.get();
  EXPECT_EQ(run_signals(spec, set, u.days, keep_all(), o).results.size(), 10u);
  ASSERT_EQ(pool->pids().size(), 1u);
  std::ifstream maps("/proc/" + std::to_string(pool->pids()[0]) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), {});
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("numpy"), std::string::npos);
}

TEST_F(PoolTest, HundredFailedComputationsLeaveNoThreadDescriptorOrChildBehind) {
  auto u = marked_universe(60);
  auto code_pool = make_pool("code", 1);
  run(*code_pool, "def signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", u);
  code_pool->stop();
  const auto threads = entries_in("/proc/self/task"), fds = entries_in("/proc/self/fd"), kids = children();
  const std::string failing[] = {
      "def signals(df, p):\n    return 1, 2, 3\n",
      "def signals(df, p):\n    return 1 / 0, 1\n",
      "import os\ndef signals(df, p):\n    return 1, 2\n",
      "def signals(df, p):\n    while True:\n        pass\n",
  };
  for (int i = 0; i < 100; ++i) {
    auto pool = make_pool(i % 10 == 0 ? "code" : "blocks", 2);
    StrategySpec spec = i % 10 == 0 ? code_spec(failing[(i / 10) % 4]) : StrategySpec{"blocks", nullptr, {}, {}};
    auto set = u.payloads();
    RunOptions o;
    o.pool = pool.get();
    EXPECT_THROW(run_signals(spec, set, u.days, keep_all(), o), QxError) << i;
  }
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  EXPECT_EQ(children(), kids);
}

}  // namespace
}  // namespace qx::strategy
