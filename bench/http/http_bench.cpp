// Load benchmark of the network server: GET /health over keep-alive
// connections. The server's threads run on --server-cpus (default 0,1: the
// 2-core target), the load on the other cores. Two measurements:
//  1. an open-loop load at a fixed rate (default 5000 requests/s) whose
//     latencies count from the planned send time, so a stalled server cannot
//     hide its queueing (the p99 target is about this one);
//  2. with --wrk and wrk on the PATH, wrk's saturation run for the top rate.
// A plain program, not a test: it prints figures and never fails on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/args.h"
#include "core/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string server_cpus = "0,1";
  std::string client_cpus;  // empty: every core not given to the server
  double rate = 5000;
  int seconds = 10;
  int connections = 50;
  bool wrk = false;
};

// "0,1" or "2-7": core numbers below 1024, refused with words otherwise.
std::vector<int> parse_cpus(const qx::bench::Args& args, const std::string& text) {
  std::vector<int> cpus;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto comma = text.find(',', pos);
    std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto dash = part.find('-');
    if (dash == std::string::npos) {
      cpus.push_back(static_cast<int>(args.whole("a core number", part, 0, 1023)));
    } else {
      const auto first = args.whole("a core number", part.substr(0, dash), 0, 1023);
      const auto last = args.whole("a core number", part.substr(dash + 1), first, 1023);
      for (auto c = first; c <= last; ++c) cpus.push_back(static_cast<int>(c));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return cpus;
}

cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer with a Content-Length body; false on error or time-out.
bool read_answer(int fd, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("content-length: ");
      if (cl == std::string::npos) cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      std::size_t length = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + length) {
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

struct LoadResult {
  std::vector<double> latencies_ms;
  long errors = 0;
  double seconds = 0;
};

// Open-loop load: connection i sends at planned times start + i*gap + k*period.
LoadResult run_load(int port, const Options& o, const cpu_set_t& client_set) {
  const int n = o.connections;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / o.rate));
  const auto warmup = 1s;
  const auto start = Clock::now() + 200ms;
  const auto measure_from = start + warmup;
  const auto end = measure_from + std::chrono::seconds(o.seconds);
  std::vector<LoadResult> parts(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      pthread_setaffinity_np(pthread_self(), sizeof client_set, &client_set);
      auto& r = parts[i];
      int fd = connect_to(port);
      if (fd < 0) {
        ++r.errors;
        return;
      }
      static constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
      std::string buf;
      for (auto planned = start + period * i / n; planned < end; planned += period) {
        std::this_thread::sleep_until(planned);
        if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()) ||
            !read_answer(fd, buf)) {
          ++r.errors;
          break;
        }
        if (planned >= measure_from) {
          r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - planned).count());
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  LoadResult all;
  for (auto& p : parts) {
    all.latencies_ms.insert(all.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    all.errors += p.errors;
  }
  all.seconds = std::chrono::duration<double>(end - measure_from).count();
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  return all;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void run_wrk(int port, const Options& o, const cpu_set_t& client_set) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  std::string duration = std::to_string(o.seconds) + "s";
  std::printf("\nwrk -t2 -c64 -d%s --latency %s (saturation)\n", duration.c_str(), url.c_str());
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    sched_setaffinity(0, sizeof client_set, &client_set);
    execlp("wrk", "wrk", "-t2", "-c64", ("-d" + duration).c_str(), "--latency", url.c_str(), nullptr);
    std::perror("wrk");
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

constexpr const char* kUsage =
    "usage: qx_http_bench [--server-cpus 0,1] [--client-cpus 2-7] [--rate 5000] [--seconds 10]\n"
    "                     [--connections 50] [--wrk]";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  qx::bench::Args args(argc, argv, kUsage);
  while (auto a = args.next()) {
    if (*a == "--server-cpus") o.server_cpus = args.value(*a);
    else if (*a == "--client-cpus") o.client_cpus = args.value(*a);
    else if (*a == "--rate") o.rate = args.number_value(*a, 1, 1e6);
    else if (*a == "--seconds") o.seconds = static_cast<int>(args.whole_value(*a, 1, 3600));
    else if (*a == "--connections") o.connections = static_cast<int>(args.whole_value(*a, 1, 10000));
    else if (*a == "--wrk") o.wrk = true;
    else args.unknown(*a);
  }
  const int ncpu = static_cast<int>(std::thread::hardware_concurrency());
  auto server_cpus = parse_cpus(args, o.server_cpus);
  std::vector<int> client_cpus = parse_cpus(args, o.client_cpus);
  if (client_cpus.empty()) {
    for (int c = 0; c < ncpu; ++c) {
      if (std::find(server_cpus.begin(), server_cpus.end(), c) == server_cpus.end()) client_cpus.push_back(c);
    }
    if (client_cpus.empty()) client_cpus = server_cpus;  // a machine too small to separate them
  }
  cpu_set_t server_set = cpu_set_of(server_cpus);
  cpu_set_t client_set = cpu_set_of(client_cpus);

  // The server's loop and worker threads inherit this thread's cores.
  sched_setaffinity(0, sizeof server_set, &server_set);
  qx::http::Server server(
      {},
      [](const qx::http::Request& r) {
        if (r.path == "/health") return qx::http::json_response(200, R"({"status":"ok","version":"0.1.0"})");
        return qx::http::json_response(404, "{}");
      },
      {}, [](const qx::http::Request&) { return false; });
  int port = server.bind("127.0.0.1", 0);
  std::thread loop([&] { server.serve({}, {}); });
  while (!server.started()) std::this_thread::sleep_for(5ms);

  std::printf("server on cores %s, load on %zu other core(s); %d connections, keep-alive, GET /health\n",
              o.server_cpus.c_str(), client_cpus.size(), o.connections);
  std::printf("open loop at %.0f requests/s for %d s (after 1 s warm-up)\n", o.rate, o.seconds);
  std::fflush(stdout);
  auto r = run_load(port, o, client_set);
  std::printf("  achieved   %.0f requests/s (%zu answers, %ld errors)\n",
              static_cast<double>(r.latencies_ms.size()) / r.seconds, r.latencies_ms.size(), r.errors);
  std::printf("  latency    p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n",
              percentile(r.latencies_ms, 50), percentile(r.latencies_ms, 90), percentile(r.latencies_ms, 99),
              percentile(r.latencies_ms, 99.9), r.latencies_ms.empty() ? 0.0 : r.latencies_ms.back());
  std::fflush(stdout);

  if (o.wrk) run_wrk(port, o, client_set);

  server.request_stop();
  loop.join();
  return 0;
}
