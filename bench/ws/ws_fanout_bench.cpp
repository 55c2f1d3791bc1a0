// Fan-out benchmark of the WebSocket hub: 20 clients subscribed to `jobs`
// behind the real network server, 10,000 job events published per iteration.
// Every client must receive every event, in order; the figure is the number
// of messages delivered per second (events x clients / time).
//
// The publisher keeps at most kMaxLag events ahead of the slowest reader, so
// that no reader loses messages to its outbox limit and the figure is the
// sustained rate. A second run adds one client that never reads: the hub must
// drop that client's oldest messages while the 20 others still get all of
// theirs, and publish() must stay as quick as without it (publish_p50_us,
// publish_p99_us, publish_max_us).
// A plain program, not a test: it prints figures; a lost or reordered message
// is reported as an error of the run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/gbench_main.h"
#include "../common/smoke.h"
#include "core/http/server.h"
#include "core/testing/ws_client.h"
#include "core/ws/ws_hub.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 20;
// 200 at the smallest size (bench/common/smoke.h).
const int kEvents = qx::bench::sized(10000, 200);
constexpr int kMaxLag = 500;
constexpr const char* kToken = "bench-token-0123";

// One reading client on its own thread; counts the events it got in order.
struct Reader {
  qx::testing::WsClient client;
  std::atomic<long> next{0};  // the sequence number expected next
  std::atomic<bool> in_order{true};
  std::atomic<bool> stop{false};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      while (!stop.load()) {
        auto ev = client.receive(100ms);
        if (!ev) continue;
        auto* m = std::get_if<qx::testing::WsClient::Message>(&*ev);
        if (!m) return;
        auto at = m->text.find("\"seq\":");
        if (at == std::string::npos) continue;
        long seq = -1;
        const char* p = m->text.data() + at + 6;
        std::from_chars(p, m->text.data() + m->text.size(), seq);
        if (seq != next.load()) in_order = false;
        next = seq + 1;
      }
    });
  }
  ~Reader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

struct Setup {
  std::shared_ptr<qx::EventBus> bus = std::make_shared<qx::EventBus>();
  std::shared_ptr<qx::WsHub> hub;
  std::unique_ptr<qx::http::Server> server;
  std::thread loop;
  int port = 0;
  std::vector<std::unique_ptr<Reader>> readers;
  std::unique_ptr<qx::testing::WsClient> stalled;

  explicit Setup(bool with_stalled_client) {
    qx::WsHubOptions o;
    o.token = kToken;
    o.bus = bus;
    o.valid_symbol = [](std::string_view) { return true; };
    hub = qx::WsHub::create(o);
    server = std::make_unique<qx::http::Server>(
        qx::http::ServerOptions{}, [](const qx::http::Request&) { return qx::http::json_response(404, "{}"); },
        hub->handler(), [](const qx::http::Request& r) { return r.path == "/ws"; });
    port = server->bind("127.0.0.1", 0);
    loop = std::thread([this] {
      server->serve([this] { bus->bind_loop([this](std::function<void()> fn) { return server->post(std::move(fn)); }); },
                    [] {});
    });
    while (!server->started()) std::this_thread::sleep_for(1ms);
    std::string target = std::string("/ws?token=") + kToken;
    auto subscribe = [&](qx::testing::WsClient& c) {
      c.connect(port, target);
      c.receive();  // hello
      c.send(R"({"op":"subscribe","topics":["jobs"]})");
      c.send(R"({"op":"ping"})");
      c.receive();  // pong: the subscription is in place
    };
    for (int i = 0; i < kClients; ++i) {
      auto r = std::make_unique<Reader>();
      subscribe(r->client);
      r->start();
      readers.push_back(std::move(r));
    }
    if (with_stalled_client) {
      stalled = std::make_unique<qx::testing::WsClient>();
      subscribe(*stalled);
    }
  }
  ~Setup() {
    readers.clear();
    stalled.reset();
    server->request_stop();
    loop.join();
    server.reset();
  }

  long slowest() const {
    long m = -1;
    for (const auto& r : readers) m = m < 0 ? r->next.load() : std::min(m, r->next.load());
    return m;
  }
};

void fan_out(benchmark::State& state, bool with_stalled_client) {
  Setup s(with_stalled_client);
  const std::string pad(200, 'x');  // about the size of a job record
  long seq = 0;
  std::vector<double> publish_us;
  publish_us.reserve(static_cast<std::size_t>(kEvents) * 8);
  for (auto _ : state) {
    const long end = seq + kEvents;
    for (; seq < end; ++seq) {
      while (seq - s.slowest() > kMaxLag) std::this_thread::yield();
      auto t0 = Clock::now();
      s.bus->publish("jobs", qx::Json{{"seq", seq}, {"pad", pad}});
      publish_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto deadline = Clock::now() + 60s;
    while (s.slowest() < end && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    if (s.slowest() < end) {
      state.SkipWithError("a client did not receive every event");
      break;
    }
  }
  for (const auto& r : s.readers) {
    if (!r->in_order.load()) state.SkipWithError("a client received events out of order");
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * kClients, benchmark::Counter::kIsIterationInvariantRate);
  std::sort(publish_us.begin(), publish_us.end());
  auto pct = [&](double q) {
    return publish_us.empty() ? 0.0 : publish_us[static_cast<std::size_t>(q * (publish_us.size() - 1))];
  };
  state.counters["publish_p50_us"] = pct(0.5);
  state.counters["publish_p99_us"] = pct(0.99);
  state.counters["publish_max_us"] = pct(1.0);
  state.counters["dropped"] = static_cast<double>(s.hub->dropped());
  if (with_stalled_client && s.hub->dropped() == 0 && state.iterations() > 0) {
    // Kernel buffers can hold a whole iteration; then nothing had to be dropped yet.
    state.counters["stalled_client_buffered_all"] = 1;
  }
}

void BM_FanOut20Clients(benchmark::State& state) { fan_out(state, false); }
void BM_FanOut20ClientsPlusOneStalled(benchmark::State& state) { fan_out(state, true); }

BENCHMARK(BM_FanOut20Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FanOut20ClientsPlusOneStalled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

QX_BENCHMARK_MAIN()
