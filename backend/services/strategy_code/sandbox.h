// What a pool worker does to itself before it takes any task, so that a
// strategy running in it cannot harm the backend or the machine:
//  - limit_resources: no core files, no file writes (SIGXFSZ ignored, so a
//    write fails with an error), at most 2 GiB of data (a huge allocation is
//    a MemoryError), and in code mode the CPU-time limit of set_cpu_limit;
//  - start_lifeline: a thread that ends the process as soon as the other end
//    of its channel is gone, so that workers die with the backend however it
//    ends (the parent-death signal follows the spawning thread, not the
//    process, and that thread may be a job thread long gone);
//  - install_syscall_filter: from then on sockets, program execution, new
//    processes (threads excepted), signals to other processes, tracing and
//    io_uring fail with an error the code sees as an exception. clone3 is
//    answered ENOSYS: its flags are out of the filter's reach, and the C
//    library then falls back to clone, whose flags it can see.
// Each throws std::runtime_error when the system refuses.
#pragma once

namespace qx::strategy {

inline constexpr long kCpuLimitSec = 660;
inline constexpr unsigned long long kDataLimitBytes = 2ULL << 30;

// Sets the process's CPU-time limit, soft and hard, to `seconds`.
void set_cpu_limit(long seconds = kCpuLimitSec);
void limit_resources(bool code_mode);
void start_lifeline(int channel_fd);
void install_syscall_filter();

}  // namespace qx::strategy
