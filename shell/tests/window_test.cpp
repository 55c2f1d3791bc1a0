// The quibex window under Xvfb: in-process tests of the window, the page's
// origin and content policy, the bridge with its commands, events and native
// facilities (against fixtures/fake-http-backend.py); then the built quibex
// executable itself, with a screenshot kept under test-artifacts/.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/asset_scheme.h"
#include "app/shell_app.h"
#include "core/base/origins.h"
#include "test_support.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::is_hex32;
using testing::pump_for;
using testing::pump_until;
using testing::read_file;
using testing::read_lines;

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp = std::make_unique<testing::TempDir>();
    record = testing::install_recording_handler(tmp->path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
  }
  void TearDown() override { tmp.reset(); }
  std::unique_ptr<testing::TempDir> tmp;
  std::filesystem::path record;
};
GtkEnvironment* const env = static_cast<GtkEnvironment*>(::testing::AddGlobalTestEnvironment(new GtkEnvironment));

struct JsResult {
  bool ok = false;
  Json value;
  std::string error;
};

// Runs body as an async function in the page and waits for its result.
JsResult call_js(WebKitWebView* view, const std::string& body,
                 std::chrono::milliseconds timeout = qx::testing::kHangGuard) {
  struct State {
    bool done = false;
    JsResult result;
  };
  auto state = std::make_shared<State>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
        State& st = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          st.result.error = error != nullptr ? error->message : "failed";
          g_clear_error(&error);
        } else {
          st.result.ok = true;
          gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          st.result.value = text != nullptr ? Json::parse(text, nullptr, false) : Json();
          g_free(text);
          g_object_unref(value);
        }
        st.done = true;
      },
      new std::shared_ptr<State>(state));
  pump_until([&] { return state->done; }, timeout);
  if (!state->done) state->result.error = "timed out";
  return state->result;
}

// Page-side helper: poll backend_info until it answers.
constexpr const char* kWaitInfo = R"(
  for (let i = 0; i < 600; i++) {
    const info = await window.quibexShell.invoke('backend_info');
    if (info) return info;
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;)";

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_fixture("fake-http-backend.py", backend_);
    ShellOptions options;
    options.supervision.backend_path = backend_;
    options.supervision.data_dir = data_;
    options.supervision.stop_grace = stop_grace();
    options.console_to_stdout = std::getenv("QX_CONSOLE") != nullptr;
    prepare(options);
    if (IsSkipped()) return;
    app_ = std::make_unique<ShellApp>(options);
    app_->show();
    app_->setup();
    ASSERT_TRUE(pump_until([&] {
      JsResult r = js("return document.readyState === 'complete' && typeof window.quibexShell === 'object';", 5s);
      return r.ok && r.value == true;
    })) << "the page did not load";
  }
  void TearDown() override {
    if (app_) app_->exit_hook();
    app_.reset();
    pump_for(100ms);
  }

  JsResult js(const std::string& body, std::chrono::milliseconds timeout = qx::testing::kHangGuard) {
    return call_js(app_->view(), body, timeout);
  }
  virtual std::chrono::milliseconds stop_grace() const { return 800ms; }
  // Changes the options before the window is built (another backend, a planted file).
  virtual void prepare(ShellOptions&) {}
  Json page_backend_info() {
    JsResult r = js(kWaitInfo);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const std::string& line : read_lines(data_ / "requests.log")) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> launches() const { return read_lines(data_ / "launches"); }
  // The interface's backend gate as [data-testid, text], or null before it mounts.
  Json gate() {
    return js(R"(const g = document.querySelector('[data-testid^="gate-"]');
                 return g ? [g.dataset.testid, g.textContent] : null;)").value;
  }
  bool placeholder_page() { return js("return document.body.dataset.backend !== undefined;").value == true; }
  // Presses a button of the failure screen once it shows `words`, then
  // answers its text once it holds until, or the page's text after 30 s.
  std::string press_on_failure_screen(const std::string& words, const std::string& button, const std::string& until) {
    JsResult r = js("const button = " + Json(button).dump() + ", until = " + Json(until).dump() +
                    ", words = " + Json(words).dump() + R"(;
      const gate = () => document.querySelector('[data-testid="gate-failed"]');
      const wait = async (done) => {
        for (let i = 0; i < 300 && !done(); i++) await new Promise((r) => setTimeout(r, 100));
        return done();
      };
      if (!(await wait(() => gate()?.textContent.includes(words)))) return document.body.textContent;
      [...gate().querySelectorAll('button')].find((b) => b.textContent.trim() === button).click();
      await wait(() => gate()?.textContent.includes(until));
      return gate()?.textContent ?? document.body.textContent;)");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  testing::TempDir tmp_;
  std::filesystem::path backend_ = tmp_ / "bin/quibex-backend";
  std::filesystem::path data_ = tmp_ / "share/com.quibex.app";
  std::unique_ptr<ShellApp> app_;
};

TEST_F(ShellWindow, OpensAtItsSizeWithTitleAndCannotShrinkBelowTheMinimum) {
  GtkWindow* window = app_->window();
  EXPECT_STREQ(gtk_window_get_title(window), "quibex");
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(window)), "main");
  auto size = [&] {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return std::pair{w, h};
  };
  EXPECT_EQ(size(), (std::pair{1440, 900}));
  JsResult inner = js("return [window.innerWidth, window.innerHeight];");
  ASSERT_TRUE(inner.ok) << inner.error;
  EXPECT_EQ(inner.value, Json::parse("[1440, 900]"));

  gtk_window_resize(window, 1300, 800);
  EXPECT_TRUE(pump_until([&] { return size() == std::pair{1300, 800}; })) << "a size above the minimum is taken";
  gtk_window_resize(window, 800, 600);
  pump_for(500ms);
  EXPECT_TRUE(pump_until([&] { return size() == std::pair{1200, 760}; }))
      << "got " << size().first << "x" << size().second;
}

TEST_F(ShellWindow, PageGetsPortAndTokenAndFetchesHealthFromItsOrigin) {
  Json info = page_backend_info();
  ASSERT_TRUE(info.is_object()) << info;
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  JsResult order = js("const i = await window.quibexShell.invoke('backend_info'); return Object.keys(i);");
  EXPECT_EQ(order.value, Json::parse(R"(["port","token"])"));
  ASSERT_EQ(launches().size(), 1u);
  std::string token = read_file(data_ / ("launch-" + launches()[0]) / "token");
  EXPECT_TRUE(is_hex32(info["token"].get<std::string>()));
  EXPECT_EQ(info["token"], token);
  EXPECT_EQ(info["port"], app_->supervisor().backend_info()->port);

  JsResult health = js("const r = await fetch(`http://127.0.0.1:" + std::to_string(info["port"].get<int>()) +
                       "/health`); return {status: r.status, body: await r.json()};");
  ASSERT_TRUE(health.ok) << health.error;
  EXPECT_EQ(health.value["status"], 200);
  EXPECT_EQ(health.value["body"], Json::parse(R"({"status":"ok","version":"0.1.0"})"));
  bool seen = false;
  for (const Json& r : requests()) seen |= r["path"] == "/health" && r["origin"] == kShellOrigin;
  EXPECT_TRUE(seen) << "the backend saw the page's origin as " << kShellOrigin;
}

TEST_F(ShellWindow, ContentPolicyKeepsThePageToItselfAndTheLoopback) {
  Json info = page_backend_info();
  ASSERT_TRUE(info.is_object());
  std::string port = std::to_string(info["port"].get<int>());
  JsResult r = js(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation',
        (e) => violations.push({directive: e.violatedDirective, uri: e.blockedURI}));
    const attempt = async (url) => { try { await fetch(url); return 'ok'; } catch (e) { return 'refused'; } };
    const outside = await attempt('https://example.com/data.json');
    const byName = await attempt('http://localhost:)" + port + R"(/health');
    const loopback = await attempt('http://127.0.0.1:)" + port + R"(/health');
    const img = new Image();
    await new Promise((done) => { img.onload = img.onerror = done; img.src = 'https://images.example.com/a.png'; });
    const ws = new WebSocket('ws://127.0.0.1:)" + port + R"(/ws');
    await new Promise((done) => { ws.onerror = ws.onclose = done; setTimeout(done, 3000); });
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.append(script);
    await new Promise((done) => setTimeout(done, 300));
    const own = await fetch('/');
    return {outside, byName, loopback, violations, inline: window.__inlineRan === true,
            csp: own.headers.get('content-security-policy')};
  )");
  ASSERT_TRUE(r.ok) << r.error;
  const Json& v = r.value;
  EXPECT_EQ(v["outside"], "refused");
  EXPECT_EQ(v["byName"], "refused") << "only 127.0.0.1 is reachable, even though localhost answers";
  EXPECT_EQ(v["loopback"], "ok");
  EXPECT_FALSE(v["inline"].get<bool>()) << "inline scripts are refused";
  EXPECT_EQ(v["csp"], kContentSecurityPolicy);
  std::set<std::string> blocked;
  for (const Json& e : v["violations"]) blocked.insert(e["directive"].get<std::string>() + " " + e["uri"].get<std::string>());
  EXPECT_TRUE(blocked.count("connect-src https://example.com/data.json") > 0) << v["violations"];
  bool img_blocked = false, ws_blocked = false;
  for (const Json& e : v["violations"]) {
    img_blocked |= e["directive"] == "img-src";
    ws_blocked |= e["uri"].get<std::string>().rfind("ws://", 0) == 0;
  }
  EXPECT_FALSE(img_blocked) << "images from HTTPS sources are allowed";
  EXPECT_FALSE(ws_blocked) << "WebSocket to 127.0.0.1 is allowed";
}

TEST_F(ShellWindow, BridgeAnswersOnlyItsCommandsAndGuardsTheFacilities) {
  JsResult r = js(R"(
    const shell = window.quibexShell;
    const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {rejected: String(e)}; } };
    return {
      unknown: await outcome(shell.invoke('spawn_anything', {program: '/bin/sh'})),
      unsendable: await outcome(shell.invoke('backend_info', {big: 1n})),
      raw: await outcome(window.webkit.messageHandlers.quibex.postMessage({op: 'invoke', cmd: 'backend_info'})),
      revealOutside: await outcome(shell.reveal(['/etc/passwd'])),
      revealEscape: await outcome(shell.reveal([(await shell.paths()).dataDir + '/../'])),
      openFile: await outcome(shell.openUrl('file:///etc/passwd')),
      openScript: await outcome(shell.openUrl('javascript:alert(1)')),
      badFilter: await outcome(shell.openFile({filters: [{name: 'x', extensions: ['../etc']}]})),
      paths: await shell.paths(),
      permission: Notification.permission,
      requested: await shell.notifications.requestPermission(),
      granted: await shell.notifications.isPermissionGranted(),
    };
  )");
  ASSERT_TRUE(r.ok) << r.error;
  const Json& v = r.value;
  EXPECT_EQ(v["unknown"]["rejected"], "unknown command: spawn_anything");
  EXPECT_TRUE(v["raw"].contains("rejected")) << "only the bridge's JSON messages are answered";
  for (const char* key : {"unsendable", "revealOutside", "revealEscape", "openFile", "openScript", "badFilter"}) {
    EXPECT_TRUE(v[key].contains("rejected")) << key << ": " << v[key];
  }
  EXPECT_EQ(v["paths"]["dataDir"], data_.string());
  EXPECT_EQ(v["paths"]["logFile"], (data_ / "logs/backend.log").string());
  EXPECT_EQ(v["permission"], "granted");
  EXPECT_EQ(v["requested"], "granted");
  EXPECT_EQ(v["granted"], true);
}

TEST_F(ShellWindow, NotificationsAndLinksReachTheDesktop) {
  using Shown = std::vector<std::pair<std::string, std::string>>;
  Shown shown;
  gulong handler = g_signal_connect(
      app_->view(), "show-notification",
      G_CALLBACK(+[](WebKitWebView*, WebKitNotification* n, gpointer data) -> gboolean {
        static_cast<Shown*>(data)->emplace_back(
            webkit_notification_get_title(n), webkit_notification_get_body(n));
        return FALSE;  // and let WebKit deliver it to the desktop's notification service
      }),
      &shown);
  std::filesystem::remove(env->record);
  JsResult r = js(R"(
    window.quibexShell.notifications.notify({title: '价格提醒', body: '600519 突破 1800'});
    await window.quibexShell.openUrl('https://example.com/report?id=7');
    const link = document.createElement('a');
    link.href = 'mailto:desk@example.com';
    link.target = '_blank';
    link.textContent = 'mail';
    document.body.append(link);
    link.click();
    const plain = document.createElement('a');
    plain.href = 'https://example.org/away';
    document.body.append(plain);
    plain.click();
    await new Promise((done) => setTimeout(done, 500));
    return location.href;
  )");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, std::string(kShellOrigin) + "/") << "the window never navigates away from the page";
  EXPECT_TRUE(pump_until([&] { return !shown.empty(); }));
  EXPECT_EQ(shown, (Shown{{"价格提醒", "600519 突破 1800"}}));
  EXPECT_TRUE(pump_until([] { return read_lines(env->record).size() >= 2; }));
  pump_for(300ms);
  EXPECT_EQ(read_lines(env->record),
            (std::vector<std::string>{"https://example.com/report?id=7", "mailto:desk@example.com"}))
      << "a scripted click on a plain link neither navigates nor opens anything";
  g_signal_handler_disconnect(app_->view(), handler);
}

// Waits longer before the kill, so that a loaded machine still sees the backend end on "shutdown".
class PatientShellWindow : public ShellWindow {
 protected:
  std::chrono::milliseconds stop_grace() const override { return 3s; }
};

TEST_F(PatientShellWindow, KilledBackendIsReportedAndRestartBringsANewToken) {
  Json first = page_backend_info();
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(js(R"(
    window.__events = [];
    for (const name of ['backend-ready', 'backend-exited']) {
      await window.quibexShell.listen(name, (e) => window.__events.push([e.event, e.payload]));
    }
    return true;)").ok);
  ASSERT_TRUE(app_->supervisor().child_pid().has_value());
  ASSERT_EQ(::kill(*app_->supervisor().child_pid(), SIGKILL), 0);
  auto events = [&] { return js("return window.__events;").value; };
  ASSERT_TRUE(pump_until([&] { return events().size() >= 1; }));
  EXPECT_EQ(events(), Json::parse(R"([["backend-exited", null]])"));
  EXPECT_EQ(js("return await window.quibexShell.invoke('backend_info');").value, Json());

  JsResult restart = js("return await window.quibexShell.invoke('restart_backend');");
  ASSERT_TRUE(restart.ok) << restart.error;
  EXPECT_EQ(restart.value, Json());
  Json second = page_backend_info();
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_TRUE(is_hex32(second["token"].get<std::string>()));

  // A restart of a running backend: it ends on "shutdown", and the page hears both ends.
  ASSERT_TRUE(js("window.__events = []; await window.quibexShell.invoke('restart_backend'); return true;").ok);
  Json third = page_backend_info();
  ASSERT_TRUE(third.is_object());
  EXPECT_NE(third["token"], second["token"]);
  ASSERT_TRUE(pump_until([&] {
    for (const Json& e : events()) {
      if (e[0] == "backend-exited") return true;
    }
    return false;
  }));
  Json seen = events();
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json::parse(R"(["backend-exited", 0])")), seen.end()) << seen;
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json::parse(R"(["backend-ready", null])")), seen.end()) << seen;
  EXPECT_EQ(launches().size(), 3u);
}

// The real backend over a data folder whose user database is damaged: it
// fails within a moment of its start, before the page has loaded and listens.
class FailingStartWindow : public ShellWindow {
 protected:
  void prepare(ShellOptions& options) override {
    const char* real = std::getenv("QUIBEX_BACKEND");
    if (real == nullptr || access(real, X_OK) != 0) GTEST_SKIP() << "quibex-backend is not built";
    options.supervision.backend_path = real;
    testing::write_file(data_ / "user.sqlite3", std::string(4096, '#'));
    options.supervision.write_stderr = [this](const std::string& line) {
      if (!ended_ && line.find("QUIBEX_ERROR ") != std::string::npos) ended_ = std::chrono::steady_clock::now();
    };
  }
  // When the shell read the backend's fatal line; the backend ends right after writing it.
  std::optional<std::chrono::steady_clock::time_point> ended_;
};

TEST_F(FailingStartWindow, ShowsTheReasonOfAStartThatFailedBeforeThePageListened) {
  if (placeholder_page()) GTEST_SKIP() << "the placeholder page is embedded, not the interface";
  const std::string file = (data_ / "user.sqlite3").string();
  const std::string before = read_file(data_ / "user.sqlite3");
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> mounted, failed;
  Json gate;
  ASSERT_TRUE(pump_until([&] {
    gate = this->gate();
    if (gate.is_array() && !mounted) mounted = Clock::now();
    if (gate.is_array() && gate[0] == "gate-failed") failed = Clock::now();
    return failed.has_value();
  })) << "the window still waits; the page reads " << js("return document.body.textContent;").value;
  ASSERT_TRUE(ended_.has_value());
  const std::string text = gate[1].get<std::string>();
  EXPECT_NE(text.find("用户数据库文件已损坏，无法打开：" + file), std::string::npos) << text;
  EXPECT_NE(text.find("这个文件保持原样"), std::string::npos) << text;
  EXPECT_EQ(text.find("BACKEND_TIMEOUT"), std::string::npos) << text;
  EXPECT_EQ(read_file(data_ / "user.sqlite3"), before);
  // From the later of the backend's end and the gate's first showing; the
  // gate asks at once and then every 300 ms, where it used to wait out its
  // 60 s search. (Booting the page before the gate shows is not counted.)
  // Half the search is a bound a loaded machine stays far inside and a gate
  // that waits the search out never meets.
  const auto from = std::max(*ended_, *mounted);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*failed - std::min(from, *failed));
  std::printf("the failure screen showed the reason %lld ms after the backend's end or the gate's first showing\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 30s);
  // The backend wrote its log before it failed: the screen points at it.
  const std::string log = "日志位置：" + (data_ / "logs/backend.log").string();
  EXPECT_NE(press_on_failure_screen("用户数据库文件已损坏", "查看日志位置", log).find(log), std::string::npos);
}

// A data folder the backend cannot use: the window stays, and its failure
// screen names the folder, why and what to do. Mostly one the shell cannot
// make, so that it starts no backend; a full disk lets the shell make the
// folder, and the real backend fails on its first writes there. A backend
// program the system will not start blocks the start the same way.
class BlockedDataFolderWindow : public ShellWindow, public ::testing::WithParamInterface<std::string> {
 protected:
  void prepare(ShellOptions& options) override {
    const std::string program = "数据服务程序无法启动：" + backend_.string() + "（";
    if (GetParam() == "NoBackendProgram") {
      std::filesystem::remove(backend_);
      words_ = program + "文件不存在）。重新安装 quibex 会把它装回来，装好后再重启数据服务";
      return;
    }
    if (GetParam() == "BackendProgramNotExecutable") {
      std::filesystem::permissions(backend_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      words_ = program + "没有执行权限）。请给它执行权限或重新安装 quibex，再重启数据服务";
      return;
    }
    // The first 64 KiB of the real program, as an interrupted copy leaves
    // it: the system starts it, and it dies by a signal before its log.
    if (GetParam() == "CutShortBackendProgram") {
      if (!testing::write_cut_short_backend(backend_)) GTEST_SKIP() << "quibex-backend is not built";
      real_backend_ = true;
      words_ = program + "它还没写下日志就被信号结束了，程序文件可能已损坏）。请重新安装 quibex，再重启数据服务";
      return;
    }
    // An executable file in its place that is no program: the system hands
    // it to a shell, which runs it as a script and ends at once (an empty
    // one with status 0).
    if (GetParam() == "EmptyBackendProgram" || GetParam() == "TextBackendProgram") {
      testing::write_file(backend_, GetParam() == "EmptyBackendProgram" ? "" : "quibex-backend 1.0\n");
      std::filesystem::permissions(backend_, std::filesystem::perms::owner_all);
      words_ = program + "这不是一个程序文件，可能已损坏）。请重新安装 quibex，再重启数据服务";
      return;
    }
    const std::string head = "数据文件夹无法写入：" + data_.string() + "（";
    const std::string permissions = "。请把它放到可写的磁盘上或改正它的权限，再重启数据服务";
    const std::string reconnect = "。请接上链接指向的磁盘，或把链接改到存在的文件夹，再重启数据服务";
    const std::filesystem::path home = data_.parent_path();
    if (GetParam() == "PathIsAFile") {
      testing::write_file(data_, "not a folder");
      words_ = head + "路径中有一级不是文件夹）" + permissions;
      return;
    }
    // A disk that is not plugged in, or a folder moved away: the data
    // folder, or the folder above it, links to a place that does not exist.
    if (GetParam() == "LinkToNothing") {
      std::filesystem::create_directories(home);
      std::filesystem::create_directory_symlink(tmp_ / "unplugged/com.quibex.app", data_);
      words_ = head + "它是一个链接，指向的位置不存在：" + (tmp_ / "unplugged/com.quibex.app").string() + "）" + reconnect;
      return;
    }
    if (GetParam() == "UnderALinkToNothing") {
      std::filesystem::create_directory_symlink(tmp_ / "moved/share", home);
      words_ = head + "路径中的 " + home.string() + " 是一个链接，指向的位置不存在：" + (tmp_ / "moved/share").string() +
               "）" + reconnect;
      return;
    }
    std::filesystem::create_directories(home);
    if (GetParam() == "FullDisk") {
      // A small file system mounted over the home and filled before the
      // first start; the shell still makes the folder (it takes no room).
      const char* real = std::getenv("QUIBEX_BACKEND");
      if (real == nullptr || access(real, X_OK) != 0) GTEST_SKIP() << "quibex-backend is not built";
      options.supervision.backend_path = real;
      real_backend_ = true;
      mounted_ = ::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=1m") == 0;
      if (!mounted_) GTEST_SKIP() << "mounting a small tmpfs needs root";
      const int fd = ::open((home / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      static const std::string block(4096, 'f');
      for (std::size_t n = block.size(); n > 0; n /= 2) {
        while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
        }
      }
      ::close(fd);
      words_ = head + "磁盘空间不足）。请腾出磁盘空间后重启数据服务";
      return;
    }
    // A home without the folder that takes no new entry: a read-only file
    // system where mounting is allowed (root), else a folder without write permission.
    mounted_ = ::mount("tmpfs", home.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
    words_ = head + (mounted_ ? "只读文件系统）" : "没有写入权限）") + permissions;
    if (mounted_) return;
    std::filesystem::permissions(home, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (access(home.c_str(), W_OK) == 0) GTEST_SKIP() << "root may write anywhere and cannot mount here";
  }
  void TearDown() override {
    ShellWindow::TearDown();
    if (mounted_) ::umount2(data_.parent_path().c_str(), MNT_DETACH);
  }
  // Waits for the shell to keep the words for the failed start (at once when
  // it started no backend, at the backend's end otherwise).
  bool failure_is(const std::string& words) {
    Json said;
    const bool same = pump_until([&] {
      said = js("return await window.quibexShell.invoke('backend_failure');").value;
      return said == words;
    });
    if (!same) ADD_FAILURE() << "the shell keeps " << said;
    return same;
  }
  // Presses a button of the failure screen (once it shows words_), then
  // answers its text once it holds until, or the page's text after 30 s.
  std::string press(const std::string& button, const std::string& until) {
    return press_on_failure_screen(words_, button, until);
  }
  std::string words_;          // what the window says of the obstacle
  bool real_backend_ = false;  // the shell makes the folder and starts a backend program
  bool mounted_ = false;
};

TEST_P(BlockedDataFolderWindow, ShowsTheFolderAndWhyOnTheFailureScreen) {
  if (!real_backend_) {
    EXPECT_FALSE(app_->supervisor().child_pid().has_value()) << "no backend was started";
  }
  ASSERT_TRUE(failure_is(words_));

  if (!placeholder_page()) {
    Json screen;
    ASSERT_TRUE(pump_until([&] {
      screen = gate();
      return screen.is_array() && screen[0] == "gate-failed";
    })) << "the window still waits; the page reads " << js("return document.body.textContent;").value;
    const std::string text = screen[1].get<std::string>();
    EXPECT_NE(text.find("数据服务没有启动成功" + words_), std::string::npos) << text;
    EXPECT_EQ(text.find("BACKEND_TIMEOUT"), std::string::npos) << text;
  }

  // The failure screen's restart, with the obstacle still there, is refused
  // in the same words; where the shell makes the folder (a full disk), the
  // backend it starts again fails in them.
  JsResult restart = js(R"(
    try { return {ok: await window.quibexShell.invoke('restart_backend')}; } catch (e) { return {rejected: String(e)}; })");
  ASSERT_TRUE(restart.ok) << restart.error;
  if (real_backend_) {
    EXPECT_FALSE(restart.value.contains("rejected")) << restart.value;
  } else {
    ASSERT_TRUE(restart.value.contains("rejected")) << restart.value;
    EXPECT_NE(restart.value["rejected"].get<std::string>().find(words_), std::string::npos) << restart.value;
    EXPECT_FALSE(app_->supervisor().child_pid().has_value());
  }
  failure_is(words_);
  if (placeholder_page()) GTEST_SKIP() << "the placeholder page is embedded, not the interface";
}

// Every press of the failure screen's restart is answered, also after the
// log's place was asked for: the words stay and the count of tries grows.
// No backend got as far as its log (a full disk leaves it empty), so the
// screen points at none.
TEST_P(BlockedDataFolderWindow, AnswersEveryRestartThatFailsAgain) {
  if (placeholder_page()) GTEST_SKIP() << "the placeholder page is embedded, not the interface";
  const std::string no_log = "还没有日志：数据服务没有写下过日志";
  const std::string shown = press("查看日志位置", no_log);
  EXPECT_NE(shown.find(no_log), std::string::npos) << shown;
  EXPECT_EQ(shown.find("日志位置："), std::string::npos) << shown;
  for (int tries : {1, 2}) {
    SCOPED_TRACE(tries);
    const std::string sign = "第 " + std::to_string(tries) + " 次重启未成功";
    const std::string text = press("重启数据服务", sign);
    EXPECT_NE(text.find(words_ + sign), std::string::npos) << text;
    // A restart the shell takes shows the waiting screen, and a new failure screen without the log's place.
    if (!real_backend_) {
      EXPECT_NE(text.find(no_log), std::string::npos) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, BlockedDataFolderWindow,
                         ::testing::Values("PathIsAFile", "ReadOnlyHome", "FullDisk", "LinkToNothing",
                                           "UnderALinkToNothing", "NoBackendProgram", "BackendProgramNotExecutable",
                                           "EmptyBackendProgram", "TextBackendProgram", "CutShortBackendProgram"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST_F(ShellWindow, OpenFileDialogOffersThePagesFilterAndAnswersThePath) {
  std::filesystem::path image = tmp_ / "pictures/chart.PNG";
  testing::write_file(image, "png");
  ASSERT_TRUE(js(R"(
    window.__picked = undefined;
    window.quibexShell.openFile({filters: [{name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp']}]})
        .then((p) => { window.__picked = p; }, (e) => { window.__picked = 'error: ' + e; });
    return true;)").ok);
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "图片");
  GtkFileFilterInfo probe{};
  probe.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  probe.display_name = "chart.PNG";
  EXPECT_TRUE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &probe)) << "extensions match in any case";
  probe.display_name = "notes.csv";
  EXPECT_FALSE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &probe));
  g_slist_free(filters);

  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, image.c_str()));
  ASSERT_TRUE(pump_until([&] {
    gchar* f = gtk_file_chooser_get_filename(chooser);
    bool ok = f != nullptr && image == f;
    g_free(f);
    return ok;
  })) << "the chooser never took the file";
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  Json picked;
  ASSERT_TRUE(pump_until([&] {
    picked = js("return window.__picked === undefined ? '<pending>' : window.__picked;").value;
    return picked != "<pending>";
  }));
  EXPECT_EQ(picked, image.string());

  ASSERT_TRUE(js(R"(
    window.__picked = undefined;
    window.quibexShell.openFile({filters: [{name: '对账单', extensions: ['csv', 'txt']}]})
        .then((p) => { window.__picked = p; });
    return true;)").ok);
  ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] {
    picked = js("return window.__picked === undefined ? '<pending>' : window.__picked;").value;
    return picked != "<pending>";
  }));
  EXPECT_EQ(picked, Json()) << "cancelled";
}

// ---- The built executable ----

std::filesystem::path shell_binary() {
  const char* bin = std::getenv("QUIBEX_SHELL_BIN");
  return bin != nullptr ? bin : "";
}

std::filesystem::path artifacts_dir() {
  const char* build = std::getenv("QUIBEX_BUILD_DIR");
  std::filesystem::path dir = std::filesystem::path(build != nullptr ? build : ".") / "test-artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// quibex copied into its own folder next to a backend, run as a child process.
int distinct_colours(const std::filesystem::path& png);

class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell_binary().empty() || !std::filesystem::exists(shell_binary())) GTEST_SKIP() << "quibex is not built";
    std::filesystem::create_directories(app_dir_);
    std::filesystem::copy_file(shell_binary(), app_dir_ / "quibex");
  }
  void TearDown() override {
    if (process_ != nullptr) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
    // A failed test may leave the backends that quibex started; end them.
    for (const std::string& pid : read_lines(data_ / "launches")) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }

  void start(const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (tmp_ / "xdg-data").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_CACHE_HOME", (tmp_ / "xdg-cache").c_str(), TRUE);
    for (const auto& [k, v] : extra_env) g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
    g_subprocess_launcher_set_stdout_file_path(launcher, (tmp_ / "stdout.txt").c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher, (tmp_ / "stderr.txt").c_str());
    std::string exe = (app_dir_ / "quibex").string();
    process_ = g_subprocess_launcher_spawn(launcher, nullptr, exe.c_str(), nullptr);
    g_object_unref(launcher);
    ASSERT_NE(process_, nullptr);
    g_subprocess_wait_async(process_, nullptr, [](GObject*, GAsyncResult*, gpointer flag) {
      std::unique_ptr<std::shared_ptr<bool>> done(static_cast<std::shared_ptr<bool>*>(flag));
      **done = true;
    }, new std::shared_ptr<bool>(exited_));
  }
  pid_t pid() const { return static_cast<pid_t>(std::stol(g_subprocess_get_identifier(process_))); }

  // Asks quibex to quit as a desktop session would, and waits for it.
  std::optional<int> quit() {
    ::kill(pid(), SIGTERM);
    if (!wait_exit()) return std::nullopt;
    return g_subprocess_get_exit_status(process_);
  }
  bool wait_exit() { return pump_until([&] { return *exited_; }); }

  // Screenshot of the window (Xvfb places it at the origin; there is no window manager).
  std::filesystem::path screenshot(const std::string& name) {
    std::filesystem::path out = artifacts_dir() / name;
    std::string cmd = "import -window root -crop 1440x900+0+0 +repage '" + out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }

  // Takes screenshots until the window shows a painted page (more than 16
  // colours), or until the hang guard: on a busy machine the first paint comes late.
  bool wait_painted(const std::string& name) {
    return pump_until([&] {
      pump_for(500ms);
      return distinct_colours(screenshot(name)) > 16;
    });
  }

  testing::TempDir tmp_;
  std::filesystem::path app_dir_ = tmp_ / "app";
  std::filesystem::path data_ = tmp_ / "xdg-data/com.quibex.app";
  GSubprocess* process_ = nullptr;
  std::shared_ptr<bool> exited_ = std::make_shared<bool>(false);
};

int distinct_colours(const std::filesystem::path& png) {
  std::string cmd = "identify -format %k '" + png.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[64] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return n > 0 ? std::atoi(buf) : 0;
}

TEST_F(Executable, StartsTheBackendShowsThePageAndStopsTheBackendOnQuit) {
  testing::install_fixture("fake-http-backend.py", app_dir_ / "quibex-backend");
  start({{"QX_FAKE_IGNORE_SHUTDOWN", "1"}});  // so the quit has to kill it
  ASSERT_TRUE(pump_until([&] {
    for (const std::string& line : read_lines(data_ / "requests.log")) {
      Json r = Json::parse(line, nullptr, false);
      if (r.is_object() && r["path"] == "/health" && r["origin"] == kShellOrigin) return true;
    }
    return false;
  }, 90s)) << "the page never fetched /health; stderr: " << read_file(tmp_ / "stderr.txt");
  std::vector<std::string> launched = read_lines(data_ / "launches");
  ASSERT_EQ(launched.size(), 1u);
  std::filesystem::path rec = data_ / ("launch-" + launched[0]);
  EXPECT_EQ(read_lines(rec / "args"), (std::vector<std::string>{"--port", "0", "--data-dir", data_.string(),
                                                                "--parent-pid", std::to_string(pid()),
                                                                "--stdin-watch"}));
  EXPECT_TRUE(is_hex32(read_file(rec / "token")));
  EXPECT_NE(read_file(tmp_ / "stderr.txt").find("[backend] fake backend listening"), std::string::npos);

  EXPECT_TRUE(wait_painted("quibex-window.png")) << "the window is blank";

  // The backend ignores "shutdown", so only the shell's kill after its grace
  // ends it (quibex reaps it at once). Its end is watched while quibex quits.
  using Clock = std::chrono::steady_clock;
  const pid_t backend = static_cast<pid_t>(std::stol(launched[0]));
  const Clock::time_point asked = Clock::now();
  ::kill(pid(), SIGTERM);
  std::optional<Clock::time_point> gone;
  ASSERT_TRUE(pump_until([&] {
    if (!gone && ::kill(backend, 0) != 0) gone = Clock::now();
    return *exited_ && gone.has_value();
  })) << "quibex did not quit, or the backend outlived it";
  EXPECT_EQ(g_subprocess_get_exit_status(process_), 0);
  EXPECT_EQ(read_lines(rec / "stdin"), std::vector<std::string>{"shutdown"});
  // The kill comes 800 ms after the shell wrote "shutdown": never sooner
  // after the quit, and within five times that after the backend read the
  // line, a bound a loaded machine stays far inside and a grace several
  // times too long does not.
  ASSERT_TRUE(std::filesystem::exists(rec / "shutdown-read-at"));
  const Clock::time_point read_at{std::chrono::nanoseconds(std::stoll(read_file(rec / "shutdown-read-at")))};
  const auto after_quit = std::chrono::duration_cast<std::chrono::milliseconds>(*gone - asked);
  const auto after_read = std::chrono::duration_cast<std::chrono::milliseconds>(*gone - read_at);
  std::printf("the backend ended %lld ms after the quit, %lld ms after it read \"shutdown\"\n",
              static_cast<long long>(after_quit.count()), static_cast<long long>(after_read.count()));
  EXPECT_GE(after_quit, 800ms);
  EXPECT_LT(after_read, 5 * 800ms);
}

TEST_F(Executable, AnExternalPortThatIsNotANumberFailsTheSetup) {
  testing::install_fixture("fake-http-backend.py", app_dir_ / "quibex-backend");
  start({{"QUIBEX_EXTERNAL_BACKEND_PORT", "abc"}});
  ASSERT_TRUE(wait_exit());
  EXPECT_NE(g_subprocess_get_exit_status(process_), 0);
  EXPECT_EQ(read_file(tmp_ / "stderr.txt").rfind("Failed to setup app: error encountered during setup hook: ", 0), 0u)
      << read_file(tmp_ / "stderr.txt");
  EXPECT_FALSE(std::filesystem::exists(data_ / "launches")) << "no backend was started";
}

TEST_F(Executable, ADataFolderThatCannotBeMadeLeavesTheWindowOpenOnTheFailureScreen) {
  testing::install_fixture("fake-http-backend.py", app_dir_ / "quibex-backend");
  testing::write_file(data_, "not a folder");
  start();
  EXPECT_TRUE(wait_painted("quibex-window-blocked-data-folder.png"))
      << "the window is blank; stderr: " << read_file(tmp_ / "stderr.txt");
  ASSERT_FALSE(*exited_) << "stderr: " << read_file(tmp_ / "stderr.txt");
  const std::string err = read_file(tmp_ / "stderr.txt");
  EXPECT_NE(err.find("quibex: 数据文件夹无法写入：" + data_.string()), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
  std::optional<int> status = quit();
  ASSERT_TRUE(status.has_value()) << "quibex did not quit";
  EXPECT_EQ(*status, 0);
}

TEST_F(Executable, ShowsThePageWithTheRealBackend) {
  const char* real = std::getenv("QUIBEX_BACKEND");
  if (real == nullptr || access(real, X_OK) != 0) GTEST_SKIP() << "quibex-backend is not built";
  std::filesystem::create_symlink(real, app_dir_ / "quibex-backend");
  start();
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(data_ / "backend.pid"); }, 90s))
      << "the backend did not start; stderr: " << read_file(tmp_ / "stderr.txt");
  Json pid_file = Json::parse(read_file(data_ / "backend.pid"), nullptr, false);
  // The page polls every 300 ms; it finds the backend and paints.
  EXPECT_TRUE(wait_painted("quibex-window-real-backend.png")) << "the window is blank";
  std::optional<int> status = quit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  if (pid_file.is_object() && pid_file.contains("pid") && pid_file["pid"].is_number_integer()) {
    EXPECT_NE(::kill(pid_file["pid"].get<pid_t>(), 0), 0) << "the backend outlived the shell";
  }
}

}  // namespace
}  // namespace qx::shell
