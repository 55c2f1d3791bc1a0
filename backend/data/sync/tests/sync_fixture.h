// An in-process runtime for the sync jobs: a real market database from the
// shipped migrations, the real repositories, a source router over stub
// implementations, a bus that records the `system` events and a job manager
// on a manual clock.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/jobs/job.h"
#include "core/jobs/job_manager.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/runtime_store.h"

namespace qx::sync_test {

class SyncRuntime : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(*parse_iso_time("2026-10-16T08:00:00Z"));
  std::unique_ptr<jobs::JobManager> jm;
  std::mutex mu;
  std::vector<Json> events;
  // Per capability: what the stub answers for given parameters (throws to fail).
  std::map<std::string, std::function<Table(const Json&)>> answers;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-sync-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->clock = clock;
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
    rt->bus = std::make_shared<EventBus>();
    rt->bus->add_listener([this](std::string_view topic, const Json& data) {
      if (topic != "system") return;
      std::lock_guard lock(mu);
      events.push_back(data);
    });
    jobs::JobManagerOptions o;
    o.clock = clock;
    jm = std::make_unique<jobs::JobManager>(std::move(o));
    jm->start();
  }
  void TearDown() override {
    jm->stop();
    jm.reset();
    rt->router.reset();
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }

  // Registers stub implementations for these capabilities and builds the router.
  void serve(const std::vector<std::string>& capabilities) {
    for (const auto& cap : capabilities) {
      auto impl = std::make_shared<Impl>();
      impl->id = "stub." + cap;
      impl->record_key = impl->id;
      impl->source = "stub";
      impl->delay = Delay::eod;
      impl->fetch_raw = [this, cap](const Json& params, const FetchContext&) -> RawAnswer {
        return answers.at(cap)(params);
      };
      impl->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return std::get<Table>(raw); };
      registry->register_capability(cap, {impl});
    }
    RouterOptions ro;
    ro.registry = registry;
    ro.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    rt->router = std::make_shared<SourceRouter>(std::move(ro));
  }

  // Runs a job body to its end; the record of the finished job.
  jobs::JobRecord run_job(std::function<Json(Runtime&, jobs::JobContext&)> body) {
    auto id = jm->submit("t", [this, body](jobs::JobContext& ctx) { return body(*rt, ctx); });
    for (int i = 0; i < 3000; ++i) {
      auto rec = jm->get(id);
      if (rec && rec->status != jobs::JobStatus::Queued && rec->status != jobs::JobStatus::Running) return *rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job did not end";
    return *jm->get(id);
  }

  std::vector<Json> events_of(std::string_view kind) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

inline Column texts(std::string name, std::vector<std::string> v) { return Column::of_text(std::move(name), std::move(v)); }

}  // namespace qx::sync_test
