#include "services/strategy_code/sandbox.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qx::strategy {
namespace {

void set_limit(int resource, rlim_t value, const char* what) {
  rlimit r{value, value};
  if (::setrlimit(resource, &r) != 0) throw std::runtime_error(std::string("setrlimit ") + what);
}

void* lifeline(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    // Only the other end's shutdown wakes this: data waiting to be read
    // belongs to the main loop.
    pollfd p{fd, POLLRDHUP, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) _exit(0);
  }
}

}  // namespace

void set_cpu_limit(long seconds) { set_limit(RLIMIT_CPU, static_cast<rlim_t>(seconds), "RLIMIT_CPU"); }

void limit_resources(bool code_mode) {
  set_limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
  ::signal(SIGXFSZ, SIG_IGN);
  set_limit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE");
  set_limit(RLIMIT_DATA, kDataLimitBytes, "RLIMIT_DATA");
  if (code_mode) set_cpu_limit();
}

void start_lifeline(int channel_fd) {
  // The thread takes no signal: the strategy timer's SIGALRM must reach the
  // main thread, where the interpreter runs the strategy.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  int rc = pthread_create(&t, &attr, lifeline, reinterpret_cast<void*>(static_cast<intptr_t>(channel_fd)));
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) throw std::runtime_error("cannot start the worker's lifeline thread");
}

void install_syscall_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) throw std::runtime_error("seccomp_init failed");
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  const pid_t self = ::getpid();
  int rc = 0;
  for (int sys : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork),
                  SCMP_SYS(vfork), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                  SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd), SCMP_SYS(tkill),
                  SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    rc |= seccomp_rule_add(ctx, refuse, sys, 0);
  }
  // A thread shares the process (CLONE_THREAD); anything else is a new one.
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Signals only to this process (raise, abort, the interpreter's own).
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self)));
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self)));
  if (rc != 0) {
    seccomp_release(ctx);
    throw std::runtime_error("seccomp rule refused");
  }
  rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) throw std::runtime_error("seccomp_load failed");
}

}  // namespace qx::strategy
