#include "services/strategy_code/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/ioprio.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx::strategy {
namespace {

// Landlock's interface, spelt out here: the system headers may be older than
// the kernel the worker runs on.
constexpr unsigned kLandlockCreateRulesetVersion = 1;
constexpr int kRulePathBeneath = 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2, kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRightsAbi1 = (1ULL << 13) - 1;  // execute .. make symbolic links
constexpr std::uint64_t kFsRefer = 1ULL << 13, kFsTruncate = 1ULL << 14, kFsIoctlDev = 1ULL << 15;
constexpr std::uint64_t kNetRights = 0x3;  // bind and connect TCP
constexpr std::uint64_t kScopes = 0x3;     // abstract Unix sockets and signals out of the domain
struct RulesetAttr {
  std::uint64_t handled_fs, handled_net, scoped;
};
struct __attribute__((packed)) PathBeneath {
  std::uint64_t allowed;
  std::int32_t parent_fd;
};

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

// The rules that keep the file system as it is. Opening is refused by its
// flags (any of them asks to write, create, truncate or append); openat2
// hides its flags in a structure the filter cannot read, so it answers
// ENOSYS and the C library falls back to openat. Everything else that
// changes a name, a file's size, mode, owner, times, attributes or flags, or
// the mounts, is refused outright: the worker itself needs none of it (its
// channel, payload segment and standard streams are open before the filter
// closes, and writing to an open descriptor is not an open). Locks are
// refused too: a lock held on the user's database would stall the backend's
// writes for as long as the worker lives.
int add_file_rules(scmp_filter_ctx ctx, std::uint32_t refuse) {
  int rc = 0;
  for (int sys : {SCMP_SYS(creat), SCMP_SYS(truncate), SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(unlink),
                  SCMP_SYS(unlinkat), SCMP_SYS(rmdir), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
                  SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(mkdir),
                  SCMP_SYS(mkdirat), SCMP_SYS(mknod), SCMP_SYS(mknodat), SCMP_SYS(chmod), SCMP_SYS(fchmod),
                  SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat),
                  SCMP_SYS(utime), SCMP_SYS(utimes), SCMP_SYS(futimesat), SCMP_SYS(utimensat), SCMP_SYS(setxattr),
                  SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr),
                  SCMP_SYS(fremovexattr), SCMP_SYS(open_by_handle_at), SCMP_SYS(flock), SCMP_SYS(mount),
                  SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot), SCMP_SYS(move_mount),
                  SCMP_SYS(open_tree), SCMP_SYS(fsopen), SCMP_SYS(fsmount), SCMP_SYS(fsconfig), SCMP_SYS(acct),
                  SCMP_SYS(swapon), SCMP_SYS(swapoff), SCMP_SYS(quotactl)}) {
    rc |= seccomp_rule_add(ctx, refuse, sys, 0);
  }
  // Newer than the system headers: found by name where the library knows it.
  for (const char* name : {"fchmodat2", "mount_setattr", "quotactl_fd", "setxattrat", "removexattrat"}) {
    const int sys = seccomp_syscall_resolve_name(name);
    if (sys >= 0) rc |= seccomp_rule_add(ctx, refuse, sys, 0);
  }
  const scmp_datum_t writing[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};
  for (scmp_datum_t flag : writing) {
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, flag, flag));
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
  // The kernel reads these commands as 32-bit numbers; the upper half of the
  // register is ignored, so it is masked away here too.
  constexpr scmp_datum_t kLow = 0xffffffffu;
  const scmp_datum_t locks[] = {F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW, F_SETLEASE};
  for (scmp_datum_t cmd : locks)
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, cmd));
  // File flags (immutable, append-only, ...) change through ioctl on a
  // descriptor opened for reading.
  const scmp_datum_t set_flags[] = {FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR, FS_IOC_SETVERSION,
                                    FS_IOC32_SETVERSION};
  for (scmp_datum_t cmd : set_flags)
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, cmd));
  return rc;
}

// Calls on other processes, and what lets the kernel act on them for the
// worker: signals queued with data, a descriptor's owner (the kernel then
// signals the owner for the descriptor's events), input pushed into a
// terminal, and kernel interfaces no strategy needs. Shared anonymous
// memory and System V segments are refused too: the data limit counts
// neither, and a System V segment outlives the process.
int add_process_rules(scmp_filter_ctx ctx, std::uint32_t refuse, pid_t self) {
  int rc = 0;
  const auto me = static_cast<scmp_datum_t>(self);
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(rt_sigqueueinfo), 1, SCMP_A0(SCMP_CMP_NE, me));
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(rt_tgsigqueueinfo), 1, SCMP_A0(SCMP_CMP_NE, me));
  constexpr scmp_datum_t kLow = 0xffffffffu;
  for (scmp_datum_t cmd : {F_SETOWN, F_SETOWN_EX, F_SETSIG})
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, cmd));
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(fcntl), 2, SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, F_SETFL),
                         SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, O_ASYNC));
  for (scmp_datum_t cmd : {TIOCSTI, TIOCLINUX, TIOCSCTTY, FIOASYNC, FIOSETOWN, SIOCSPGRP, TIOCSPGRP})
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, cmd));
  // The whole user's processes, whoever they are.
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(setpriority), 1, SCMP_A0(SCMP_CMP_EQ, PRIO_USER));
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(ioprio_set), 1, SCMP_A0(SCMP_CMP_EQ, IOPRIO_WHO_USER));
  constexpr scmp_datum_t kSharedAnon = MAP_SHARED | MAP_ANONYMOUS;
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(mmap), 1, SCMP_A3(SCMP_CMP_MASKED_EQ, kSharedAnon, kSharedAnon));
  for (int sys : {SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmctl), SCMP_SYS(msgget), SCMP_SYS(semget),
                  SCMP_SYS(process_madvise), SCMP_SYS(perf_event_open), SCMP_SYS(bpf), SCMP_SYS(userfaultfd),
                  SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(unshare),
                  SCMP_SYS(setns), SCMP_SYS(kcmp)}) {
    rc |= seccomp_rule_add(ctx, refuse, sys, 0);
  }
  const int mrelease = seccomp_syscall_resolve_name("process_mrelease");
  if (mrelease >= 0) rc |= seccomp_rule_add(ctx, refuse, mrelease, 0);
  return rc;
}

// A connected pair of local stream sockets is the one socket the worker may
// make: an event loop wakes itself through one, and it reaches nothing
// outside the process (a stream pair takes no address to send to, and with
// bind, listen and connect refused nothing can reach it either). Any other
// family or type is refused.
int add_pair_rules(scmp_filter_ctx ctx, std::uint32_t refuse) {
  int rc = seccomp_rule_add(ctx, refuse, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  // The type's low bits (the kernel's SOCK_TYPE_MASK); the flags above them
  // (close on exec, non-blocking) are the caller's to choose.
  constexpr scmp_datum_t kTypeMask = 0xf;
  for (scmp_datum_t type = 0; type <= kTypeMask; ++type)
    if (type != SOCK_STREAM)
      rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(socketpair), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kTypeMask, type));
  return rc;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the worker's process fence knows x86-64 and arm64"
#endif

// A second filter for calls whose target process is an argument: refused
// unless it is 0 (the caller) or the worker itself. libseccomp cannot
// compare one argument twice in a rule, so this one is written by hand. The
// kernel reads a process id as a 32-bit number: only the lower half of the
// register is compared, as the kernel would use it.
void install_target_filter(pid_t self) {
  struct Target {
    int nr;
    int arg;
  };
  const Target targets[] = {{SYS_prlimit64, 0},         {SYS_sched_setaffinity, 0}, {SYS_sched_setscheduler, 0},
                            {SYS_sched_setparam, 0},    {SYS_sched_setattr, 0},     {SYS_migrate_pages, 0},
                            {SYS_move_pages, 0},        {SYS_rt_sigqueueinfo, 0},   {SYS_rt_tgsigqueueinfo, 0},
                            {SYS_setpriority, 1},       {SYS_ioprio_set, 1}};
  constexpr std::size_t n = std::size(targets);
  auto arg_low = [](int i) {
    const std::uint32_t at = offsetof(seccomp_data, args) + 8 * i;
    return std::endian::native == std::endian::little ? at : at + 4;
  };
  // Layout (jumps go forward only): arch check, number load, one jump per
  // target, allow, then a block per argument position (load, the two
  // allowed values, refuse, allow).
  std::vector<sock_filter> f;
  const std::uint8_t allow_at = static_cast<std::uint8_t>(3 + n);
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, static_cast<std::uint8_t>(allow_at - 2)));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t here = 3 + i;
    const std::size_t block = allow_at + 1 + 5 * static_cast<std::size_t>(targets[i].arg);
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(targets[i].nr),
                         static_cast<std::uint8_t>(block - here - 1), 0));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (int arg = 0; arg < 2; ++arg) {  // the argument's own block: refuse, or skip to allow
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(arg)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(self), 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    throw std::runtime_error("seccomp target filter refused");
}

}  // namespace

void set_cpu_limit(long seconds) { set_limit(RLIMIT_CPU, static_cast<rlim_t>(seconds), "RLIMIT_CPU"); }

void limit_resources(bool code_mode) {
  set_limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
  ::signal(SIGXFSZ, SIG_IGN);
#ifndef QX_SANITIZED_BUILD
  set_limit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE");
  set_limit(RLIMIT_DATA, kDataLimitBytes, "RLIMIT_DATA");
#endif
  // No real-time priority and no raising of its own priority, where the
  // machine would allow it.
  set_limit(RLIMIT_RTPRIO, 0, "RLIMIT_RTPRIO");
  set_limit(RLIMIT_NICE, 0, "RLIMIT_NICE");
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

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;  // 0: not built into the kernel, or not enabled at boot
}

std::vector<std::string> missing_fences(int abi) {
  std::vector<std::string> out;
  if (abi < 1) {
    out.push_back("Landlock: workers may read every file the user may (the configuration folder, the databases, "
                  "/proc of the backend); the system-call filter alone keeps the file system unchanged and signals "
                  "from the backend");
    return out;
  }
  if (abi < 3) out.push_back("Landlock truncation right (ABI 3): the system-call filter alone refuses truncation");
  if (abi < 5) out.push_back("Landlock device ioctl right (ABI 5): the system-call filter alone refuses terminal input");
  if (abi < 6) out.push_back("Landlock signal scope (ABI 6): the system-call filter alone keeps signals from the backend");
  return out;
}

int restrict_files(const std::vector<std::string>& readable) {
  const int abi = landlock_abi();
  if (abi < 1) return 0;
  // Every right the kernel knows is handled; only reading, and only beneath
  // the given paths, is granted. Opened descriptors (the channel, the payload
  // segment) are not affected: rights are checked when a file is opened.
  std::uint64_t fs = kFsRightsAbi1;
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  RulesetAttr attr{fs, abi >= 4 ? kNetRights : 0, abi >= 6 ? kScopes : 0};
  // An older kernel reads the leading fields it knows (the rest are zero).
  const std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? offsetof(RulesetAttr, scoped) : sizeof attr.handled_fs;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (ruleset < 0) return 0;
  const int rs = static_cast<int>(ruleset);
  for (const auto& path : readable) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // not on this machine
    struct stat st {};
    PathBeneath rule{};
    if (::fstat(fd, &st) == 0) {
      rule.allowed = S_ISDIR(st.st_mode) ? kFsReadFile | kFsReadDir : kFsReadFile;
      rule.parent_fd = fd;
      ::syscall(SYS_landlock_add_rule, rs, kRulePathBeneath, &rule, 0);
    }
    ::close(fd);
  }
  const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, rs, 0) == 0;
  ::close(rs);
  return ok ? abi : 0;
}

void drop_capabilities() {
  // A worker started by root keeps root's user id, but none of its powers.
  for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &head, none) != 0) throw std::runtime_error("capset");
}

void install_syscall_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) throw std::runtime_error("seccomp_init failed");
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  const pid_t self = ::getpid();
  int rc = 0;
  for (int sys : {SCMP_SYS(socket), SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(connect), SCMP_SYS(accept),
                  SCMP_SYS(accept4), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
                  SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_open),
                  SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd), SCMP_SYS(tkill), SCMP_SYS(io_uring_setup),
                  SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    rc |= seccomp_rule_add(ctx, refuse, sys, 0);
  }
  rc |= add_pair_rules(ctx, refuse);
  // A thread shares the process (CLONE_THREAD); anything else is a new one.
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Signals only to this process (raise, abort, the interpreter's own).
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self)));
  rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self)));
  rc |= add_file_rules(ctx, refuse);
  rc |= add_process_rules(ctx, refuse, self);
  if (rc != 0) {
    seccomp_release(ctx);
    throw std::runtime_error("seccomp rule refused");
  }
  rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) throw std::runtime_error("seccomp_load failed");
  install_target_filter(self);
}

void refuse_new_threads() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) throw std::runtime_error("seccomp_init failed");
  // EAGAIN is what thread creation answers when a limit holds: pthread_create
  // returns it and the interpreter raises "can't start new thread".
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 0);
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) throw std::runtime_error("seccomp thread filter refused");
}

std::string thread_bound() {
  return "a strategy worker starts no thread or process once it takes tasks (system-call filter on clone, "
         "for root and any user alike)";
}

}  // namespace qx::strategy
