// A runtime whose router serves the quote capabilities from tables in
// memory: each stub answers the asked symbols' rows from a price book the
// test edits, or throws when its source is marked down.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/config/settings.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "services/market/quotes.h"

namespace qx::quotes_test {

struct Row {
  Row(double p = 10, double v = 100, std::optional<double> settle = std::nullopt)
      : price(p), volume(v), prev_settle(settle) {}
  double price;
  double volume;
  std::optional<double> prev_settle;
};

class QuoteWorld {
 public:
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::mutex mu;
  std::map<std::string, Row> book;                 // symbol (or code for cf) -> row
  std::set<std::string> down;                      // capabilities that fail
  std::map<std::string, std::vector<Json>> asked;  // capability -> params of each call

  explicit QuoteWorld(SysTime start) : clock(std::make_shared<ManualClock>(start)) {
    for (const char* cap : {"cn.quote", "hk.quote", "us.quote", "us.index_quote", "cf.main_spot", "us.spot",
                            "gl.commodity_spot"})
      add(cap);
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

  void set(const std::string& key, Row r) {
    std::lock_guard lock(mu);
    book[key] = r;
    rt->router->invalidate();
  }
  std::vector<Json> calls(const std::string& cap) {
    std::lock_guard lock(mu);
    return asked[cap];
  }

 private:
  Table answer(const std::string& cap, const Json& params) {
    std::lock_guard lock(mu);
    asked[cap].push_back(params);
    if (down.count(cap)) throw std::runtime_error("down");
    std::vector<std::string> keys;
    if (params.is_object() && params.contains("symbols")) keys = params["symbols"].get<std::vector<std::string>>();
    if (params.is_object() && params.contains("codes")) keys = params["codes"].get<std::vector<std::string>>();
    Table t = data::empty_table({"symbol", "name", "price", "change", "change_pct", "open", "high", "low",
                                 "prev_close", "volume", "amount", "turnover_pct", "total_mv", "prev_settle", "oi",
                                 "price_cny"});
    for (const auto& k : keys) {
      auto it = book.find(k);
      if (it == book.end()) continue;
      std::string sym = cap == "cf.main_spot" ? "CF:" + k : k;
      t.col("symbol").push_text(sym);
      t.col("name").push_text("src-" + k);
      t.col("price").push(it->second.price);
      t.col("volume").push(it->second.volume);
      t.col("prev_close").push(it->second.price - 1);
      t.col("change_pct").push(1.5);
      if (it->second.prev_settle) t.col("prev_settle").push(*it->second.prev_settle);
      else t.col("prev_settle").push_null();
      for (const char* c : {"change", "open", "high", "low", "amount", "turnover_pct", "total_mv", "oi", "price_cny"})
        t.col(c).push_null();
    }
    return t;
  }

  void add(const std::string& cap) {
    auto p = std::make_shared<Impl>();
    p->id = "stub." + cap;
    p->record_key = p->id;
    p->source = "stub_" + cap;
    p->delay = Delay::realtime;
    p->allow_empty = true;
    p->verified = true;
    p->fetch_raw = [this, cap](const Json& params, const FetchContext&) -> RawAnswer { return answer(cap, params); };
    p->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
      if (const auto* t = std::get_if<Table>(&raw)) return *t;
      return std::nullopt;
    };
    registry->register_capability(cap, {p});
  }
};

// 2026-10-14 (a Wednesday) at the given China time.
inline SysTime china(int h, int m, int s = 0) {
  return from_micros((1791907200LL + h * 3600LL + m * 60LL + s) * 1'000'000);
}

}  // namespace qx::quotes_test
