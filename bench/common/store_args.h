// The command line and scratch folder of the market-store benchmarks, which
// build a bars_daily of --rows-m million rows (default 20), once in DIR with
// --keep DIR and reused by later runs, else in a fresh temporary folder.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>

#include "args.h"

namespace qx::bench {

struct StoreArgs {
  int rows_m = 20;
  std::filesystem::path keep;  // empty: build in the temporary folder
};

// Refuses anything else with words (see Args).
inline StoreArgs store_args(int argc, char** argv) {
  StoreArgs out;
  Args args(argc, argv, std::string("usage: ") + argv[0] + " [--rows-m N] [--keep DIR]");
  while (auto a = args.next()) {
    if (*a == "--rows-m") out.rows_m = static_cast<int>(args.whole_value(*a, 1, 200));
    else if (*a == "--keep") out.keep = args.value(*a);
    else args.unknown(*a);
  }
  return out;
}

// A fresh empty folder under the system's temporary folder, named from prefix.
inline std::filesystem::path temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

}  // namespace qx::bench
