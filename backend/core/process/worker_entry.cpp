#include "core/process/worker_entry.h"

#include <cstring>
#include <iostream>

namespace qx {

namespace {
WorkerLoop installed_loop = nullptr;
}

bool is_worker_start(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], kWorkerMarker) == 0; }

void set_worker_loop(WorkerLoop loop) { installed_loop = loop; }

int worker_main(int argc, char** argv) {
  if (installed_loop) return installed_loop(argc, argv);
  // Without an installed loop a worker start can only be a mistake: say so
  // and fail instead of running the backend start-up.
  std::cerr << "quibex-backend: no worker tasks are available in this build" << std::endl;
  return 1;
}

}  // namespace qx
