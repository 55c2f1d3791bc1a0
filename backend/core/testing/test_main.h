// The shared entry point of the test programs (test_main.cpp), and the one
// way a program changes it: a program whose cases start this very executable
// as another process (the sanitized tests start themselves as pool workers,
// so that the workers are instrumented too) sets other_start before main, in
// a static initializer. It answers the exit status when the command line is
// such a start, and nothing when the tests should run.
#pragma once
#include <optional>

namespace qx::testing {

extern std::optional<int> (*other_start)(int argc, char** argv);

}  // namespace qx::testing
