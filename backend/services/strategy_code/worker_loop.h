// The pool worker's main loop: the code a start of the backend's executable
// with the worker marker runs instead of the backend start-up. It limits and
// fences itself (sandbox.h), starts the interpreter in code mode, announces
// that it is ready and then answers tasks until its channel (descriptor 3)
// closes. Returns the process's exit status.
#pragma once

namespace qx::strategy {

int worker_loop(int argc, char** argv);

}  // namespace qx::strategy
