// One pool worker as seen from the backend: a fresh process of the backend's
// own executable, started with posix_spawn (never fork: the backend has
// threads) in a session of its own, with the worker marker as its first
// argument. It gets an
// environment built from nothing (no token, secrets, proxies, D-Bus address
// or interpreter variables; one BLAS thread), no descriptor but its channel
// (standard streams on /dev/null) and an empty working folder of its own.
//
// In a sanitized build (QX_SANITIZED_BUILD, cmake/Sanitized.cmake) a worker
// keeps the standard error of the process that started it, pipe or file, so
// that a sanitizer's report is seen with the test's or the backend's output,
// and gets the sanitizer's options.
//
// WorkerProcess owns the process: destroying it kills and reaps it. how_ended
// reaps a process that has gone and names how it ended ("信号 SIGKILL",
// "退出码 1").
#pragma once
#include <sys/types.h>

#include <string>

#include "services/strategy_code/channel.h"

namespace qx::strategy {

enum class WorkerMode { blocks, code };

// The executable started as a worker: this process's own executable, unless a
// test names the backend it built (QUIBEX_BACKEND is read by tests only
// through set_worker_executable).
const std::string& worker_executable();
void set_worker_executable(std::string path);

inline constexpr const char* kWorkerFolderPrefix = "quibex-worker-";

// An empty folder in the temporary folder, named after this process,
// removed again on destruction.
class EmptyFolder {
 public:
  EmptyFolder();
  EmptyFolder(const EmptyFolder&) = delete;
  EmptyFolder& operator=(const EmptyFolder&) = delete;
  ~EmptyFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes the workers' folders whose owning process has gone (a backend
// that was killed leaves its folders behind).
void remove_stale_worker_folders();

class WorkerProcess {
 public:
  WorkerProcess(WorkerMode mode, const std::string& workdir);
  WorkerProcess(WorkerProcess&& o) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  WorkerProcess(const WorkerProcess&) = delete;
  ~WorkerProcess();

  pid_t pid() const { return pid_; }
  const Channel& channel() const { return channel_; }
  bool alive() const { return pid_ > 0; }
  // SIGKILL and reap; no-op once reaped.
  void kill();
  // Reaps a process whose channel closed (waiting for it to end) and names
  // how it ended.
  std::string how_ended();

 private:
  pid_t pid_ = -1;
  Channel channel_;
};

// "信号 SIGKILL" for a kill by a signal, "退出码 N" for an exit.
std::string describe_wait_status(int status);

}  // namespace qx::strategy
