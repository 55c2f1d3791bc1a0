// The pid file, the watchers and the command line, in-process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/process/cli.h"
#include "core/process/pid_file.h"
#include "core/process/worker_entry.h"
#include "core/process/watchers.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"

namespace qx {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn_sleep(const std::filesystem::path& exe, bool ignore_term) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);  // kept across exec
    ::execl(exe.c_str(), exe.c_str(), "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Set in the start of the program by the case below, so that a program that
// ran its cases after all would not start itself again from them.
constexpr const char* PROBE_VARIABLE = "QX_TEST_PROGRAM_PROBE";

class PidFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("qx-pid"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path pid_path() const { return dir_ / "backend.pid"; }
  void write(const std::string& text) { std::ofstream(pid_path()) << text; }
  std::filesystem::path dir_;
};

TEST_F(PidFile, WritesThisProcessWithoutNewline) {
  acquire_pid_file(pid_path());
  auto text = slurp(pid_path());
  EXPECT_EQ(read_pid_file(pid_path()), ::getpid());
  EXPECT_NE(text.find("\"started_at\":\""), std::string::npos);
  EXPECT_NE(text.find("+00:00\"}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  release_pid_file(pid_path());
  EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

TEST_F(PidFile, GarbageOrForeignFilesNameNoProcess) {
  for (const char* text : {"not json", "[1,2]", "{\"pid\":\"12\"}", "{}", ""}) {
    write(text);
    EXPECT_FALSE(read_pid_file(pid_path())) << text;
    acquire_pid_file(pid_path());
    EXPECT_EQ(read_pid_file(pid_path()), ::getpid()) << text;
  }
}

TEST_F(PidFile, ReleaseKeepsAFileOfAnotherProcess) {
  write("{\"pid\":1,\"started_at\":\"x\"}");
  release_pid_file(pid_path());
  EXPECT_TRUE(std::filesystem::exists(pid_path()));
}

TEST_F(PidFile, LiveProcessThatIsNotABackendIsLeftAlone) {
  pid_t pid = spawn_sleep("/bin/sleep", false);
  write("{\"pid\":" + std::to_string(pid) + "}");
  EXPECT_FALSE(is_backend_process(pid));
  acquire_pid_file(pid_path());
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(read_pid_file(pid_path()), ::getpid());
  ::kill(pid, SIGKILL);
  reaped_within(pid, std::chrono::seconds(5));
}

TEST_F(PidFile, StaleBackendIgnoringTermIsKilledAfterFiveSeconds) {
  // A copy of sleep under the backend's name stands in for a hung backend.
  auto fake = dir_ / "quibex-backend";
  std::filesystem::copy_file("/bin/sleep", fake);
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  pid_t pid = spawn_sleep(fake, true);
  // Until the child's exec is through, /proc shows this program in its place.
  ASSERT_TRUE(testing::eventually([&] { return is_backend_process(pid); }));
  write("{\"pid\":" + std::to_string(pid) + ",\"started_at\":\"2024-01-01T00:00:00+00:00\"}");
  // The stale process is our child, so reap it in the background as it dies.
  std::atomic<bool> reaped{false};
  std::thread reaper([&] { reaped = reaped_within(pid, std::chrono::seconds(20)); });
  auto t0 = std::chrono::steady_clock::now();
  acquire_pid_file(pid_path());
  auto waited = std::chrono::steady_clock::now() - t0;
  reaper.join();
  EXPECT_TRUE(reaped);
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(read_pid_file(pid_path()), ::getpid());
}

TEST(Watchers, ShutdownLineIsTrimmedAndCaseSensitive) {
  struct Case {
    const char* line;
    bool stops;
  };
  for (auto [line, stops] : {Case{"shutdown", true}, Case{"  shutdown \r", true}, Case{"\tshutdown", true},
                             Case{"Shutdown", false}, Case{"shutdown now", false}, Case{"", false}}) {
    EXPECT_EQ(is_shutdown_line(line), stops) << '"' << line << '"';
  }
  std::istringstream in("hello\nShutdown\n  shutdown \nnever read\n");
  int calls = 0;
  run_stdin_watch(in, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "never read");
}

// The watcher's waits are the test's: it sees the time between two looks
// (2 s, which a loaded machine cannot stretch) and ends the parent instead
// of waiting it out.
TEST(Watchers, ParentWatchLooksEveryTwoSecondsUntilTheParentIsGone) {
  using std::chrono::milliseconds;
  const pid_t parent = spawn_sleep("/bin/sleep", false);
  std::vector<milliseconds> waits;
  int stops = 0;
  run_parent_watch(
      parent, [] { return true; }, [&] { ++stops; },
      [&](milliseconds d) {
        waits.push_back(d);
        if (waits.size() == 3) {
          ::kill(parent, SIGKILL);
          ::waitpid(parent, nullptr, 0);
        }
      });
  EXPECT_EQ(waits, std::vector<milliseconds>(3, std::chrono::seconds(2)));
  EXPECT_EQ(stops, 1) << "the parent's end is seen at the next look";

  // A server asked to stop by other means ends the watch without a stop of its own.
  waits.clear();
  int looks = 0;
  run_parent_watch(
      ::getpid(), [&] { return ++looks <= 2; }, [&] { ++stops; }, [&](milliseconds d) { waits.push_back(d); });
  EXPECT_EQ(waits, std::vector<milliseconds>(2, std::chrono::seconds(2)));
  EXPECT_EQ(stops, 1);
}

// A test program started as a pool worker (its pools not pointed at the
// backend) or with a mistyped argument ends at once and runs no case: running
// them would start more pools, each starting the program again.
TEST(TestProgram, RunsNoCaseForAnArgumentItDoesNotKnow) {
  if (std::getenv(PROBE_VARIABLE)) GTEST_SKIP() << "started by this very case";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kWorkerMarker, "code", "--gtest_filter=TestProgram.*"},
        std::vector<std::string>{"--no-such-option", "--gtest_filter=TestProgram.*"}}) {
    SCOPED_TRACE(args.front());
    testing::RunResult r = testing::run_program(std::filesystem::read_symlink("/proc/self/exe"), args,
                                                {{PROBE_VARIABLE, "1"}}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("[ RUN"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(args.front() == kWorkerMarker ? "not a pool worker" : "unknown argument --no-such-option"),
              std::string::npos)
        << r.err;
  }
}

TEST(Cli, OptionsAndBadInput) {
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "quibex-backend");
    return parse_args(static_cast<int>(args.size()), args.data());
  };
  auto ok = parse({"--port", "0", "--data-dir", "/tmp/x", "--parent-pid", "12", "--stdin-watch", "--dev",
                   "--no-scheduler"});
  ASSERT_TRUE(std::holds_alternative<Options>(ok));
  auto o = std::get<Options>(ok);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.data_dir, std::filesystem::path("/tmp/x"));
  EXPECT_EQ(o.parent_pid, 12);
  EXPECT_TRUE(o.stdin_watch && o.dev && o.no_scheduler);
  EXPECT_EQ(std::get<Options>(parse({})).port, 8765);
  for (auto bad : std::vector<std::vector<const char*>>{{"--port", "abc"}, {"--bogus"}, {"--port", "70000"},
                                                        {"--parent-pid", "x"}, {"extra"}}) {
    ::testing::internal::CaptureStderr();
    auto r = parse(bad);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<ExitWith>(r)) << bad[0];
    EXPECT_EQ(std::get<ExitWith>(r).status, 2);
  }
}

}  // namespace
}  // namespace qx
