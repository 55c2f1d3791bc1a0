// The backend's command line.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace qx {

struct Options {
  int port = 8765;
  std::optional<std::filesystem::path> data_dir;
  long parent_pid = 0;  // 0: no parent watcher
  bool stdin_watch = false;
  bool dev = false;
  bool no_scheduler = false;
};

// Exit with this status after the usage or an error was printed.
struct ExitWith {
  int status;
};

// The value of an environment variable, taken out of the environment: the
// variable is removed and its bytes in the block the process started with
// are overwritten, since the kernel keeps showing that block (/proc/<pid>/
// environ) whatever unsetenv does to the list. Empty or unset: nullopt.
std::optional<std::string> take_environment_value(const char* name);

// Parses argv. "-h" prints the usage on standard output and gives ExitWith{0};
// an unknown option or a value of the wrong type prints the usage and an error
// line on standard error and gives ExitWith{2}.
std::variant<Options, ExitWith> parse_args(int argc, const char* const* argv);

}  // namespace qx
