/*
 * Runs an executable as a child process with its three standard streams on pipes, and gives tests
 * the HTTP and job helpers to work with it. The constructor forks and starts two reader threads,
 * which append output to shared strings under mu_ and signal cv_; wait_ready and drain sleep on
 * that signal. wait_exit is the one place that reaps the child, and the status it stores tells
 * signal() and stop() that the process is gone. Ending goes in a fixed order: ask, close standard
 * input, wait, kill if needed, join the readers, then remove an own folder.
 */
#include "core/testing/backend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <stdexcept>

#include "core/base/json.h"
#include "core/base/time.h"

extern char** environ;

namespace qx::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so the template must be a writable string, and
  // that same string is then the path returned.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::filesystem::path seeded_data_dir(const std::string& name, const std::string& seed_tool,
                                      const std::filesystem::path& seed_file) {
  // The process id keeps test programs running side by side apart. Two calls with the same name in
  // one program share the folder, and the second empties it.
  const auto dir = std::filesystem::temp_directory_path() / ("qx-" + name + "-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string cmd = seed_tool + " --data-dir " + dir.string() + " " + seed_file.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("seeding failed: " + cmd);
  return dir;
}

// Walks back from `last` and reverses at the end. For "2024-06-17", a Monday, and n = 3 it
// collects the 17th, 14th and 13th and returns 13, 14, 17. A `last` on a weekend is left out
// itself, and n of 0 or less gives an empty list.
std::vector<std::string> weekdays_ending(const std::string& last, int n) {
  std::vector<std::string> out;
  const auto first = parse_iso_date(last);
  if (!first) throw std::invalid_argument("not an ISO date: " + last);
  for (std::int32_t d = *first; static_cast<int>(out.size()) < n; --d) {
    // Day 19891 (2024-06-17) gives 19895 % 7 = 1, a Monday. The extra + 7 and second % 7 keep days
    // before 1970 in range, since % can be negative in C++.
    const int wd = static_cast<int>(((d + 4) % 7 + 7) % 7);  // 0 Sunday (day 0 was a Thursday)
    if (wd != 0 && wd != 6) out.push_back(iso_date(d));
  }
  return {out.rbegin(), out.rend()};
}

// Needs a process whose ready line has been read: until then port() is 0 and the URL leads
// nowhere.
HttpResult api_request(const BackendProcess& p, const std::string& method, const std::string& path,
                       const std::string& body, std::chrono::milliseconds timeout) {
  HttpOptions h;
  h.headers = {{"X-Quibex-Token", p.token()}};
  if (!body.empty()) h.headers.emplace_back("Content-Type", "application/json");
  h.timeout = timeout;
  return http_request(method, p.base_url() + path, body, h);
}

ApiAnswer api_call(const BackendProcess& p, const std::string& method, const std::string& path,
                   const std::string& body, std::chrono::milliseconds timeout) {
  const HttpResult r = api_request(p, method, "/api/v1" + path, body, timeout);
  return {r.status, parse_json_unordered(r.body)};
}

nlohmann::json wait_job(const BackendProcess& p, const std::string& id, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Asks at least once, even with a limit of zero. An answer without a "data" object counts as not
  // finished yet and is asked for again. The limit is checked only between requests, so a slow
  // answer can overrun it.
  do {
    const ApiAnswer a = api_call(p, "GET", "/jobs/" + id);
    if (a.body.is_object() && a.body.contains("data") && a.body["data"].is_object()) {
      const nlohmann::json& job = a.body["data"];
      const std::string status = job.value("status", "");
      if (status == "succeeded" || status == "failed" || status == "cancelled") return job;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return nullptr;
}

std::filesystem::path BackendProcess::default_executable() {
  // A variable that is set but empty counts as unset. The fallback is a bare name, and execve does
  // not search PATH, so it is looked up in the working directory.
  if (const char* p = std::getenv("QUIBEX_BACKEND"); p && *p) return p;
  return "quibex-backend";
}

BackendProcess::BackendProcess(BackendOptions options) : options_(std::move(options)) {
  if (options_.data_dir.empty()) {
    data_dir_ = make_temp_dir("qx-e2e");
    own_dir_ = true;
  } else {
    data_dir_ = options_.data_dir;
  }
  token_ = options_.token.value_or("");
  auto exe = options_.executable.empty() ? default_executable() : options_.executable;

  std::vector<std::string> args{exe.string()};
  if (options_.default_args) {
    // Port 0 lets the system pick a free port, so parallel tests do not collide; the ready line
    // reports which one it was.
    args.insert(args.end(), {"--port", "0", "--data-dir", data_dir_.string()});
    if (options_.stdin_watch) args.push_back("--stdin-watch");
  }
  args.insert(args.end(), options_.args.begin(), options_.args.end());

  // A map lets later settings replace inherited ones instead of adding a second entry of the same
  // name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A token inherited from the test's own environment must not reach the child when the options
  // ask for none. options_.env is applied last and can still override either choice.
  env.erase("QUIBEX_TOKEN");
  if (options_.token) env["QUIBEX_TOKEN"] = *options_.token;
  for (const auto& [k, v] : options_.env) {
    if (v.empty()) env.erase(k); else env[k] = v;
  }

  // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end would
  // hold the pipe open, and its reader would never see the end. dup2 clears the flag on the
  // child's 0, 1 and 2.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into `args` and `env_strings`, which must not change from here on. They are
  // built before the fork so that the child has nothing to prepare before execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. Standard error is already the pipe, so this text ends up in
    // the message wait_ready throws.
    std::fprintf(stderr, "exec %s failed: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's pipe ends were closed just above: had the parent kept the write ends, the readers
  // would never reach end of file.
  stdin_fd_ = in_pipe[1];
  // Set before the threads start, because each reader lowers it when its stream ends.
  open_streams_ = 2;
  out_thread_ = std::thread(&BackendProcess::reader, this, out_pipe[0], &out_);
  err_thread_ = std::thread(&BackendProcess::reader, this, err_pipe[0], &err_);
  if (!options_.wait_ready) return;
  try {
    wait_ready(options_.ready_timeout);
  } catch (...) {
    // A constructor that throws runs no destructor: stop the child and join
    // the readers here, or the joinable threads would end the test program.
    stop();
    throw;
  }
}

// Owns `fd` and closes it at the end. The lock is taken only to append, never during the blocking
// read, so the text getters do not wait for a quiet child.
void BackendProcess::reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    sink->append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  --open_streams_;
  cv_.notify_all();
}

int BackendProcess::wait_ready(std::chrono::milliseconds timeout) {
  static const std::regex ready(R"(QUIBEX_READY \{"port": ([0-9]+)\}\n)");
  std::unique_lock lk(mu_);
  std::smatch m;
  // The text is searched before the stream count is looked at, so a child that printed its line
  // and then exited still counts as ready. A closed stream ends the wait early instead of using up
  // the whole time-out.
  bool ok = cv_.wait_for(lk, timeout, [&] { return std::regex_search(out_, m, ready) || open_streams_ < 2; });
  if (!ok || m.empty()) {
    std::string err = err_;
    lk.unlock();
    throw std::runtime_error("backend did not become ready; stderr:\n" + err);
  }
  // The match holds iterators into out_, so the lock must still be held here: an append by the
  // reader could move the string.
  port_ = std::stoi(m[1].str());
  return port_;
}

// Ignoring SIGPIPE, which stays in force for the whole test program, turns a write to an exited
// child into an error return instead of a fatal signal. The loop handles partial writes and gives
// up quietly on an error.
void BackendProcess::write_stdin(const std::string& text) {
  if (stdin_fd_ < 0) return;
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void BackendProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The -1 makes a second call harmless; the old number may by then belong to another file.
  stdin_fd_ = -1;
}

// Once the child is reaped its pid can be given to another process, so a known exit status stops
// the signal.
bool BackendProcess::signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

// Polls every 10 ms and checks at least once, which is what running() uses with a zero time-out.
// The status is kept because a child can be reaped only once. Exit code 3 gives 3; death by
// SIGKILL gives 128 + 9 = 137.
std::optional<int> BackendProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool BackendProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

// Output can still sit in the pipes after the process has ended, so callers drain before they read
// the full text.
void BackendProcess::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return open_streams_ == 0; });
}

std::string BackendProcess::stdout_text() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string BackendProcess::stderr_text() {
  std::lock_guard lk(mu_);
  return err_;
}

BackendProcess::~BackendProcess() { stop(); }

// Runs from the destructor and from a failed constructor. The readers are joined after the child
// has ended, because they return only at end of file.
void BackendProcess::stop() {
  if (pid_ > 0 && !status_) {
    write_stdin("shutdown\n");
    close_stdin();
    if (!wait_exit(kHangGuard)) {
      ::kill(pid_, SIGKILL);
      wait_exit(kHangGuard);
    }
  }
  close_stdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (own_dir_) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

RunResult run_backend(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout) {
  return run_program({}, args, env, timeout);
}

RunResult run_program(const std::filesystem::path& executable, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  BackendOptions o;
  o.executable = executable;
  o.args = args;
  o.default_args = false;
  // Such a program runs to its end and need not print a ready line.
  o.wait_ready = false;
  o.token = std::nullopt;
  o.env = env;
  o.data_dir = std::filesystem::temp_directory_path();  // unused: never removed
  RunResult r;
  {
    BackendProcess p(o);
    // A program that reads its standard input sees the end at once instead of waiting for text.
    p.close_stdin();
    auto st = p.wait_exit(timeout);
    if (!st) {
      p.signal(SIGKILL);
      st = p.wait_exit(kHangGuard);
    }
    r.status = st.value_or(-1);
    p.drain(kHangGuard);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
  }
  return r;
}

BackendOptions suite_options(const std::string& upstream, const std::filesystem::path& data_dir,
                             const std::optional<std::string>& now) {
  BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  o.env["QUIBEX_UPSTREAM"] = upstream;
  if (now) o.env["QUIBEX_TEST_NOW"] = *now;
  o.data_dir = data_dir;
  o.args = {"--no-scheduler"};
  return o;
}

void shut_down(std::unique_ptr<BackendProcess>& p) {
  if (!p) return;
  p->write_stdin("shutdown\n");
  // The stored status lets the destructor skip its own shutdown request. If the child is still
  // running, the destructor asks again and finally kills it.
  p->wait_exit(kHangGuard);
  p.reset();
}

}  // namespace qx::testing
