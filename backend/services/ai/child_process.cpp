/*
 * Sets up and tears down child processes: a temporary working folder tied to an object's lifetime,
 * a filtered environment, a fork and exec with piped standard streams, and a kill of the process
 * group. spawn_child builds its environment through child_environment and hands back a pid and
 * three descriptors. The caller then owns these: it has to close the descriptors and either reap
 * the pid or pass it to kill_group.
 */
#include "services/ai/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace qx::ai {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const fs::path& parent) {
  fs::create_directories(parent);
  // mkdtemp replaces the X's in place, so the template must be a writable string.
  std::string tmpl = (parent / "qx-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a working folder");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  static constexpr std::string_view kAllowed[] = {
      "PATH",          "HOME",        "USER",        "LOGNAME",        "LANG",          "LC_ALL",
      "LC_CTYPE",      "LC_MESSAGES", "TZ",          "TMPDIR",         "SHELL",         "TERM",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "HTTP_PROXY",
      "HTTPS_PROXY",   "NO_PROXY",    "http_proxy",  "https_proxy",    "no_proxy",      "ALL_PROXY",
      "all_proxy",     "CODEX_HOME"};
  std::vector<std::string> out;
  // Unset variables are left out, while one set to an empty value is passed on as "NAME=".
  for (std::string_view name : kAllowed)
    if (const char* v = std::getenv(std::string(name).c_str())) out.push_back(std::string(name) + "=" + v);
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

ChildPipes spawn_child(const std::vector<std::string>& argv, const fs::path& cwd,
                       const std::vector<std::pair<std::string, std::string>>& extra_env) {
  // Everything the child needs is prepared before the fork.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const std::vector<std::string> env = child_environment(extra_env);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const std::string dir = cwd.string();

  // dup2 clears close-on-exec on 0, 1 and 2, and execve closes the other pipe ends. Otherwise the
  // child would hold its own stdin's write end and never see end of file.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("cannot create pipes");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  // Parent and child both call setpgid, so the group exists whichever runs first. A failed chdir
  // or execve shows up as exit status 127, not as an exception.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return ChildPipes{pid, in[1], out[0], err[0]};
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // whatever the child left behind in its group
}

}  // namespace qx::ai
