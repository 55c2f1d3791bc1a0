// The quote path end to end: one poll_once over 300 symbols (every price
// changed, sources answering from memory) published on the bus, forwarded by
// the WebSocket hub behind the real network server to 20 clients that each
// watch all 300. The figure per batch is the time from the start of
// poll_once to the last client's `quotes` message (p50 and p99 over the
// batches); a client that misses a batch or gets a short one fails the run.
//
// The clients' set_quotes reach a demand that ignores them: the benchmark
// itself owns the poller's symbols and re-adds them before every batch, so
// that all 300 are fetched whatever the markets' hours (the hub filters each
// client's quotes by its own set_quotes list either way).
// A plain program, not a test. Run by hand:
//   taskset -c 0,1 build/bin/qx_ws_quotes_bench
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/http/server.h"
#include "core/testing/ws_client.h"
#include "core/ws/ws_hub.h"
#include "memory_quotes.h"
#include "services/market/quote_poller.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kClients = 20;
constexpr const char* kToken = "bench-token-0123";

struct IgnoredDemand : QuoteDemand {
  void set_symbols(const std::string&, const std::vector<std::string>&) override {}
  void remove(const std::string&) override {}
  std::optional<Json> last_quote(const std::string&) const override { return std::nullopt; }
};

// What the readers have received, shared with the waiting benchmark thread.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
};

// One client on its own thread: the arrival time and text of every quotes
// message. The text is parsed only after the batch is timed: twenty parsers
// on the benchmark's two cores would otherwise take CPU from the server and
// delay the other clients' reads, timing the harness instead of the hub.
struct Reader {
  testing::WsClient client;
  Arrivals* arrivals = nullptr;
  std::vector<std::pair<Steady::time_point, std::string>> batches;  // under arrivals->mu
  std::atomic<bool> stop{false};
  std::thread thread;

  void start(Arrivals& a) {
    arrivals = &a;
    thread = std::thread([this] {
      while (!stop.load()) {
        auto ev = client.receive(100ms);
        if (!ev) continue;
        auto* m = std::get_if<testing::WsClient::Message>(&*ev);
        if (!m) return;
        auto at = Steady::now();
        if (!m->text.starts_with(R"({"type":"quotes")")) continue;
        {
          std::lock_guard lock(arrivals->mu);
          batches.emplace_back(at, std::move(m->text));
        }
        arrivals->cv.notify_all();
      }
    });
  }
  ~Reader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// The number of quotes in a quotes message (0 for anything else).
std::size_t quote_count(const std::string& text) {
  auto j = Json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_object()) return 0;
  const Json& q = j["data"].value("quotes", Json());
  return q.is_array() ? q.size() : 0;
}

void BM_PollToTwentyClients(benchmark::State& state) {
  World w;
  QuotePoller poller(*w.rt, w.clock);
  WsHubOptions o;
  o.token = kToken;
  o.bus = w.rt->bus;
  o.valid_symbol = [](std::string_view) { return true; };
  auto hub = WsHub::create(o);
  hub->set_quote_demand(std::make_shared<IgnoredDemand>());
  http::Server server(
      http::ServerOptions{}, [](const http::Request&) { return http::json_response(404, "{}"); }, hub->handler(),
      [](const http::Request& r) { return r.path == "/ws"; });
  const int port = server.bind("127.0.0.1", 0);
  std::thread loop([&] {
    server.serve([&] { w.rt->bus->bind_loop([&](std::function<void()> fn) { return server.post(std::move(fn)); }); },
                 [] {});
  });
  while (!server.started()) std::this_thread::sleep_for(1ms);

  Json set = {{"op", "set_quotes"}, {"symbols", w.symbols}};
  Arrivals arrivals;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kClients; ++i) {
    auto r = std::make_unique<Reader>();
    r->client.connect(port, std::string("/ws?token=") + kToken);
    r->client.receive();  // hello
    r->client.send(set.dump());
    r->client.send(R"({"op":"ping"})");
    r->client.receive();  // pong: the symbols are in place
    r->start(arrivals);
    readers.push_back(std::move(r));
  }

  std::vector<double> latency_ms;
  std::size_t batch = 0;
  bool complete = true;
  for (auto _ : state) {
    state.PauseTiming();
    w.bump += 1;  // every price changes
    w.rt->router->invalidate();
    poller.remove("bench");
    poller.set_symbols("bench", w.symbols);
    state.ResumeTiming();
    const auto t0 = Steady::now();
    auto changed = poller.poll_once();
    ++batch;
    Steady::time_point last = t0;
    {
      std::unique_lock lock(arrivals.mu);
      arrivals.cv.wait_for(lock, qx::testing::kHangGuard, [&] {
        return std::all_of(readers.begin(), readers.end(), [&](const auto& r) { return r->batches.size() >= batch; });
      });
      for (auto& r : readers) {
        if (r->batches.size() != batch) {
          complete = false;
          continue;
        }
        last = std::max(last, r->batches.back().first);
      }
    }
    // Every client watches the same symbols: each gets the same 300 quotes.
    state.PauseTiming();
    if (complete) {
      std::lock_guard lock(arrivals.mu);
      const std::string& first = readers.front()->batches.back().second;
      if (quote_count(first) != 300) complete = false;
      for (auto& r : readers) {
        if (r->batches.back().second != first) complete = false;
      }
      for (auto& r : readers) std::string().swap(r->batches.back().second);  // only the times are kept
    }
    state.ResumeTiming();
    if (!complete || changed.size() != 300) {
      state.SkipWithError("a client missed a batch or got a short one");
      break;
    }
    latency_ms.push_back(std::chrono::duration<double, std::milli>(last - t0).count());
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  auto pct = [&](double q) {
    return latency_ms.empty() ? 0.0 : latency_ms[static_cast<std::size_t>(q * (latency_ms.size() - 1))];
  };
  state.counters["p50_ms"] = pct(0.5);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["dropped"] = static_cast<double>(hub->dropped());
  readers.clear();
  server.request_stop();
  loop.join();
}
BENCHMARK(BM_PollToTwentyClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace qx

QX_BENCHMARK_MAIN()
