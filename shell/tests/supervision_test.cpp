// Backend supervision against fake backend scripts (fixtures/fake-backend.sh),
// and the protocol's parsers as tables.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "core/base/app_dirs.h"
#include "supervision/backend_supervisor.h"
#include "supervision/protocol.h"
#include "test_support.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;
using testing::is_hex32;
using testing::pump_until;
using testing::read_file;
using testing::read_lines;
using testing::write_file;

TEST(Token, Uuid4SimpleFormSetsVersionAndVariantOnly) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  // The version is the high half of byte 6, hex digit 12, and becomes 4. The variant is the top
  // two bits of byte 8, digit 16, and becomes binary 10: 0x00 turns into 0x80 and 0xff into 0xbf.
  // This is why a random token has one of 8, 9, a or b there.
  EXPECT_EQ(uuid4_simple(zeros), "00000000000040008000000000000000");
  EXPECT_EQ(uuid4_simple(ones), "ffffffffffff4fffbfffffffffffffff");

  std::string a = make_token();
  std::string b = make_token();
  EXPECT_TRUE(is_hex32(a)) << a;
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(ReadyLine, AcceptsOnlyTheMarkerWithOneJsonObjectHoldingAnIntegerPort) {
  struct Case {
    std::string line;
    std::optional<int> port;
  };
  // Trimming comes before the marker is compared, so "QUIBEX_READY " alone loses its space and no
  // longer matches. The form of the number matters and not only its value: 8.765e3 equals 8765 and
  // -0 equals 0, yet both are refused.
  const std::vector<Case> cases = {
      {R"(QUIBEX_READY {"port": 8765})", 8765},
      {"  QUIBEX_READY {\"port\": 8765}  \r\n", 8765},
      {"\t\xe3\x80\x80QUIBEX_READY {\"port\": 8765}\xe3\x80\x80\n", 8765},  // ideographic spaces trimmed
      {R"(QUIBEX_READY  {"port": 8765})", 8765},                             // JSON may start with white space
      {R"(QUIBEX_READY {"port":8765,"pid":12,"extra":{"a":[1]}})", 8765},
      {R"(QUIBEX_READY {"port": 0})", 0},
      {R"(QUIBEX_READY {"port": 65535})", 65535},
      {"QUIBEX_READY {\"port\": 5, \"note\": \"\xff\"}", 5},  // invalid UTF-8 is replaced, not fatal
      {R"(QUIBEX_READY{"port": 8765})", std::nullopt},
      {R"(QUIBEX_READY {"port": 8765.0})", std::nullopt},
      {R"(QUIBEX_READY {"port": 8.765e3})", std::nullopt},
      {R"(QUIBEX_READY {"port": "8765"})", std::nullopt},
      {R"(QUIBEX_READY {"port": 8765} trailing)", std::nullopt},
      {R"(QUIBEX_READY {"port": 8765}{})", std::nullopt},
      {R"(QUIBEX_READY {"port": -1})", std::nullopt},
      {R"(QUIBEX_READY {"port": -0})", std::nullopt},
      {R"(QUIBEX_READY {"port": 65536})", std::nullopt},
      {R"(QUIBEX_READY {"port": null})", std::nullopt},
      {R"(QUIBEX_READY {"Port": 8765})", std::nullopt},
      {R"(QUIBEX_READY [8765])", std::nullopt},
      {R"(QUIBEX_READY 8765)", std::nullopt},
      {"QUIBEX_READY ", std::nullopt},
      {"QUIBEX_READY", std::nullopt},
      {R"(quibex_ready {"port": 8765})", std::nullopt},
      {R"(INFO QUIBEX_READY {"port": 8765})", std::nullopt},
      // Nesting past the JSON reader's bound is refused like malformed text.
      {R"(QUIBEX_READY {"port": 8765, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::uint16_t> got = parse_ready_line(c.line);
    if (c.port) {
      // ASSERT and not EXPECT, because the next line reads the value.
      ASSERT_TRUE(got.has_value()) << c.line;
      EXPECT_EQ(*got, *c.port) << c.line;
    } else {
      // The streamed *got is evaluated only when the expectation fails, and then there is a value.
      EXPECT_FALSE(got.has_value()) << c.line << " gave " << *got;
    }
  }
}

TEST(FatalLine, GivesTheTextMessageOfTheMarkedJsonObject) {
  // A marked line without a usable text gives the same nothing as an ordinary log line. The
  // DB_LOCKED row is such a case, and its words come from end_reason through exit status 3. A
  // number as message is not turned into text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"QUIBEX_ERROR {\"code\":\"START_FAILED\",\"message\":\"数据文件夹无法写入：/d\"}\n", "数据文件夹无法写入：/d"},
      {"  QUIBEX_ERROR {\"message\": \"x\"}  \r\n", "x"},
      {R"(QUIBEX_ERROR {"code":"DB_LOCKED"})", std::nullopt},
      {R"(QUIBEX_ERROR {"message": 3})", std::nullopt},
      {R"(QUIBEX_ERROR {"message": "x"} tail)", std::nullopt},
      {R"(QUIBEX_ERROR{"message": "x"})", std::nullopt},
      {R"(ERROR QUIBEX_ERROR {"message": "x"})", std::nullopt},
      {"2026-01-05 10:00:00,000 CRITICAL quibex.main MainThread: start-up failed", std::nullopt},
  };
  for (const auto& [line, message] : cases) EXPECT_EQ(parse_fatal_message(line), message) << line;
}

TEST(EndReason, NamesTheHeldMarketDatabaseAProgramThatCouldNotStartOrTheLog) {
  const std::filesystem::path dir = "/data/com.quibex.app";
  const std::filesystem::path program = "/opt/quibex/quibex-backend";
  const std::string log = "/data/com.quibex.app/logs/backend.log";
  // The wording is spelled out here and not built with unstartable_head and reinstall_ending, so a
  // change in either helper shows up as a failure. The way the program ended goes between this
  // part and the next.
  const std::string cut_short = "数据服务程序无法启动：/opt/quibex/quibex-backend（它还没写下日志就";
  const std::string reinstall = "，程序文件可能已损坏）。请重新安装 quibex，再重启数据服务";
  struct Case {
    BackendEnd end;
    std::string words;
  };
  // The fields are exit status, got_going and log_exists. Status 3 is decided before the other two
  // count, so {3, false, false} reads like {3, true, true}. The row with 127 has a log but did not
  // get going, so the log is not mentioned.
  const std::vector<Case> cases = {
      {{3, true, true},
       "行情数据库正被另一个程序占用：/data/com.quibex.app/market.duckdb。请关掉占用它的程序（比如另一个正在运行的 quibex）"
       "后重启数据服务。"},
      {{3, false, false}, end_reason({3, true, true}, dir, program)},
      {{1, true, true}, "数据服务意外退出（退出码 1），原因见日志：" + log + "。"},
      {{0, true, true}, "数据服务意外退出（退出码 0），原因见日志：" + log + "。"},
      {{std::nullopt, true, true}, "数据服务被信号意外结束，原因见日志：" + log + "。"},
      // Ended before its ready line and before a line of its log.
      {{std::nullopt, false, false}, cut_short + "被信号结束了" + reinstall},
      {{127, false, true}, cut_short + "以退出码 127 退出了" + reinstall},
      // Got going, but the log is gone or empty: pointed at nowhere.
      {{std::nullopt, true, false}, "数据服务被信号意外结束，没有留下日志。请重启数据服务。"},
      {{1, true, false}, "数据服务意外退出（退出码 1），没有留下日志。请重启数据服务。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(end_reason(c.end, dir, program), c.words)
        << (c.end.exit_status ? std::to_string(*c.end.exit_status) : "signal") << " " << c.end.got_going << " "
        << c.end.log_exists;
  }
}

TEST(ExternalPort, StrictDecimalWithOptionalPlus) {
  // Leading zeros do not count against the range: nineteen digits ending in 8765 still give 8765.
  const std::vector<std::pair<std::string, int>> good = {
      {"+8765", 8765}, {"08765", 8765}, {"8765", 8765}, {"0", 0}, {"65535", 65535}, {"0000000000000008765", 8765}};
  for (const auto& [text, port] : good) EXPECT_EQ(parse_port(text), port) << text;
  // The row of twenty nines does not fit in 64 bits, so overflow has to be caught while the digits
  // are read. The last row holds full-width digits, which are not accepted as decimal digits.
  const std::vector<std::string> bad = {"", "8765 ", " 8765", "-1", "65536", "abc", "+", "++1", "8765abc", "1_000",
                                        "99999999999999999999", "0x10", "８７６５"};
  for (const std::string& text : bad) {
    EXPECT_THROW(parse_port(text), PortParseError) << "\"" << text << "\"";
  }
}

// One supervisor over the fake backend, with its events and copied standard
// error collected, and the environment it reads under the test's control.
class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in the real environment of this process, so that a child can show it inherited it. The
    // variables the supervisor itself looks up come from env_ instead.
    g_setenv("QX_TEST_MARKER", "inherited", TRUE);
    testing::install_fixture("fake-backend.sh", backend_);
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override {
    // Stops the child before the temporary folder is deleted, since the child works with files in
    // it.
    if (sup_) sup_->stop_backend();
    sup_.reset();
  }

  // Builds a new supervisor, filling in the fake backend and the data folder where a test gave
  // none. getenv and write_stderr are replaced in every case. A second call destroys the earlier
  // supervisor, so a reference from the first call must not be used after it.
  BackendSupervisor& sup(SupervisorOptions options = {}) {
    if (options.backend_path.empty()) options.backend_path = backend_;
    if (options.data_dir.empty()) options.data_dir = data_dir_;
    // A name that is missing from env_ and one mapped to nothing both count as unset. A name
    // mapped to empty text counts as set, a difference the external backend tests depend on.
    options.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : it->second;
    };
    options.write_stderr = [this](const std::string& text) { stderr_.push_back(text); };
    sup_ = std::make_unique<BackendSupervisor>(
        [this](const std::string& event, const std::string& payload) {
          events_.emplace_back(event, payload);
          return true;
        },
        options);
    return *sup_;
  }

  // The script for the fake backend's coming starts. It has to be written before the start it is
  // meant for and stays in force until it is replaced or removed.
  void behaviour(const std::string& script) { write_file(data_dir_ / "behaviour", script); }
  // One line for each child started, oldest first. Passed to launch_dir, a line gives the folder
  // where that child left what it saw, such as args, token and stdin.
  std::vector<std::string> launches() const { return read_lines(data_dir_ / "launches"); }
  std::filesystem::path launch_dir(const std::string& pid) const { return data_dir_ / ("launch-" + pid); }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events_) n += e.first == event ? 1 : 0;
    return n;
  }
  std::vector<std::string> payloads(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.first == event) out.push_back(e.second);
    }
    return out;
  }
  // Counts since events_ was last cleared, not since the call, so a second ready event is awaited
  // with n = 2. More than n events also satisfy it; a test that needs an exact number checks count
  // afterwards.
  bool wait_event(const std::string& event, int n = 1) {
    return pump_until([&] { return count(event) >= n; });
  }

  testing::TempDir tmp_;
  std::filesystem::path backend_ = tmp_ / "bin/quibex-backend";
  std::filesystem::path data_dir_ = tmp_ / "share/com.quibex.app";
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> stderr_;
  // Declared last so that it is destroyed first: its callbacks write to events_ and stderr_ and
  // read env_.
  std::unique_ptr<BackendSupervisor> sup_;
};

TEST_F(Supervision, StartsTheBackendWithSevenArgumentsAndAFreshTokenEachTime) {
  std::filesystem::remove_all(data_dir_);  // the start creates it with its parents
  SupervisorOptions patient;
  patient.stop_grace = 3s;  // the old child must end on "shutdown" even on a loaded machine
  BackendSupervisor& s = sup(patient);
  s.spawn_backend();
  EXPECT_FALSE(s.backend_info().has_value()) << "info stays empty until the ready line";
  ASSERT_TRUE(wait_event("backend-ready"));
  ASSERT_EQ(launches().size(), 1u);
  std::filesystem::path first = launch_dir(launches()[0]);
  // The port in use comes from the ready line, 4321 from the fake, and not from the 0 passed here.
  // The parent is this test process. As the whole list is compared, it also shows that the token
  // is not among the arguments.
  const std::vector<std::string> expected = {"--port",       "0", "--data-dir", data_dir_.string(), "--parent-pid",
                                             std::to_string(getpid()), "--stdin-watch"};
  EXPECT_EQ(read_lines(first / "args"), expected);
  std::string token1 = read_file(first / "token");
  EXPECT_TRUE(is_hex32(token1)) << token1;
  EXPECT_EQ(read_file(first / "marker"), "inherited") << "the shell's own environment is passed on";
  ASSERT_TRUE(s.backend_info().has_value());
  EXPECT_EQ(*s.backend_info(), (BackendInfo{4321, token1}));
  EXPECT_EQ(backend_info_json(s.backend_info()), R"({"port":4321,"token":")" + token1 + "\"}");
  // The event carries no data of its own; whoever receives it asks backend_info for the port and
  // the token.
  EXPECT_EQ(events_.front(), (std::pair<std::string, std::string>{"backend-ready", "null"}));

  s.restart_backend();
  ASSERT_TRUE(wait_event("backend-ready", 2));
  // The new child's ready line and the old child's end may be reported in either order, so each is
  // awaited by itself.
  ASSERT_TRUE(wait_event("backend-exited"));
  ASSERT_EQ(launches().size(), 2u);
  std::filesystem::path second = launch_dir(launches()[1]);
  EXPECT_EQ(read_lines(second / "args"), expected);
  std::string token2 = read_file(second / "token");
  EXPECT_TRUE(is_hex32(token2));
  EXPECT_NE(token1, token2);
  // The old child is asked to end by one line on its standard input, and its exit status 0 below
  // shows that it left by itself and was not killed.
  EXPECT_EQ(read_lines(first / "stdin"), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"0"}) << "the old child ended on shutdown";
  EXPECT_EQ(s.backend_info()->token, token2);
  EXPECT_FALSE(s.start_failure().has_value()) << "the replaced child's end says nothing about the running one";
}

TEST_F(Supervision, TakesTheValidReadyLinesOfTheChildAndDropsTheRest) {
  // Of the seven lines two are valid: the padded one with 1111 and the one with 2222, whose second
  // space belongs to the JSON text. Each valid line raises an event and the later port replaces
  // the earlier.
  behaviour(R"(
echo 'starting up'
echo 'QUIBEX_READY {"port": 8765.0}'
echo 'QUIBEX_READY{"port": 1}'
echo 'QUIBEX_READY {"port": "2"}'
printf '  QUIBEX_READY {"port": 1111}  \r\n'
echo 'QUIBEX_READY {"port": 3} and more'
echo 'QUIBEX_READY  {"port": 2222, "extra": true}'
wait_shutdown
)");
  BackendSupervisor& s = sup();
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-ready", 2));
  // Leaves time for a third event, which would mean that a malformed line had been accepted.
  testing::pump_for(300ms);
  EXPECT_EQ(count("backend-ready"), 2);
  EXPECT_EQ(s.backend_info()->port, 2222);
}

TEST_F(Supervision, CopiesStandardErrorAndReportsTheExitStatus) {
  // Four lines for four edge cases: a carriage return before the newline, an empty line, an
  // invalid byte followed by trailing spaces, and a last line that ends with the stream and not
  // with a newline.
  behaviour(R"(
printf 'first\r\n' >&2
printf '\n' >&2
printf 'bad \377 byte  \n' >&2
printf 'last without newline' >&2
exit 3
)");
  BackendSupervisor& s = sup();
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-exited"));
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"3"});
  // White space is trimmed from the end of the text before the prefix is added, so the empty line
  // keeps the space of "[backend] ". Reading stderr_ right after the exit event relies on the
  // output being copied in full before the end is reported.
  EXPECT_EQ(stderr_, (std::vector<std::string>{"[backend] first\n", "[backend] \n", "[backend] bad \xef\xbf\xbd byte\n",
                                               "[backend] last without newline\n"}));
  EXPECT_FALSE(s.backend_info().has_value());
  // Only the status is given; the two flags keep their default of true, which makes no difference
  // for status 3.
  EXPECT_EQ(s.start_failure(), end_reason({3}, data_dir_, backend_))
      << "status 3 without a message: the held market database";
  testing::pump_for(300ms);
  EXPECT_EQ(launches().size(), 1u) << "an ended backend is not restarted by the shell";
}

TEST_F(Supervision, KeepsTheReasonOfAFailedStartUntilTheNextStart) {
  behaviour(R"(
printf 'QUIBEX_ERROR {"code":"START_FAILED","message":"数据文件夹无法写入"}\n' >&2
exit 1
)");
  BackendSupervisor& s = sup();
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-exited"));
  EXPECT_EQ(s.start_failure(), "数据文件夹无法写入");
  behaviour("exit 0\n");
  s.restart_backend();
  // The old reason is gone as soon as the restart returns, before the new child's end has been
  // awaited.
  EXPECT_FALSE(s.start_failure().has_value());
  ASSERT_TRUE(wait_event("backend-exited", 2));
  // Status 0 is a failed start too when neither a ready line nor a log line came before it.
  EXPECT_EQ(s.start_failure(), end_reason({0, false, false}, data_dir_, backend_))
      << "an end without a reason gets the shell's words";
}

TEST_F(Supervision, BackendKilledFromOutsideIsReportedWithNull) {
  BackendSupervisor& s = sup();
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-ready"));
  // Guards the dereference in the next line: kill must not be called with a made-up process
  // number.
  ASSERT_TRUE(s.child_pid().has_value());
  ASSERT_EQ(::kill(*s.child_pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_event("backend-exited"));
  // A child ended by a signal has no exit status, which the payload shows as JSON null.
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"null"});
  EXPECT_FALSE(s.backend_info().has_value());
  EXPECT_EQ(s.start_failure(), end_reason({std::nullopt, true, false}, data_dir_, backend_))
      << "it announced itself, and wrote no log";
}

// A program cut short (the first 64 KiB of the real one, as an interrupted
// copy leaves it) has a program's head, and the system starts it; it dies on
// the part that is missing before it writes its log. The words say it could
// not start and what to do, at the first start and at a restart, also beside
// the log of an earlier run; a backend that wrote its log points at it.
TEST_F(Supervision, AProgramCutShortIsOneThatCouldNotStartAndALogIsNamedOnlyWhenThisRunWroteIt) {
  // The cut copy is made from the real program, so the test is skipped where that has not been
  // built.
  if (!testing::write_cut_short_backend(backend_)) GTEST_SKIP() << "quibex-backend is not built";
  // The head and the ending come from the helpers, and only the middle, which says how the program
  // ended, is spelled out.
  const std::string words = unstartable_head(backend_) + "它还没写下日志就被信号结束了，程序文件可能已损坏" + reinstall_ending();
  const std::filesystem::path log = backend_log_file(data_dir_);
  BackendSupervisor& s = sup();
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-exited"));
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"null"});
  EXPECT_EQ(s.start_failure(), words);
  EXPECT_FALSE(log_exists(data_dir_));

  // Now a log with content exists, but the next run does not touch it. Its mere presence must
  // therefore not count as a sign that the run got going, and the words stay the same.
  write_file(log, "2026-01-05 10:00:00,000 INFO quibex.main MainThread: quibex-backend 0.1.0 starting\n");
  s.restart_backend();
  ASSERT_TRUE(wait_event("backend-exited", 2));
  EXPECT_EQ(s.start_failure(), words) << "the log of an earlier run is no log of this start";

  testing::install_fixture("fake-backend.sh", backend_);
  // This child prints no ready line; the line it adds to the log is all that shows it got going.
  // It then kills itself, so as in the two runs before there is no exit status, and only the log
  // makes the words differ.
  behaviour("echo 'quibex-backend starting' >> \"$dir/logs/backend.log\"\nkill -9 $$\n");
  s.restart_backend();
  ASSERT_TRUE(wait_event("backend-exited", 3));
  EXPECT_EQ(s.start_failure(), "数据服务被信号意外结束，原因见日志：" + log.string() + "。");
  EXPECT_TRUE(log_exists(data_dir_));
}

TEST_F(Supervision, StopWritesShutdownWaitsAndKillsAChildThatStaysUp) {
  behaviour("echo 'QUIBEX_READY {\"port\": 4000}'\nignore_shutdown\n");
  // The stop's wait is the test's: it sees the grace the stop asks for (a
  // time a loaded machine cannot stretch), and waits instead until the child
  // has read "shutdown".
  std::vector<std::chrono::milliseconds> graces;
  SupervisorOptions options;
  // Takes the place of the real wait between "shutdown" and the kill. Without the pumping here the
  // child could be killed before it has read the line, and the check of its stdin file at the end
  // would fail now and then.
  options.wait_grace = [&](std::chrono::milliseconds grace) {
    graces.push_back(grace);
    pump_until([&] { return read_lines(launch_dir(launches()[0]) / "stdin") == std::vector<std::string>{"shutdown"}; });
  };
  BackendSupervisor& s = sup(options);
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-ready"));
  // Saved now because child_pid is empty once stop_backend has returned.
  pid_t pid = *s.child_pid();
  s.stop_backend();
  EXPECT_EQ(graces, std::vector<std::chrono::milliseconds>{800ms}) << "the kill comes 800 ms after \"shutdown\"";
  EXPECT_FALSE(s.backend_info().has_value());
  EXPECT_FALSE(s.child_pid().has_value());
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that has
  // not been reaped still exists as a zombie, so a failing call shows that both have happened.
  EXPECT_NE(::kill(pid, 0), 0) << "the child has been killed and reaped when stop returns";
  // The event is awaited separately, as it may come through the main loop after stop_backend has
  // returned.
  ASSERT_TRUE(wait_event("backend-exited"));
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"null"});
  EXPECT_EQ(read_lines(launch_dir(launches()[0]) / "stdin"), std::vector<std::string>{"shutdown"});
}

TEST_F(Supervision, RestartAfterTheBackendEndedStillWaitsThenStartsANewOne) {
  behaviour("exit 3\n");
  BackendSupervisor& s = sup();
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-exited"));
  // Without the script the fake goes back to its usual conduct and announces itself, so the second
  // start can be told from the first.
  std::filesystem::remove(data_dir_ / "behaviour");
  auto started = std::chrono::steady_clock::now();
  s.restart_backend();
  // The restart waits the full default grace of 800 ms even though the child is already gone. Code
  // that calls it must reckon with this delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  ASSERT_TRUE(wait_event("backend-ready"));
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_NE(read_file(launch_dir(launches()[0]) / "token"), read_file(launch_dir(launches()[1]) / "token"));
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"3"}) << "no second report for the ended child";
}

TEST_F(Supervision, StopWithoutAChildReturnsAtOnce) {
  // A grace past the hang guard: a stop back within the guard did not wait it.
  SupervisorOptions patient;
  patient.stop_grace = 2 * qx::testing::kHangGuard;
  BackendSupervisor& s = sup(patient);
  auto started = std::chrono::steady_clock::now();
  s.stop_backend();
  // Unlike the restart of an ended child above, a stop when nothing was ever started skips the
  // grace.
  EXPECT_LT(std::chrono::steady_clock::now() - started, qx::testing::kHangGuard);
  EXPECT_TRUE(events_.empty());
}

TEST_F(Supervision, EventsOfAReplacedChildNeverTouchTheCurrentOne) {
  // The first child leaves a process behind that holds its output open and
  // announces a port late, once the restart has started the second child (or
  // after 30 s, so that it never outlives the test for long).
  behaviour(R"sh(
if [ "$launch_number" -eq 1 ]; then
  (i=0; while [ "$(wc -l < "$dir/launches")" -lt 2 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
   echo 'QUIBEX_READY {"port": 1111}') &
  echo 'QUIBEX_READY {"port": 1000}'
  wait_shutdown
fi
echo 'QUIBEX_READY {"port": 2222}'
wait_shutdown
)sh");
  SupervisorOptions options;
  options.exit_drain = 30s;  // the old child's end is reported only when the late writer is gone
  options.stop_grace = 3s;
  BackendSupervisor& s = sup(options);
  s.spawn_backend();
  ASSERT_TRUE(wait_event("backend-ready"));
  EXPECT_EQ(s.backend_info()->port, 1000);
  s.restart_backend();
  ASSERT_TRUE(wait_event("backend-ready", 2));
  // With the long drain time, the old child's end is reported once its output is closed, and that
  // happens only after the late writer has printed 1111. Waiting for this event therefore makes
  // the count of 2 below conclusive.
  ASSERT_TRUE(wait_event("backend-exited"));
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"0"});
  EXPECT_EQ(count("backend-ready"), 2) << "the late line of the replaced child is dropped";
  ASSERT_TRUE(s.backend_info().has_value());
  EXPECT_EQ(s.backend_info()->port, 2222);
  // Port and token have to belong to the same child; a mix of the new port and the old token would
  // make the page's requests fail.
  EXPECT_EQ(s.backend_info()->token, read_file(launch_dir(launches()[1]) / "token"));
}

TEST_F(Supervision, AChildWhosePipesStayOpenIsStillReportedAfterTheDrainTime) {
  // The sleeping process inherits the output pipes, so their end of file would come only after 30
  // s although the child itself has exited with 4. Its process number is written down so that the
  // test can end it.
  behaviour("sleep 30 &\necho $! > \"$dir/holder-pid\"\necho 'QUIBEX_READY {\"port\": 1}'\nexit 4\n");
  SupervisorOptions options;
  options.exit_drain = 300ms;
  BackendSupervisor& s = sup(options);
  s.spawn_backend();
  // The drain time of 300 ms bounds the wait for the pipes, after which the end is reported with
  // the child's own status.
  ASSERT_TRUE(wait_event("backend-exited"));
  EXPECT_EQ(payloads("backend-exited"), std::vector<std::string>{"4"});
  // The ready line was valid, but a port is offered only while its child is alive.
  EXPECT_FALSE(s.backend_info().has_value());
  std::string holder = read_file(data_dir_ / "holder-pid");
  if (!holder.empty()) ::kill(static_cast<pid_t>(std::stol(holder)), SIGTERM);
}

TEST_F(Supervision, ExternalBackendIsAdoptedWithoutStartingAProcess) {
  struct Case {
    std::optional<std::string> port_text;
    std::optional<std::string> dev_token;
    std::uint16_t port;
    std::string token;
  };
  // An unset token variable gives the built-in token, while one set to empty text gives an empty
  // token and not the built-in one. Port 0 is adopted as given.
  const std::vector<Case> cases = {
      {"+8765", std::nullopt, 8765, "loc-probe"},
      {"08765", "", 8765, ""},
      {"0", "secret-dev", 0, "secret-dev"},
  };
  for (const Case& c : cases) {
    events_.clear();
    // Assigning the whole map also removes the token variable left by the case before.
    env_ = {{"QUIBEX_EXTERNAL_BACKEND_PORT", c.port_text}};
    if (c.dev_token) env_["QUIBEX_DEV_TOKEN"] = c.dev_token;
    BackendSupervisor& s = sup();
    s.spawn_backend();
    ASSERT_TRUE(s.backend_info().has_value()) << *c.port_text;
    EXPECT_EQ(*s.backend_info(), (BackendInfo{c.port, c.token}));
    // Checked without running the main loop first, so the event has to be raised inside
    // spawn_backend.
    EXPECT_EQ(payloads("backend-ready"), std::vector<std::string>{"null"}) << "emitted at once";
    s.restart_backend();
    // A restart only announces the same external backend again; there is no process to stop or
    // start.
    EXPECT_EQ(count("backend-ready"), 2);
    EXPECT_FALSE(s.child_pid().has_value());
    s.stop_backend();
    // Stopping forgets the external backend but reports no end, since the shell did not start it
    // and does not see it end.
    EXPECT_FALSE(s.backend_info().has_value());
    EXPECT_EQ(count("backend-exited"), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "launches"));
  // stderr_ is not cleared between the cases, so its first entry belongs to the first one. The
  // port is shown as the number 8765.
  EXPECT_NE(stderr_.at(0).find("8765"), std::string::npos) << "adopting is announced on standard error";
}

TEST_F(Supervision, ExternalPortThatIsNotANumberFailsTheStart) {
  // Empty text counts as a set variable, so it fails the start like the other values and does not
  // fall back to starting a child.
  for (const std::string text : {"", "8765 ", "-1", "65536", "abc"}) {
    events_.clear();
    env_ = {{"QUIBEX_EXTERNAL_BACKEND_PORT", text}};
    BackendSupervisor& s = sup();
    try {
      s.spawn_backend();
      // Reached only when spawn_backend did not throw. An exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << "\"" << text << "\" was accepted";
    } catch (const BackendStartError& e) {
      EXPECT_NE(std::string(e.what()), "") << text;
    }
    EXPECT_FALSE(s.backend_info().has_value());
    EXPECT_TRUE(events_.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "launches"));
}

TEST_F(Supervision, StartFailuresLeaveNothingRunning) {
  SupervisorOptions missing;
  // The program's folder does not exist either. The data folder is a fresh one, so that the check
  // below can tell that the start created it before it failed.
  missing.backend_path = tmp_ / "nowhere/quibex-backend";
  missing.data_dir = tmp_ / "fresh/com.quibex.app";
  BackendSupervisor& s = sup(missing);
  EXPECT_THROW(s.spawn_backend(), BackendStartError);
  EXPECT_FALSE(s.child_pid().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "fresh/com.quibex.app")) << "the folder made before stays";

  // A plain file in the place of a parent folder makes creating the data folder fail whatever the
  // user's rights are, so the test also works as root.
  write_file(tmp_ / "plain-file", "x");
  SupervisorOptions blocked;
  blocked.data_dir = tmp_ / "plain-file/com.quibex.app";
  // This call replaces the supervisor behind s, which must not be used from here on.
  BackendSupervisor& t = sup(blocked);
  try {
    t.spawn_backend();
    ADD_FAILURE() << "a data folder under a file was accepted";
  } catch (const DataFolderError& e) {
    // rfind with position 0 tests whether the message starts with this text; more may follow it.
    EXPECT_EQ(std::string(e.what()).rfind("数据文件夹无法写入：" + blocked.data_dir.string() + "（路径中有一级不是文件夹）", 0), 0u)
        << e.what();
    EXPECT_EQ(t.start_failure(), e.what()) << "kept for the page, which may load after the start";
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "launches"));
}

TEST(DataFolder, FollowsXdgDataHomeAndHome) {
  // Puts both variables back when the test ends, also after a failure. It keeps unset apart from
  // empty, because the two must be restored differently.
  struct Saved {
    std::optional<std::string> xdg, home;
    Saved() {
      if (const char* v = g_getenv("XDG_DATA_HOME")) xdg = v;
      if (const char* v = g_getenv("HOME")) home = v;
    }
    ~Saved() {
      // Both branches of the conditional must have the type void: g_setenv returns a value and
      // g_unsetenv does not.
      xdg ? (void)g_setenv("XDG_DATA_HOME", xdg->c_str(), TRUE) : g_unsetenv("XDG_DATA_HOME");
      home ? (void)g_setenv("HOME", home->c_str(), TRUE) : g_unsetenv("HOME");
    }
  } saved;
  g_setenv("HOME", "/home/analyst", TRUE);
  g_setenv("XDG_DATA_HOME", "/srv/data", TRUE);
  // The flag selects the folder with the suffix "-dev", so the two kinds of run keep separate
  // data.
  EXPECT_EQ(qx::default_data_dir(false), "/srv/data/com.quibex.app");
  EXPECT_EQ(qx::default_data_dir(true), "/srv/data/com.quibex.app-dev");
  g_setenv("XDG_DATA_HOME", "relative/data", TRUE);  // not absolute: ignored
  EXPECT_EQ(qx::default_data_dir(false), "/home/analyst/.local/share/com.quibex.app");
  g_unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(qx::default_data_dir(true), "/home/analyst/.local/share/com.quibex.app-dev");
  // Empty text is treated like an unset variable and falls back to .local/share under HOME.
  g_setenv("XDG_DATA_HOME", "", TRUE);
  EXPECT_EQ(qx::default_data_dir(false), "/home/analyst/.local/share/com.quibex.app");
}

TEST(DefaultBackendPath, IsNextToTheRunningExecutable) {
  char buf[4096] = {};
  // readlink does not write a terminating zero. The buffer starts out zeroed and its last byte is
  // held back, so the text is terminated even when the path fills the rest.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // The running executable is this test program, so the expected path lies in the test's own build
  // folder. Only the path is compared; the file need not exist.
  EXPECT_EQ(default_backend_path(), std::filesystem::path(buf).parent_path() / "quibex-backend");
}

}  // namespace
}  // namespace qx::shell
