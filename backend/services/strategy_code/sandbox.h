// What a pool worker does to itself before it takes any task, so that a
// strategy running in it cannot harm the backend or the machine:
//  - limit_resources: no core files, no file writes (SIGXFSZ ignored, so a
//    write fails with an error), at most 2 GiB of data (a huge allocation is
//    a MemoryError), no real-time priority and no raised priority
//    (RLIMIT_RTPRIO and RLIMIT_NICE 0), and in code mode the CPU-time limit of
//    set_cpu_limit. A sanitized build (QX_SANITIZED_BUILD) goes without the
//    data limit: AddressSanitizer has reserved terabytes of address space
//    before the worker starts, which the limit counts, so no later mapping
//    would succeed. Its workers are bounded by the sanitizer's refusal of any
//    one allocation above 2 GiB instead (worker_process.cpp). Nor does it
//    limit file writes: a sanitizer's report goes to the standard error the
//    worker was given, which may be a file (the system-call filter still
//    refuses opening any file for writing);
//  - start_lifeline: a thread that ends the process as soon as the other end
//    of its channel is gone, so that workers die with the backend however it
//    ends (the parent-death signal follows the spawning thread, not the
//    process, and that thread may be a job thread long gone);
//  - restrict_files: where the kernel offers Landlock, the process may from
//    then on read files and list folders beneath the given paths only (the
//    interpreter and its packages, shared libraries, its own folder,
//    /dev/null, /dev/urandom, /proc/self), and create, write, truncate,
//    remove, rename, link or use device ioctls nowhere; from ABI 6 it can
//    signal no process outside itself. Answers the Landlock ABI version it
//    applied, 0 where the kernel has none or refuses it: the system-call
//    filter then guards alone (missing_fences names what is lost, for the
//    backend's log);
//  - drop_capabilities: a worker started by root keeps no capability;
//  - install_syscall_filter: from then on sockets (but a connected pair of
//    local stream sockets, the way an event loop wakes itself, which has no
//    address and reaches nothing outside the process), binding, listening
//    and connecting, program execution, new processes (threads excepted),
//    signals to other processes, tracing, io_uring, and every call that
//    changes the file system fail with EPERM, which the code sees as an
//    OSError at its own line: opening with any of
//    O_WRONLY, O_RDWR, O_CREAT, O_TRUNC or O_APPEND, creat, truncate and
//    ftruncate, removing, renaming, linking and making names, changing mode,
//    owner, times, extended attributes or file flags, mounting, and file
//    locks (one held on the user's database would stall the backend);
//    signals queued to other processes, a descriptor's owner or O_ASYNC
//    (the kernel would signal the owner), terminal input (TIOCSTI,
//    TIOCLINUX), shared anonymous memory and System V segments, and changing
//    the limits, priority, processors, scheduling, I/O priority or memory
//    placement of any process but the worker itself (0 or its own id).
//    clone3 and openat2 are answered ENOSYS: their flags are out of the
//    filter's reach, and the C library then falls back to clone and openat,
//    whose flags it can see.
//  - refuse_new_threads: from then on no thread either (clone answers
//    EAGAIN, clone3 ENOSYS). The worker calls it once its own threads run
//    (the lifeline; the interpreter and its libraries start none with one
//    BLAS thread), before any strategy code: a worker's threads are then
//    bounded by the kernel, whoever the user is. RLIMIT_NPROC could not do
//    this (it counts all of the user's processes and does not bind root),
//    and a pids controller is seldom delegated to a desktop session; the
//    filter holds on every kernel the worker runs on.
// The fences hold for the calling thread and the threads it starts later:
// the worker applies them on its main thread, where strategies run, before
// it starts any other (the lifeline comes after them).
// limit_resources, start_lifeline, drop_capabilities and
// install_syscall_filter throw std::runtime_error when the system refuses.
#pragma once
#include <string>
#include <vector>

namespace qx::strategy {

inline constexpr long kCpuLimitSec = 660;
inline constexpr unsigned long long kDataLimitBytes = 2ULL << 30;

// Sets the process's CPU-time limit, soft and hard, to `seconds`.
void set_cpu_limit(long seconds = kCpuLimitSec);
void limit_resources(bool code_mode);
void start_lifeline(int channel_fd);
// The kernel's Landlock ABI version, 0 without Landlock.
int landlock_abi();
// The fences a worker goes without under that ABI, one line each.
std::vector<std::string> missing_fences(int abi);
int restrict_files(const std::vector<std::string>& readable);
void drop_capabilities();
void install_syscall_filter();
void refuse_new_threads();
// The bound on a worker's threads and processes, for the backend's log.
std::string thread_bound();

}  // namespace qx::strategy
