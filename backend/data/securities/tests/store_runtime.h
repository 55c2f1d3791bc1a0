// An in-process runtime for the lookup and history-load tests: a real market
// database from the shipped migrations, the real repositories and calendar,
// and a source router over stub implementations whose answers each test sets
// (a stub that throws QxError is a failing source).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"

namespace qx::sec_test {

class StoreRuntime : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  // Per capability: what the stub answers for the given parameters.
  std::map<std::string, std::function<Table(const Json&)>> answers;
  std::map<std::string, int> calls;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-sec-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
    rt->calendar = std::make_shared<TradingCalendar>(rt->duck);
  }
  void TearDown() override {
    rt->router.reset();
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }

  void serve(const std::vector<std::string>& capabilities) {
    for (const auto& cap : capabilities) {
      auto impl = std::make_shared<Impl>();
      impl->id = "stub." + cap;
      impl->record_key = impl->id;
      impl->source = "stub";
      impl->delay = Delay::eod;
      impl->fetch_raw = [this, cap](const Json& params, const FetchContext&) -> RawAnswer {
        ++calls[cap];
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
};

// Daily bars: one row per (ISO date, close), open/high/low the close, volume 1000.
inline Table bars(const std::vector<std::pair<const char*, double>>& rows) {
  Column date("date", ColType::Date);
  std::vector<double> close;
  for (const auto& [d, c] : rows) {
    date.push_int(*parse_iso_date(d));
    close.push_back(c);
  }
  std::vector<double> vol(rows.size(), 1000);
  return Table({std::move(date), Column::of_f64("open", close), Column::of_f64("high", close),
                Column::of_f64("low", close), Column::of_f64("close", close), Column::of_f64("volume", vol)});
}

inline QxError failing(std::string_view cap) { return source_unavailable(cap, Json::array()); }

}  // namespace qx::sec_test
