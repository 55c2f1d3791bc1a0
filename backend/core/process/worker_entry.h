// Recognises a start of this executable as a worker of the backtest process
// pool, before the command line is parsed: the pool starts workers with the
// marker as the first argument, which the backend's own options never accept.
#pragma once

namespace qx {

inline constexpr const char* kWorkerMarker = "--qx-pool-worker";

bool is_worker_start(int argc, char** argv);
// The worker's code lives above the core: the composition root installs it
// before it looks at the command line.
using WorkerLoop = int (*)(int argc, char** argv);
void set_worker_loop(WorkerLoop loop);
// Runs the worker until its parent closes the task channel; returns the exit
// status of the process.
int worker_main(int argc, char** argv);

}  // namespace qx
