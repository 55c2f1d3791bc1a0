// Benchmarks of the alert engine over a real user database in a temporary
// folder: on_quotes with 1,000 price rules over 300 symbols and a 300-quote
// batch that fires nothing (target p99 under 2 ms on 2 pinned cores), one
// fired event, and alerted_today_symbols for 500 symbols with 5,000 events
// today (target under 5 ms).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>

#include "../common/gbench_main.h"
#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/config/settings.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "services/market/watchlists.h"
#include "services/workspace/alert_service.h"

namespace {

using namespace qx;

struct Bed {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qx_alerts_bench_" + std::to_string(::getpid()));
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<alerts::AlertService> engine;
  std::vector<std::string> symbols;
  Bed() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>();
    rt->bus = std::make_shared<EventBus>();
    for (int i = 0; i < 500; ++i) symbols.push_back("SZ:" + std::to_string(300000 + i));
    auto conn = rt->sqlite->connect();
    db::tx(conn, [&] {
      for (int i = 0; i < 1000; ++i)
        conn.execute(
            "INSERT INTO alerts (name, type, symbol, rule, channels, cooldown_sec, enabled, created_at) VALUES "
            "('r', 'price', ?, ?, '[\"mac\"]', 3600, 1, '2026-01-01T00:00:00+00:00')",
            {symbols[static_cast<std::size_t>(i % 300)], dump_json(Json{{"op", "above"}, {"value", 1000 + i}})});
      const std::string now = iso_utc(std::chrono::floor<std::chrono::seconds>(rt->now()));
      for (int i = 0; i < 5000; ++i)
        conn.execute("INSERT INTO alert_events (alert_id, fired_at, title, payload, delivered) VALUES (1, ?, 't', ?, '{}')",
                     {now, dump_json(Json{{"route", "chart"}, {"symbol", symbols[static_cast<std::size_t>(i % 700 % 500)]}})});
    });
    engine = std::make_shared<alerts::AlertService>(*rt, [](const std::string&, const std::optional<std::string>&) {
      return std::string("ok");
    });
    engine->reload();
  }
  ~Bed() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  std::vector<Quote> batch(double price) const {
    std::vector<Quote> out;
    for (int i = 0; i < 300; ++i) {
      Quote q;
      q.symbol = symbols[static_cast<std::size_t>(i)];
      q.name = "n";
      q.price = price;
      q.change_pct = 0.5;
      out.push_back(std::move(q));
    }
    return out;
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void BM_OnQuotesNothingFires(benchmark::State& state) {
  const auto quotes = bed().batch(10.0);
  for (auto _ : state) bed().engine->on_quotes(quotes);
}
BENCHMARK(BM_OnQuotesNothingFires)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ComputeStatistics(
    "p99", [](const std::vector<double>& v) {
      auto s = v;
      std::sort(s.begin(), s.end());
      return s[static_cast<std::size_t>(0.99 * static_cast<double>(s.size() - 1))];
    });

void BM_FireOneEvent(benchmark::State& state) {
  for (auto _ : state) bed().engine->notify_system("fired", std::nullopt, Json::object());
  // The look-up below is timed over the bed's 5,000 events of today, not
  // over these as well.
  bed().rt->sqlite->execute("DELETE FROM alert_events WHERE title = 'fired'");
}
BENCHMARK(BM_FireOneEvent)->Unit(benchmark::kMicrosecond);

void BM_AlertedToday(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(alerted_today_symbols(*bed().rt, bed().symbols));
}
BENCHMARK(BM_AlertedToday)->Unit(benchmark::kMillisecond);

}  // namespace

QX_BENCHMARK_MAIN()
