// The quote world of the poller benchmarks: a runtime whose quote
// capabilities answer from memory (every asked symbol, every field
// 10 + bump) and 300 symbols (200 A-shares, 50 Hong Kong, 50 US), at 10:00
// China time on a Wednesday.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/config/settings.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"

namespace qx {

// Each capability's provider builds its table on the spot from the symbols asked for and the
// current bump, and the router in rt reaches these providers through the shared registry. A
// benchmark raises bump, invalidates the router and polls through rt, so each round sees new
// numbers without network access.
struct World {
  // The first term is 16:00 UTC, which is midnight in China; the second adds ten hours in
  // microseconds. Router, limiter and runtime share this one clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(from_micros(1791907200LL * 1'000'000 + 10LL * 3600'000'000));
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::vector<std::string> symbols;
  // Added to 10 in every numeric field: a bump of 1 gives 11.
  double bump = 0;

  World() {
    for (int i = 0; i < 200; ++i) symbols.push_back("SH:" + std::to_string(600000 + i));
    // Dropping the leading 1 keeps the zero padding: i = 7 gives 10007, then HK:0007.
    for (int i = 0; i < 50; ++i) symbols.push_back("HK:" + std::to_string(10000 + i).substr(1));
    for (int i = 0; i < 50; ++i) symbols.push_back("US:T" + std::to_string(100 + i));
    for (const char* cap : {"cn.quote", "hk.quote", "us.quote", "us.index_quote"}) add(cap);
    RouterOptions o;
    o.registry = registry;
    o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{}, clock);
    o.clock = clock;
    o.fetch_threads = 2;
    rt->router = std::make_shared<SourceRouter>(std::move(o));
    rt->settings = std::make_shared<config::SettingsStore>();
    rt->bus = std::make_shared<EventBus>();
    rt->clock = clock;
  }

  void add(const std::string& cap) {
    auto p = std::make_shared<Impl>();
    p->id = "mem." + cap;
    p->record_key = p->id;
    p->source = "mem_" + cap;
    p->allow_empty = true;
    // Capturing this means bump is read at each fetch, not at registration. It also ties the
    // provider to this object: a copied World would share the registry but its quotes would still
    // follow the original's bump.
    p->fetch_raw = [this](const Json& params, const FetchContext&) -> RawAnswer {
      Table t = data::empty_table({"symbol", "name", "price", "change", "change_pct", "open", "high", "low",
                                   "prev_close", "volume", "amount", "turnover_pct", "total_mv"});
      for (const auto& s : params["symbols"]) {
        t.col("symbol").push_text(s.get<std::string>());
        t.col("name").push_text("n");
        // Each symbol pushes one value into every column, so the columns stay equal in length.
        for (const char* c : {"price", "change", "change_pct", "open", "high", "low", "prev_close", "volume",
                              "amount", "turnover_pct", "total_mv"})
          t.col(c).push(10 + bump);
      }
      return t;
    };
    // The table already has its final columns, so it passes through unchanged; any other kind of
    // raw answer yields no table.
    p->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
      if (const auto* t = std::get_if<Table>(&raw)) return *t;
      return std::nullopt;
    };
    registry->register_capability(cap, {p});
  }
};

}  // namespace qx
