// The command line of the developer tools that write one file
// (quibex-export-openapi, quibex-export-settings, quibex-hk-universe):
// `--help` prints the usage on standard output and does nothing else;
// `--out FILE` names the file to write. A tool whose output has no natural
// place (the exports) writes standard output without --out; one that rewrites
// a file of the source tree requires it, so that the working directory never
// decides where it lands.
#pragma once
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx::tools {

struct OutArgs {
  std::optional<std::string> out;  // the file to write; none: standard output
  std::optional<int> exit;         // set when the tool must stop with this status
};

// Reads the command line: `flag FILE` names the file (required or not).
// --help prints `usage` on standard output and stops with 0; anything else
// unknown, or a missing file that the tool requires, prints it on standard
// error and stops with 2.
inline OutArgs parse_path_args(int argc, char** argv, std::string_view flag, bool required, std::string_view usage) {
  OutArgs a;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      a.exit = 0;
      return a;
    }
    if (arg == flag && i + 1 < argc && !a.out) a.out = argv[++i];
    else bad = true;
  }
  if (bad || (required && !a.out)) {
    std::cerr << usage;
    a.exit = 2;
  }
  return a;
}

// The same with --out.
inline OutArgs parse_out_args(int argc, char** argv, bool out_required, std::string_view usage) {
  return parse_path_args(argc, argv, "--out", out_required, usage);
}

// Writes text to the named file, or to standard output without one. Throws
// std::runtime_error when it cannot.
inline void write_out(const std::optional<std::string>& out, const std::string& text) {
  if (!out) {
    std::cout << text;
    if (!std::cout.good()) throw std::runtime_error("cannot write standard output");
    return;
  }
  std::ofstream f(*out, std::ios::binary);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + *out);
}

}  // namespace qx::tools
