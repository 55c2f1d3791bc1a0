#include "services/strategy_code/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/process/worker_entry.h"
#include "services/strategy_code/sandbox.h"

namespace qx::strategy {
namespace {

std::mutex exe_mutex;
std::string exe_path;

// The whole environment of a worker. Nothing is inherited: a variable the
// backend holds (tokens, proxy credentials, the session bus) must not reach
// code that strategies run.
std::vector<std::string> worker_environment(const std::string& workdir) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",     "LANG=C.UTF-8",         "LC_ALL=C.UTF-8",
                                  "TZ=UTC",                 "HOME=" + workdir,      "TMPDIR=" + workdir,
                                  "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1",    "MKL_NUM_THREADS=1",
                                  "NUMEXPR_NUM_THREADS=1",  "VECLIB_MAXIMUM_THREADS=1"};
#ifdef QX_SANITIZED_BUILD
  // The sanitizer's bound on one allocation stands in for the data limit
  // (sandbox.h): a larger request answers null, which the strategy sees as a
  // MemoryError. A finding aborts the worker, so its computation fails. No
  // leak check: it needs ptrace, which the worker's filter refuses.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=" +
                std::to_string(kDataLimitBytes >> 20));
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1");
#endif
  return env;
}

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

}  // namespace

const std::string& worker_executable() {
  std::lock_guard lock(exe_mutex);
  if (exe_path.empty()) exe_path = std::filesystem::read_symlink("/proc/self/exe").string();
  return exe_path;
}

void set_worker_executable(std::string path) {
  std::lock_guard lock(exe_mutex);
  exe_path = std::move(path);
}

EmptyFolder::EmptyFolder() {
  // The owner's process id in the name tells a later backend whether the
  // folder outlived its owner.
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (kWorkerFolderPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  // Read and search only: a worker finds nothing there and may write nothing.
  ::chmod(tmpl.c_str(), 0500);
  path_ = std::move(tmpl);
}

EmptyFolder::~EmptyFolder() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void remove_stale_worker_folders() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(ec), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kWorkerFolderPrefix)) continue;
    const std::string rest = name.substr(std::strlen(kWorkerFolderPrefix));
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    const std::string owner = rest.substr(0, dash);
    if (owner.find_first_not_of("0123456789") != std::string::npos || owner.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(owner));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    fs::remove_all(entry.path(), ignored);
  }
}

WorkerProcess::WorkerProcess(WorkerMode mode, const std::string& workdir) {
  auto [mine, theirs] = channel_pair();
  const std::string& exe = worker_executable();
  std::string mode_arg = mode == WorkerMode::code ? "code" : "blocks";
  std::array<char*, 4> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(kWorkerMarker), mode_arg.data(),
                               nullptr};
  auto env_text = worker_environment(workdir);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa.a, 0, 1);
#ifndef QX_SANITIZED_BUILD
  posix_spawn_file_actions_adddup2(&fa.a, 0, 2);
#endif
  posix_spawn_file_actions_adddup2(&fa.a, theirs.fd(), 3);
  posix_spawn_file_actions_addclosefrom_np(&fa.a, 4);
  posix_spawn_file_actions_addchdir_np(&fa.a, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The worker starts with default signal dispositions and an empty mask,
  // whatever the spawning thread had.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: no controlling terminal to type into, no process
  // group shared with the backend.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa.a, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn of a pool worker");
  pid_ = pid;
  channel_ = std::move(mine);
  // A worker that stops reading must not hold the backend in a send.
  channel_.set_send_timeout(5000);
}

WorkerProcess::WorkerProcess(WorkerProcess&& o) noexcept : pid_(o.pid_), channel_(std::move(o.channel_)) {
  o.pid_ = -1;
}

WorkerProcess::~WorkerProcess() { kill(); }

void WorkerProcess::kill() {
  channel_.close();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string WorkerProcess::how_ended() {
  channel_.close();
  if (pid_ <= 0) return "已结束";
  int st = 0;
  // The channel closed: the process is ending or has ended. A process that
  // closed its channel and lingers is killed rather than waited for.
  for (int i = 0; i < 200; ++i) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return describe_wait_status(st);
    }
    if (r < 0 && errno != EINTR) break;
    ::usleep(5000);
  }
  kill();
  return "关闭了通道后被终止";
}

std::string describe_wait_status(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return std::string("信号 SIG") + (name ? name : std::to_string(sig).c_str());
  }
  if (WIFEXITED(status)) return "退出码 " + std::to_string(WEXITSTATUS(status));
  return "未知状态";
}

}  // namespace qx::strategy
