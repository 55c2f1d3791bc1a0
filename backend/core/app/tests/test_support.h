// Helpers shared by the application tests: log capture into a temporary folder.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/log.h"

namespace qx::testing_support {

// Sends the process log to a fresh folder while it lives.
class LogCapture {
 public:
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qx-app-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    log::setup(dir_, false);
  }
  ~LogCapture() {
    log::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string text() const {
    log::flush();
    std::ifstream in(dir_ / "backend.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Number of log lines containing the text.
  int count(const std::string& needle) const {
    std::istringstream in(text());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace qx::testing_support
