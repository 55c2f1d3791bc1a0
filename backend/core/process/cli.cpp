/*
 * Turns the arguments into an Options value or an exit status, and takes single values out of the
 * environment; neither function ends the process, which is left to the caller.
 */
#include "core/process/cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace qx {

std::optional<std::string> take_environment_value(const char* name) {
  char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // getenv points into the environment itself, so the value is copied before its bytes are zeroed.
  std::string out(value);
  std::memset(value, 0, out.size());
  ::unsetenv(name);
  if (out.empty()) return std::nullopt;
  return out;
}

std::variant<Options, ExitWith> parse_args(int argc, const char* const* argv) {
  Options opt;
  CLI::App app{"quibex local data service", "quibex-backend"};
  std::string data_dir;
  app.add_option("--port", opt.port, "TCP port on 127.0.0.1 (0 lets the system choose)")->check(CLI::Range(0, 65535));
  app.add_option("--data-dir", data_dir, "data folder");
  app.add_option("--parent-pid", opt.parent_pid, "exit when this process is gone")->check(CLI::NonNegativeNumber);
  app.add_flag("--stdin-watch", opt.stdin_watch, "exit on a \"shutdown\" line or the end of standard input");
  app.add_flag("--dev", opt.dev, "development mode");
  app.add_flag("--no-scheduler", opt.no_scheduler, "do not run scheduled, start-up or catch-up tasks");
  // Help needs its own handler ahead of the general one: CallForHelp is itself a ParseError and
  // would otherwise end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return ExitWith{0};
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "quibex-backend: error: " << e.what() << std::endl;
    return ExitWith{2};
  }
  // An empty --data-dir counts as none given and leaves opt.data_dir unset.
  if (!data_dir.empty()) opt.data_dir = data_dir;
  return opt;
}

}  // namespace qx
