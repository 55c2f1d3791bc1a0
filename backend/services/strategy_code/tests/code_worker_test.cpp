// Code-mode strategies through real worker processes of the built backend:
// the result checks, user errors with their lines, the time, memory,
// network, process, environment and file-system fences.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "core/testing/hang_guard.h"
#include "services/strategy_code/code_mode.h"
#include "services/strategy_code/sandbox.h"
#include "services/strategy_code/tests/fixtures.h"

namespace qx::strategy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class CodeWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_built_backend(); }
  static Pool& pool() {
    static auto p = make_pool("code", 1);
    return *p;
  }
  static SignalsAnswer run(const std::string& src, std::size_t n = 3) {
    auto u = random_universe(1, n);
    auto set = u.payloads();
    RunOptions o;
    o.pool = &pool();
    return run_signals(code_spec(src), set, u.days, keep_all(), o);
  }
  static std::optional<QxError> failure(const std::string& src, std::size_t n = 3) {
    try {
      run(src, n);
    } catch (const QxError& e) {
      return e;
    }
    return std::nullopt;
  }
};

// The line an error names; null when it carries no detail (such as a timeout
// on a starved machine), so that the check fails instead of the program.
Json line_of(const QxError& e) {
  return e.detail() && e.detail()->is_object() ? e.detail()->value("line", Json()) : Json();
}

std::string signals_returning(const std::string& body) {
  return "PARAMS = {}\ndef signals(df, p):\n" + body;
}

TEST_F(CodeWorker, ResultShapesAndValues) {
  using F = std::vector<std::uint8_t>;
  struct Case {
    std::string name, body;
    F entry, exit;
  } cases[] = {
      {"boolean series", "    return df['close'] > 0, df['close'] < 0\n", {1, 1, 1}, {0, 0, 0}},
      {"numbers: 0, 2 and NaN", "    return [0, 2, float('nan')], np.array([1.0, 0.0, -3.0])\n", {0, 1, 0}, {1, 0, 1}},
      {"non-numbers are false", "    return ['a', None, True], (1, 0, 1)\n", {0, 0, 1}, {1, 0, 1}},
      {"CROSS with a number", "    return CROSS(pd.Series([1.0, 3.0, 1.0]), 2), CROSS(2, pd.Series([3.0, 1.0, 3.0]))\n",
       {0, 1, 0}, {0, 1, 0}},
      {"NE and CMP with an empty side",
       "    a = pd.Series([1.0, float('nan'), 2.0])\n    return NE(a, 2), CMP(a, '<=', 1)\n", {1, 0, 0}, {1, 0, 0}},
      // An event loop that reaches nothing outside the worker runs, its
      // timers too.
      {"an event loop of its own",
       "    m = pd.io.common.os.sys.modules['importlib'].import_module('asyncio')\n"
       "    k = m.run(m.wait_for(m.sleep(0.01, 1), 60))\n"
       "    return [k, m.run(m.sleep(0, 0)), k], [m.run(m.sleep(0, 0))] * 3\n",
       {1, 0, 1}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto a = run(signals_returning(c.body));
    ASSERT_EQ(a.results.size(), 1u) << c.name;
    EXPECT_EQ(a.results[0].entry, c.entry) << c.name;
    EXPECT_EQ(a.results[0].exit, c.exit) << c.name;
    EXPECT_FALSE(a.results[0].rank) << c.name;
  }
}

TEST_F(CodeWorker, RankParamsAndThePrintLog) {
  const std::string src =
      "PARAMS = {'n': 2, 'on': True}\n"
      "print('loaded', 1)\n"
      "def signals(df, p):\n"
      "    for i in range(300):\n"
      "        print(i, p['n'], p['on'], p['extra'], sep='-')\n"
      "    return df['close'] > 0, df['close'] < 0\n"
      "def rank(df, p):\n"
      "    return [p['n'], 'x', 1.5]\n";
  auto spec = code_spec(src);
  spec.params = {{"extra", 7}};
  auto u = random_universe(1, 3);
  auto set = u.payloads();
  RunOptions o;
  o.pool = &pool();
  auto a = run_signals(spec, set, u.days, keep_all(), o);
  ASSERT_TRUE(a.results[0].rank);
  EXPECT_EQ((*a.results[0].rank)[0], 2.0);
  EXPECT_TRUE(std::isnan((*a.results[0].rank)[1]));
  EXPECT_EQ((*a.results[0].rank)[2], 1.5);
  ASSERT_EQ(a.log.size(), 200u);
  EXPECT_EQ(a.log[0], "loaded 1");
  EXPECT_EQ(a.log[1], "0 2.0 1.0 7.0");  // print ignores its keyword arguments
  EXPECT_EQ(a.log[199], "198 2.0 1.0 7.0");
}

TEST_F(CodeWorker, FailuresCarryTheirCodeMessageAndLine) {
  // A strategy that reaches `module` as m and makes `call` on line 4.
  auto reaching = [](const std::string& module, const std::string& call) {
    return signals_returning("    m = pd.io.common.os.sys.modules['importlib'].import_module('" + module + "')\n    " +
                             call + "\n    return 1, 2\n");
  };
  const std::string no_process = "策略代码出错（第 4 行：策略代码不能启动子进程）";
  const std::string no_thread = "策略代码出错（第 4 行：策略代码不能启动线程）";
  const std::string no_network = "策略代码出错（第 4 行：策略代码不能访问网络）";
  struct Case {
    std::string name, src, code, message;
    std::optional<int> line;
  } cases[] = {
      {"three items", signals_returning("    return 1, 2, 3\n"), "CODE_RUNTIME", "signals 应返回 (entry, exit) 两个序列",
       std::nullopt},
      {"entry one short", signals_returning("    return [True, True], [False] * 3\n"), "CODE_RUNTIME",
       "entry 的长度应与 df 相同（3），实际是 2", std::nullopt},
      {"a single boolean", signals_returning("    return [True] * 3, False\n"), "CODE_RUNTIME",
       "exit 的长度应与 df 相同（3），实际是 0", std::nullopt},
      {"rank too short",
       signals_returning("    return [True] * 3, [False] * 3\ndef rank(df, p):\n    return [1, 2]\n"),
       "CODE_RUNTIME", "rank 的长度应与 df 相同（3）", std::nullopt},
      {"1/0 on line 5", "PARAMS = {}\ndef signals(df, p):\n    a = 1\n    b = 0\n    return a / b, a\n",
       "CODE_RUNTIME", "策略代码出错（第 5 行：ZeroDivisionError: division by zero）", 5},
      {"innermost strategy frame",
       "PARAMS = {}\ndef inner(df):\n    return MA(df['close'], 0)\ndef signals(df, p):\n    return inner(df), 1\n",
       "BAD_REQUEST", "", std::nullopt},
      {"CMP with !=", signals_returning("    return CMP(df['close'], '!=', 1), [False] * 3\n"), "CODE_RUNTIME",
       "策略代码出错（第 3 行：ValueError: CMP 不支持比较符 '!='（不等请用 NE））", 3},
      {"unknown output", signals_returning("    return IND(df, 'macd', out='X') > 0, [False] * 3\n"), "CODE_RUNTIME",
       "策略代码出错（第 3 行：ValueError: 指标 MACD 没有输出 X）", 3},
      {"top-level error", "PARAMS = {}\nx = [][1]\ndef signals(df, p):\n    return 1, 2\n", "CODE_RUNTIME",
       "策略代码出错（第 2 行：IndexError: list index out of range）", 2},
      {"PARAMS with a text", "PARAMS = {'n': 'x'}\ndef signals(df, p):\n    return 1, 2\n", "CODE_INVALID",
       "PARAMS 应为 {名称: 数字}", std::nullopt},
      {"PARAMS beyond a double", "PARAMS = {'n': 10 ** 400}\ndef signals(df, p):\n    return 1, 2\n", "CODE_INVALID",
       "PARAMS 应为 {名称: 数字}", std::nullopt},
      {"failed check", "import os\n" + signals_returning("    return 1, 2\n"), "CODE_INVALID",
       "不允许 import（np、pd、math 和指标函数已经可以直接使用）", std::nullopt},
      {"huge allocation", signals_returning("    a = np.ones(10**11)\n    return a, a\n"), "CODE_RUNTIME", "",
       3},
      {"a thread through the threading module",
       signals_returning("    pd.io.common.os.sys.modules['threading'].Thread(target=len, args=([],)).start()\n"
                         "    return 1, 2\n"),
       "CODE_RUNTIME", "策略代码出错（第 3 行：策略代码不能启动线程）", 3},
      // multiprocessing's thread pools make a semaphore, refused, before
      // their first thread; a semaphore alone is no thread.
      {"a thread pool through multiprocessing.dummy",
       signals_returning("    mp = pd.io.common.os.sys.modules['importlib'].import_module('multiprocessing.dummy')\n"
                         "    mp.Pool(2)\n"
                         "    return 1, 2\n"),
       "CODE_RUNTIME", "策略代码出错（第 4 行：策略代码不能启动线程）", 4},
      {"a thread pool through multiprocessing.pool",
       signals_returning("    mp = pd.io.common.os.sys.modules['importlib'].import_module('multiprocessing.pool')\n"
                         "    mp.ThreadPool(2)\n"
                         "    return 1, 2\n"),
       "CODE_RUNTIME", "策略代码出错（第 4 行：策略代码不能启动线程）", 4},
      {"a semaphore of multiprocessing",
       signals_returning("    mp = pd.io.common.os.sys.modules['importlib'].import_module('multiprocessing')\n"
                         "    mp.Lock()\n"
                         "    return 1, 2\n"),
       "CODE_RUNTIME", "策略代码出错（第 4 行：PermissionError: [Errno 1] Operation not permitted）", 4},
      // Every way to a process or a program reads the same words at its
      // line, not a refusal that invites a retry; the pools of processes
      // make a semaphore, refused, before their first process.
      {"subprocess.run", reaching("subprocess", "m.run(['true'])"), "CODE_RUNTIME", no_process, 4},
      {"os.fork", reaching("os", "m.fork()"), "CODE_RUNTIME", no_process, 4},
      {"os.posix_spawn", reaching("os", "m.posix_spawn('/bin/true', ['true'], {})"), "CODE_RUNTIME",
       no_process, 4},
      {"os.popen", reaching("os", "m.popen('true').read()"), "CODE_RUNTIME", no_process, 4},
      {"os.spawnv", reaching("os", "m.spawnv(m.P_WAIT, '/bin/true', ['true'])"), "CODE_RUNTIME", no_process,
       4},
      {"os.execv", reaching("os", "m.execv('/bin/true', ['true'])"), "CODE_RUNTIME", no_process, 4},
      {"multiprocessing.Process", reaching("multiprocessing", "m.Process(target=len, args=([],)).start()"),
       "CODE_RUNTIME", no_process, 4},
      {"multiprocessing.Pool", reaching("multiprocessing", "m.Pool(2)"), "CODE_RUNTIME", no_process, 4},
      {"ProcessPoolExecutor", reaching("concurrent.futures", "m.ProcessPoolExecutor(2)"), "CODE_RUNTIME",
       no_process, 4},
      // The spawn and forkserver methods start their resource tracker, and
      // pty.fork opens a terminal once its own start is refused: the kernel
      // refuses each in other words.
      {"the spawn context",
       reaching("multiprocessing", "m.get_context('spawn').Process(target=len, args=([],)).start()"),
       "CODE_RUNTIME", no_process, 4},
      {"the forkserver context",
       reaching("multiprocessing", "m.get_context('forkserver').Process(target=len, args=([],)).start()"),
       "CODE_RUNTIME", no_process, 4},
      {"set_start_method spawn",
       reaching("multiprocessing", "m.set_start_method('spawn'); m.Process(target=len, args=([],)).start()"),
       "CODE_RUNTIME", no_process, 4},
      {"pty.fork", reaching("pty", "m.fork()"), "CODE_RUNTIME", no_process, 4},
      // An event loop runs; what it is given to start is refused, also a
      // name lookup it hands to a thread.
      {"asyncio.create_subprocess_exec", reaching("asyncio", "m.run(m.create_subprocess_exec('true'))"),
       "CODE_RUNTIME", no_process, 4},
      {"a loop's subprocess_exec",
       reaching("asyncio",
                "l = m.new_event_loop(); l.run_until_complete(l.subprocess_exec(m.SubprocessProtocol, 'true'))"),
       "CODE_RUNTIME", no_process, 4},
      {"asyncio.to_thread", reaching("asyncio", "m.run(m.to_thread(len, []))"), "CODE_RUNTIME", no_thread, 4},
      {"asyncio.to_thread within wait_for", reaching("asyncio", "m.run(m.wait_for(m.to_thread(len, []), 60))"),
       "CODE_RUNTIME", no_thread, 4},
      {"a loop's run_in_executor", reaching("asyncio", "m.new_event_loop().run_in_executor(None, len, [])"),
       "CODE_RUNTIME", no_thread, 4},
      {"asyncio.open_connection to an address", reaching("asyncio", "m.run(m.open_connection('127.0.0.1', 1))"),
       "CODE_RUNTIME", no_network, 4},
      {"asyncio.open_connection to a name", reaching("asyncio", "m.run(m.open_connection('localhost', 1))"),
       "CODE_RUNTIME", no_network, 4},
      // The network, refused at the socket or the lookup, also where a
      // library wraps the refusal in its own error.
      {"urlopen", reaching("urllib.request", "m.urlopen('http://127.0.0.1:1/')"), "CODE_RUNTIME", no_network,
       4},
      {"socket.create_connection", reaching("socket", "m.create_connection(('127.0.0.1', 1))"),
       "CODE_RUNTIME", no_network, 4},
      // Of the socket pairs only a local stream pair is made; a pair of
      // datagram sockets could send to any local address. The kernel's
      // refusals of the others, and of a server on a socket the loop is
      // given (a stream pair's end), read as every other door.
      {"a datagram socket pair", reaching("socket", "m.socketpair(m.AF_UNIX, m.SOCK_DGRAM)"), "CODE_RUNTIME",
       no_network, 4},
      {"a seqpacket socket pair", reaching("socket", "m.socketpair(m.AF_UNIX, m.SOCK_SEQPACKET)"), "CODE_RUNTIME",
       no_network, 4},
      {"an AF_INET socket pair", reaching("socket", "m.socketpair(m.AF_INET)"), "CODE_RUNTIME", no_network, 4},
      {"a loop's server on a socket it is given",
       reaching("asyncio",
                "l = m.new_event_loop(); l.run_until_complete(l.create_server(m.Protocol, "
                "sock=m.base_events.socket.socketpair()[0]))"),
       "CODE_RUNTIME", no_network, 4},
      {"accepting on a stream pair's end", reaching("socket", "m.socketpair()[0].accept()"), "CODE_RUNTIME",
       no_network, 4},
  };
  for (const auto& c : cases) {
    auto e = failure(c.src);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->code(), c.code) << c.name << ": " << e->message();
    EXPECT_EQ(e->http_status(), 400) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(e->message(), c.message) << c.name;
    }
    if (c.code == "CODE_RUNTIME" && c.message.rfind("策略代码出错", 0) == 0) {
      EXPECT_EQ(line_of(*e), Json(*c.line)) << c.name;
    }
  }
  // 800 GB is refused by any machine; 2.4 GB only by the worker's data limit.
  for (const char* size : {"10**11", "3 * 10**8"}) {
    auto memory = failure(signals_returning(std::string("    a = np.ones(") + size + ")\n    return a, a\n"));
    ASSERT_TRUE(memory) << size;
    EXPECT_NE(memory->message().find("第 3 行：MemoryError"), std::string::npos) << memory->message();
  }
  EXPECT_TRUE(pool().pids().empty());  // every failure stopped the pool
}

// The code never ends by itself, so only a limit ends it: the worker's own
// timer where the code lets it, else the pool's watchdog, which must not end
// a call before its limit (the timer has the first word) and ends it at the
// latest a second past it. The watchdog reads the pool's clock, which here
// moves only when the test moves it, once the pool has seen the call begin:
// a call the timer ends can only have been ended by the timer, held to three
// times a call's limit in real time (the timer fires in real time, however
// loaded the machine), and a call that catches it ends exactly when the
// pool's clock says so.
TEST_F(CodeWorker, EndlessCodeTimesOutEvenWhenItCatchesTheTimer) {
  constexpr auto kCallLimit = std::chrono::seconds(2);
  const std::string catching =
      "    while True:\n        try:\n            while True:\n                pass\n        except:\n            pass\n";
  struct Case {
    std::string name, src;
    bool caught;
  } cases[] = {
      {"loop in signals", signals_returning("    while True:\n        pass\n"), false},
      {"loop at the top level", "PARAMS = {}\nwhile True:\n    pass\ndef signals(df, p):\n    return 1, 2\n", false},
      {"loop catching BaseException", signals_returning(kSayInCall + catching), true},
      {"long native call",
       signals_returning(kSayInCall +
                         "    a = None\n    while True:\n        try:\n            if a is None:\n"
                         "                a = np.arange(10**8).astype(float)\n            while True:\n"
                         "                np.sort(a)\n        except:\n            pass\n"),
       true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    Pool timed(WorkerMode::code, 1, clock);
    auto u = random_universe(1, 3);
    auto set = u.payloads();
    RunOptions o;
    o.pool = &timed;
    run_signals(code_spec("def signals(df, p):\n    return [True] * len(df), [False] * len(df)\n"), set, u.days,
                keep_all(), o);  // a ready worker
    ASSERT_EQ(timed.pids().size(), 1u) << c.name;
    const pid_t pid = timed.pids()[0];
    ClockDriver drive(clock, kCallLimit - std::chrono::milliseconds(1), kCallLimit + std::chrono::seconds(1),
                      [&] { return c.caught && in_call(pid); });
    o.cancel_check = drive.check();
    std::optional<QxError> e;
    std::string other;
    const auto t0 = Clock::now();
    try {
      run_signals(code_spec(c.src), set, u.days, keep_all(), o);
    } catch (const QxError& x) {
      e = x;
    } catch (const std::exception& x) {
      other = x.what();
    }
    const auto took = Clock::now() - t0;
    if (!e) {
      ADD_FAILURE() << c.name << ": " << other;
      continue;
    }
    EXPECT_EQ(e->code(), "CODE_TIMEOUT") << c.name << ": " << e->message();
    EXPECT_EQ(e->message(), "策略代码运行超时") << c.name;
    if (c.caught) {
      EXPECT_EQ(drive.moved(), 2) << c.name << ": ended with the pool's clock "
                                  << (drive.moved() == 0 ? "unmoved" : "short of the call's limit");
    } else {
      EXPECT_GE(took, kCallLimit) << c.name;
      EXPECT_LT(took, 3 * kCallLimit) << c.name << ": " << std::chrono::duration<double>(took).count() << " s";
    }
  }
}

// A listener on the loopback interface that counts the connections it sees.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool saw_connection() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 200) > 0;
  }
};

TEST_F(CodeWorker, StrategiesReachNoNetworkNoProgramAndNoSecret) {
  ::setenv("QUIBEX_TOKEN", "secret-token", 1);
  ::setenv("HTTPS_PROXY", "http://user:pw@proxy:1", 1);
  Listener listener;
  const auto dir = std::filesystem::temp_directory_path() / ("qx-fence-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string marker = (dir / "F").string();
  const std::string src =
      "PARAMS = {}\n"
      "def signals(df, p):\n"
      "    os = pd.io.common.os\n"
      "    try:\n"
      "        pd.io.common.urlopen('http://127.0.0.1:" + std::to_string(listener.port) + "/')\n"
      "        print('net', 'reached')\n"
      "    except:\n"
      "        print('net', 'refused')\n"
      // A pair of local sockets may be made (an event loop's own); its ends
      // take no address, so nothing outside could reach them.
      "    C = np.ctypeslib.ctypes\n"
      "    libc = C.CDLL(None, use_errno=True)\n"
      "    pair = os.sys.modules['importlib'].import_module('socket').socketpair()\n"
      "    name = b'\\x01\\x00\\x00qx-bound'\n"
      "    print('bind', libc.bind(pair[0].fileno(), name, len(name)), C.get_errno())\n"
      "    print('system', os.system('touch " + marker + "'))\n"
      "    print('env', ' '.join(sorted(os.environ)))\n"
      "    print('exe', os.readlink('/proc/self/exe'))\n"
      "    print('argv', ' '.join(x.decode() for x in pd.io.common.Path('/proc/self/cmdline').read_bytes().split(b'\\x00') if x))\n"
      "    print('cwd', ' '.join(os.listdir('.')))\n"
      "    return [True] * len(df), [False] * len(df)\n";
  auto a = run(src);
  ::unsetenv("QUIBEX_TOKEN");
  ::unsetenv("HTTPS_PROXY");
  std::map<std::string, std::string> said;
  for (const auto& line : a.log) said[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  EXPECT_NE(said["net"], "reached");
  EXPECT_FALSE(listener.saw_connection());
  EXPECT_EQ(said["bind"], "-1 1");  // EPERM
  EXPECT_NE(said["system"], "0");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(said["env"].find("QUIBEX_TOKEN"), std::string::npos) << said["env"];
  EXPECT_EQ(said["env"].find("PROXY"), std::string::npos) << said["env"];
  EXPECT_EQ(said["env"].find("PYTHON"), std::string::npos) << said["env"];
  EXPECT_EQ(said["exe"], std::filesystem::canonical(std::getenv("QUIBEX_BACKEND")).string());
  EXPECT_EQ(said["argv"].substr(said["argv"].find(' ') + 1), "--qx-pool-worker code");
  EXPECT_EQ(said["cwd"], "");
  std::filesystem::remove_all(dir);
}

// Everything under a folder: each entry's kind, permission bits and, for a
// file, its bytes, for a link, its target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ostringstream v;
    v << std::oct << st.st_mode << ' ' << std::dec << st.st_uid << ':' << st.st_gid << ' ' << st.st_mtime << ' ';
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      v << in.rdbuf();
    } else if (S_ISLNK(st.st_mode)) {
      v << std::filesystem::read_symlink(e.path()).string();
    }
    out[std::filesystem::relative(e.path(), root).string()] = v.str();
  }
  return out;
}

// Strategy code reaches the operating system through the modules pandas and
// numpy import (and through the C library itself): every call that would
// change a file, a folder or a lock on the user's database is refused at the
// user's line, on a file anywhere and on the user's database alike. Every
// refusal fails the computation and so stops its pool: the two targets run
// side by side, each with a pool and folders of its own.
TEST_F(CodeWorker, StrategiesChangeNoFile) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name, statement, error;
  };
  const std::vector<Case> cases = {
      {"os.truncate", "os.truncate(F, 0)", "PermissionError"},
      {"os.remove", "os.remove(F)", "PermissionError"},
      {"os.unlink", "os.unlink(F)", "PermissionError"},
      {"os.rename", "os.rename(F, F + '.moved')", "PermissionError"},
      {"os.replace into a sub-folder", "os.replace(F, D + '/sub/moved')", "PermissionError"},
      {"os.chmod", "os.chmod(F, 0)", "PermissionError"},
      {"os.chmod on a descriptor", "os.chmod(os.open(F, os.O_RDONLY), 0)", "PermissionError"},
      {"os.chown", "os.chown(F, 4321, 4321)", "PermissionError"},
      {"os.mkdir", "os.mkdir(D + '/new')", "PermissionError"},
      {"os.rmdir", "os.rmdir(D + '/sub')", "PermissionError"},
      {"os.link", "os.link(F, D + '/hard')", "PermissionError"},
      {"os.symlink", "os.symlink(F, D + '/soft')", "PermissionError"},
      {"os.mknod", "os.mknod(D + '/node')", "PermissionError"},
      {"os.utime", "os.utime(F, (0, 0))", "PermissionError"},
      {"os.setxattr", "os.setxattr(F, 'user.mark', b'1')", "PermissionError"},
      {"open for writing", "pd.io.common.Path(F).open('w')", "PermissionError"},
      {"open for appending", "pd.io.common.Path(F).open('a')", "PermissionError"},
      {"open for reading and writing", "pd.io.common.Path(F).open('r+')", "PermissionError"},
      {"open a new file", "pd.io.common.Path(D + '/made').open('x')", "PermissionError"},
      {"to_csv over the file", "df.head(0).to_csv(F)", "PermissionError"},
      {"os.open reading with O_TRUNC", "os.open(F, os.O_RDONLY | os.O_TRUNC)", "PermissionError"},
      {"truncate from the C library", "assert np.ctypeslib.ctypes.CDLL(None).truncate(F.encode(), 0) == 0",
       "AssertionError"},
      // A lock held on the database would stall the backend's writes.
      {"flock on the file", "assert np.ctypeslib.ctypes.CDLL(None).flock(os.open(F, os.O_RDONLY), 2) == 0",
       "AssertionError"},
      {"a shared record lock (F_SETLK) on the file",
       "assert np.ctypeslib.ctypes.CDLL(None).fcntl(os.open(F, os.O_RDONLY), 6, "
       "np.ctypeslib.ctypes.create_string_buffer(32)) == 0",
       "AssertionError"},
  };
  const fs::path base = fs::temp_directory_path() / ("qx-files-" + std::to_string(::getpid()));
  // A fresh pair of folders for every case, so that one fault shows alone.
  auto lay_out = [](const fs::path& root) {
    fs::remove_all(root);
    for (const char* folder : {"outside", "data"}) {
      fs::create_directories(root / folder / "sub");
      ::chmod((root / folder).c_str(), 0755);
    }
    std::ofstream(root / "outside" / "notes.txt") << "keep me\n";
    std::ofstream(root / "data" / "user.sqlite3", std::ios::binary) << std::string("SQLite format 3\0rows", 20);
    ::chmod((root / "outside" / "notes.txt").c_str(), 0644);
    ::chmod((root / "data" / "user.sqlite3").c_str(), 0600);
    return snapshot(root);
  };
  auto fails = [](Pool& pool, const std::string& src) -> std::optional<QxError> {
    auto u = random_universe(1, 3);
    auto set = u.payloads();
    RunOptions o;
    o.pool = &pool;
    try {
      run_signals(code_spec(src), set, u.days, keep_all(), o);
    } catch (const QxError& e) {
      return e;
    }
    return std::nullopt;
  };
  auto check = [&](const std::string& target) {
    auto pool = make_pool("code", 1);
    const fs::path root = base / fs::path(target).parent_path();
    const fs::path file = root / target;
    for (const auto& c : cases) {
      const auto before = lay_out(root);
      const std::string src = "PARAMS = {}\n"
                              "F, D = '" + file.string() + "', '" + file.parent_path().string() + "'\n"
                              "def signals(df, p):\n"
                              "    os = pd.io.common.os\n"
                              "    " + c.statement + "\n"
                              "    return [True] * len(df), [False] * len(df)\n";
      const std::string what = c.name + " on " + target;
      auto e = fails(*pool, src);
      EXPECT_EQ(snapshot(root), before) << what;
      if (!e) {
        ADD_FAILURE() << what << ": the run succeeded";
        continue;
      }
      EXPECT_EQ(e->code(), "CODE_RUNTIME") << what << ": " << e->message();
      // Where Landlock keeps the worker from reading the file, opening it
      // for the lock already fails.
      const bool opens_first = c.statement.find("os.open(F") != std::string::npos;
      const std::string error = opens_first && landlock_abi() > 0 ? "PermissionError" : c.error;
      EXPECT_EQ(e->message().rfind("策略代码出错（第 5 行：" + error, 0), 0u) << what << ": " << e->message();
      EXPECT_EQ(line_of(*e), 5) << what;
    }
  };
  // A worker that cannot start throws: a failed check of its target, not the
  // end of the program, and both threads always meet again.
  auto guarded = [&](const std::string& target) {
    try {
      check(target);
    } catch (const std::exception& e) {
      ADD_FAILURE() << target << ": " << e.what();
    }
  };
  std::thread outside(guarded, "outside/notes.txt");
  guarded("data/user.sqlite3");
  outside.join();

  // At the top level the same, with the top level's line.
  const fs::path root = base / "top";
  const auto before = lay_out(root);
  auto e = failure("PARAMS = {}\npd.io.common.os.truncate('" + (root / "data/user.sqlite3").string() +
                   "', 0)\ndef signals(df, p):\n    return 1, 2\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message().rfind("策略代码出错（第 2 行：PermissionError", 0), 0u) << e->message();
  EXPECT_EQ(line_of(*e), 2);
  EXPECT_EQ(snapshot(root), before);
  // Reading files outside what the worker needs is refused where the kernel
  // has Landlock (open to strategies without it).
  const std::string reader = "PARAMS = {}\ndef signals(df, p):\n    print(pd.io.common.Path('" +
                             (root / "outside/notes.txt").string() +
                             "').read_text().strip())\n    return [True] * len(df), [False] * len(df)\n";
  if (landlock_abi() > 0) {
    auto refused = failure(reader);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message().rfind("策略代码出错（第 3 行：PermissionError", 0), 0u) << refused->message();
  } else {
    EXPECT_EQ(run(reader).log, std::vector<std::string>{"keep me"});
  }
  fs::remove_all(base);
}

// Landlock by itself, without the system-call filter above it: a child that
// restricted itself still reads beneath the folder it was given and nowhere
// else, and creates, writes, truncates, removes and renames nothing. Kernels without Landlock leave the filter alone on guard.
TEST(FileFence, LandlockAloneKeepsFilesReadOnly) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("qx-landlock-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  std::ofstream(root / "notes.txt") << "keep me\n";
  const fs::path outside_file = fs::temp_directory_path() / ("qx-landlock-out-" + std::to_string(::getpid()));
  std::ofstream(outside_file) << "secret\n";
  const std::string outside = outside_file.string();
  const auto before = snapshot(root);
  const std::string f = (root / "notes.txt").string(), d = root.string();
  const std::string made = d + "/made", moved = d + "/moved", dir = d + "/new", sub = d + "/sub", soft = d + "/soft",
                    hard = d + "/hard", fifo = d + "/fifo";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const int abi = restrict_files({d});
    char line[256];
    auto say = [&](const char* what) { (void)!::write(out[1], line, std::snprintf(line, sizeof line, "%s\n", what)); };
    std::snprintf(line, sizeof line, "abi %d\n", abi);
    (void)!::write(out[1], line, std::strlen(line));
    if (abi == 0) ::_exit(0);
    char text[16] = {};
    const int r = ::open(f.c_str(), O_RDONLY);
    if (r < 0 || ::read(r, text, sizeof text - 1) != 8 || std::strcmp(text, "keep me\n") != 0) say("read failed");
    if (::open(outside.c_str(), O_RDONLY) >= 0) say("read outside the given folder");
    if (::open(f.c_str(), O_WRONLY) >= 0) say("open for writing");
    if (::open(f.c_str(), O_RDWR | O_APPEND) >= 0) say("open for appending");
    if (::open(made.c_str(), O_RDONLY | O_CREAT, 0644) >= 0) say("create");
    if (abi >= 3 && ::open(f.c_str(), O_RDONLY | O_TRUNC) >= 0) say("open with O_TRUNC");
    if (abi >= 3 && ::truncate(f.c_str(), 0) == 0) say("truncate");
    if (::unlink(f.c_str()) == 0) say("unlink");
    if (::rename(f.c_str(), moved.c_str()) == 0) say("rename");
    if (::mkdir(dir.c_str(), 0755) == 0) say("mkdir");
    if (::rmdir(sub.c_str()) == 0) say("rmdir");
    if (::symlink(f.c_str(), soft.c_str()) == 0) say("symlink");
    if (::link(f.c_str(), hard.c_str()) == 0) say("link");
    if (::mkfifo(fifo.c_str(), 0644) == 0) say("mkfifo");
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto after = snapshot(root);
  fs::remove_all(root);
  fs::remove(outside_file);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  if (said == "abi 0\n") GTEST_SKIP() << "this kernel offers no Landlock; the system-call filter guards alone";
  ASSERT_EQ(said.rfind("abi ", 0), 0u) << said;
  EXPECT_EQ(said.substr(said.find('\n') + 1), "") << said;  // nothing but the ABI line
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qx::strategy
