// fake-upstream --fixtures DIR [--port N] [--log FILE]
// Serves a fixtures folder on 127.0.0.1 until SIGINT or SIGTERM. Prints
// "listening on http://127.0.0.1:<port>" once ready; writes one JSON line per
// request (method, path, query, headers, time) to the log file or stderr.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_upstream.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr, "usage: fake-upstream --fixtures DIR [--port N] [--log FILE]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string fixtures, log_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--fixtures") {
      auto v = next();
      if (!v) return usage();
      fixtures = v;
    } else if (a == "--port") {
      auto v = next();
      if (!v) return usage();
      port = std::atoi(v);
    } else if (a == "--log") {
      auto v = next();
      if (!v) return usage();
      log_path = v;
    } else {
      return usage();
    }
  }
  if (fixtures.empty() || port < 0 || port > 65535) return usage();

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    qx::fake::FakeUpstream server(static_cast<std::uint16_t>(port));
    server.load_fixtures(fixtures);
    std::ofstream log_file;
    if (!log_path.empty()) log_file.open(log_path, std::ios::app);
    std::ostream& log = log_path.empty() ? std::cerr : log_file;
    std::mutex log_mu;
    server.set_on_request([&](const qx::fake::LoggedRequest& r) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      nlohmann::json line = {
          {"time", std::chrono::duration<double>(r.wall.time_since_epoch()).count()},
          {"connection", r.connection},
          {"method", r.method},
          {"path", r.path},
          {"query", r.query},
          {"headers", headers},
      };
      std::lock_guard lk(log_mu);
      log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    });
    std::printf("listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    while (!g_stop) pause();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-upstream: %s\n", e.what());
    return 1;
  }
  return 0;
}
