// Test helper: runs the real quibex-backend executable as a child process with
// a fresh temporary data folder, a token and port 0, reads its ready line and
// gives the port. Used by end-to-end tests of every route group.
// Not thread-safe: one test thread drives one BackendProcess.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/hang_guard.h"
#include "core/testing/http_client.h"

namespace qx::testing {

struct BackendOptions {
  std::vector<std::string> args;              // extra arguments after the defaults
  std::optional<std::string> token = "test-token-0123456789abcdef";  // nullopt: QUIBEX_TOKEN unset
  std::map<std::string, std::string> env;     // added to (or, with an empty value, removed from) the environment
  std::filesystem::path data_dir;             // empty: a fresh temporary folder, removed afterwards
  bool stdin_watch = true;
  bool default_args = true;                   // --port 0 --data-dir D [--stdin-watch]
  bool wait_ready = true;
  std::chrono::milliseconds ready_timeout = kHangGuard;
  std::filesystem::path executable;           // empty: $QUIBEX_BACKEND
};

class BackendProcess {
 public:
  explicit BackendProcess(BackendOptions options = {});
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  static std::filesystem::path default_executable();

  // Waits for the ready line; throws std::runtime_error with the collected
  // standard error when the process exits or the time runs out first.
  int wait_ready(std::chrono::milliseconds timeout);
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  void write_stdin(const std::string& text);
  void close_stdin();
  bool signal(int sig);
  // The exit status (or 128+signal) once the process has ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  // Waits until both output pipes reached their end (after the process ended).
  void drain(std::chrono::milliseconds timeout);
  std::string stdout_text();
  std::string stderr_text();

 private:
  void reader(int fd, std::string* sink);
  void stop();  // ends the child (shutdown, then SIGKILL), joins the readers, removes an own folder
  BackendOptions options_;
  std::filesystem::path data_dir_;
  bool own_dir_ = false;
  std::string token_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 0;
  std::thread out_thread_, err_thread_;
};

// Options of a backend serving a route suite: in-memory keyring, outside sites
// at `upstream`, the clock fixed at `now` when given, no scheduler.
BackendOptions suite_options(const std::string& upstream, const std::filesystem::path& data_dir,
                             const std::optional<std::string>& now = std::nullopt);

// Asks a running backend to shut down through its standard input, waits for
// it (up to the hang guard) and resets `p`; does nothing when `p` is empty.
void shut_down(std::unique_ptr<BackendProcess>& p);

// A fresh empty temporary folder.
std::filesystem::path make_temp_dir(const std::string& prefix);

// The data folder of a route suite: <temp>/qx-<name>-e2e-<pid>, emptied, then
// filled by the seed tool (quibex-dev-seed) from the seed file. Throws
// std::runtime_error naming the command when the tool fails.
std::filesystem::path seeded_data_dir(const std::string& name, const std::string& seed_tool,
                                      const std::filesystem::path& seed_file);

// The n weekdays ending on `last` (an ISO date), oldest first, as ISO dates:
// the sessions of a seeded history when holidays do not matter.
std::vector<std::string> weekdays_ending(const std::string& last, int n);

// A request to the backend's API at `path` ("/api/v1/..."), sent with the
// process's token and, when a body is given, as JSON.
HttpResult api_request(const BackendProcess& p, const std::string& method, const std::string& path,
                       const std::string& body = {}, std::chrono::milliseconds timeout = kHangGuard);

// An API answer with its body read by the bounded JSON reader (a discarded
// value when the body is not JSON).
struct ApiAnswer {
  int status = 0;
  nlohmann::json body;
};

// api_request at "/api/v1" + `path`, its body parsed: the call of the route
// suites, with a limit for the runs and refreshes they wait on.
ApiAnswer api_call(const BackendProcess& p, const std::string& method, const std::string& path,
                   const std::string& body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Follows the job `id` through /jobs/<id> until it has ended (succeeded,
// failed or cancelled): its record, or null when it is still going after
// `limit`.
nlohmann::json wait_job(const BackendProcess& p, const std::string& id,
                        std::chrono::milliseconds limit = kHangGuard);

// Runs the backend to its end with exactly these arguments (no defaults);
// run_program runs another executable the same way. A program still running
// after `timeout` is killed.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run_backend(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds timeout = kHangGuard);
RunResult run_program(const std::filesystem::path& executable, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds timeout = kHangGuard);

}  // namespace qx::testing
