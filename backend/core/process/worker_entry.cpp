#include "core/process/worker_entry.h"

#include <cstring>
#include <iostream>

namespace qx {

bool is_worker_start(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], kWorkerMarker) == 0; }

int worker_main(int /*argc*/, char** /*argv*/) {
  // The pool that starts workers does not exist yet; a worker start can only be
  // a mistake, so say so and fail instead of running the backend start-up.
  std::cerr << "quibex-backend: no worker tasks are available in this build" << std::endl;
  return 1;
}

}  // namespace qx
