// Supervision of the backend child process by the desktop shell: starts
// quibex-backend with a fresh per-launch token, learns its port from its ready
// line, copies its standard error, reports its end, and stops it with the
// "shutdown" line, a grace period and SIGKILL. For development it can instead
// adopt a backend that already listens (QUIBEX_EXTERNAL_BACKEND_PORT).
//
// Built on GLib/GIO only (no GTK), so it is tested headless against fake
// backend scripts. Used by the shell application (commands backend_info and
// restart_backend, the setup step and the exit hook).
//
// Threading: spawn_backend, stop_backend and restart_backend run on one thread
// (the shell's main thread); the child's output is handled by callbacks on the
// GMainContext that was thread-default when spawn_backend ran, so that context
// must be iterated for events to arrive. backend_info is safe from any thread.
// Events are delivered through the EventSink on that context's thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qx::shell {

// The backend that has announced itself: its port on 127.0.0.1 and the token
// it accepts.
struct BackendInfo {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const BackendInfo&) const = default;
};

// The answer of the backend_info command as JSON text: {"port":N,"token":"..."}
// with port first, or null.
std::string backend_info_json(const std::optional<BackendInfo>& info);

// Receives the events "backend-ready" (payload null) and "backend-exited"
// (payload the exit status, or null when a signal ended the child); the
// payload is JSON text. Returns false when the event could not be delivered.
using EventSink = std::function<bool(const std::string& event, const std::string& payload_json)>;

struct SupervisorOptions {
  // The backend executable; empty means quibex-backend in the folder of the
  // running executable.
  std::filesystem::path backend_path;
  // The data folder handed to the backend; empty means qx::default_data_dir(false).
  std::filesystem::path data_dir;
  // Reads an environment variable; a value that is not valid UTF-8 must come
  // back as nothing. Empty means the process environment.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // Receives each copied standard-error line, already prefixed and ending in a
  // line feed. Empty means the shell's own standard error.
  std::function<void(const std::string& text)> write_stderr;
  // Time between the "shutdown" line and SIGKILL.
  std::chrono::milliseconds stop_grace{800};
  // Waits out the stop grace on the stopping thread, handed stop_grace.
  // Empty means sleeping for it; a test passes its own to see the time the
  // stop asks for.
  std::function<void(std::chrono::milliseconds)> wait_grace;
  // How long a child that has been reaped may keep its output pipes open
  // (through processes it started) before its end is reported anyway.
  std::chrono::milliseconds exit_drain{2000};
};

// A failed start; what() is the description handed to the page or printed at
// setup (the operating system's text, or the port parser's).
class BackendStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A start the user can put right: what() is the words the window shows,
// naming the path, why and what to do, and start_failure() keeps them too.
class MendableStartError : public BackendStartError {
 public:
  using BackendStartError::BackendStartError;
};

// A data folder that cannot be made; what() is the backend's own words for a
// data folder it cannot write ("数据文件夹无法写入：…").
class DataFolderError : public MendableStartError {
 public:
  using MendableStartError::MendableStartError;
};

// A backend program the system cannot start (missing, not executable, a file
// that is no program such as an empty or text one, not a program for this
// machine, ...): "数据服务程序无法启动：<program>（<why>）。<what to do>", a
// missing one asking for a reinstall that brings it back.
class BackendProgramError : public MendableStartError {
 public:
  using MendableStartError::MendableStartError;
};

// The shell's one BackendState: the child handle and the announced info, each
// behind its own lock, never held together.
class BackendSupervisor {
 public:
  // Ignores SIGPIPE for the whole process: writing "shutdown" to a child that
  // has ended must fail with an error rather than end the shell.
  explicit BackendSupervisor(EventSink sink, SupervisorOptions options = {});
  // Releases a child still held without the stop sequence: its standard input
  // is closed, and a backend started with --stdin-watch ends by itself.
  ~BackendSupervisor();
  BackendSupervisor(const BackendSupervisor&) = delete;
  BackendSupervisor& operator=(const BackendSupervisor&) = delete;

  // Starts the backend (or adopts the external one). Normal mode: makes the
  // token, creates the data folder, starts the backend with exactly
  // --port 0 --data-dir <dir> --parent-pid <pid> --stdin-watch and
  // QUIBEX_TOKEN in its environment; info stays empty until the ready line.
  // External mode: sets info at once and emits backend-ready.
  // Throws BackendStartError; after a failure no child was started. A data
  // folder that cannot be made throws DataFolderError, a program that cannot
  // be started BackendProgramError (also one whose file is neither a program
  // nor a script: it is read before the start); their words are kept as
  // start_failure() as well.
  void spawn_backend();

  // Empties info; then, holding the child lock, writes "shutdown", waits the
  // grace period, kills the child with SIGKILL unless it has been reaped,
  // waits for it and releases the handle. Returns at once without a child.
  // Never fails. An adopted backend is never stopped (only info is emptied).
  void stop_backend() noexcept;

  // stop_backend then spawn_backend; throws BackendStartError from the start.
  void restart_backend();

  // The running child's announced port and token, or nothing.
  std::optional<BackendInfo> backend_info() const;

  // Why the latest started child is not running: the reason it gave in its
  // fatal line for a start that failed (a read-only data folder, a damaged
  // database file), or, once it has ended without one, end_reason's words for
  // its end; nothing while it starts or runs. After a start that could not
  // make the data folder or start the program, that start's words. Kept until the next start, so a
  // page that loads after the end still learns it. Safe from any thread.
  std::optional<std::string> start_failure() const;

  // Process id of the child currently held, or nothing (diagnostics and tests).
  std::optional<pid_t> child_pid() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  SupervisorOptions options_;
};

// quibex-backend in the folder of the running executable (/proc/self/exe).
// Throws BackendStartError when the executable's path cannot be read.
std::filesystem::path default_backend_path();

}  // namespace qx::shell
