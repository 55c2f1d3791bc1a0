// A runtime for the screener's market views over real databases: a migrated
// market database with the repositories, a migrated user database with the
// settings store, a manual clock and a router whose stub sources answer the
// tables a test sets (a capability without an answer is a source that is
// down). The router is not under test here.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "services/market/tests/stub_sources.h"

namespace qx::screener_test {

inline std::int32_t day(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }
// A China wall-clock time of a date as an instant.
inline SysTime china(std::int32_t date, int h, int mi) {
  return from_micros((static_cast<std::int64_t>(date) * 86400 + (h - 8) * 3600 + mi * 60) * 1'000'000LL);
}

class World : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(china(day(2026, 10, 14), 16, 0));
  std::mutex mu;
  std::map<std::string, std::vector<Table>> answers;  // answered in turn, the last one repeats
  std::map<std::string, std::vector<Json>> asked;

  virtual std::vector<std::string> capabilities() const = 0;

  void SetUp() override {
    set_calendar(nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-screener-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->settings = std::make_shared<config::SettingsStore>(dir / "user.sqlite3");
    build_repositories(*rt);
    rt->clock = clock;
    rt->router = market_test::stub_router(
        capabilities(),
        [this](const std::string& cap, const Json& params) -> RawAnswer {
          std::lock_guard lock(mu);
          asked[cap].push_back(params);
          auto it = answers.find(cap);
          if (it == answers.end() || it->second.empty()) throw std::runtime_error("down");
          Table t = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
          return t;
        },
        clock);
  }
  void TearDown() override {
    rt->router->shutdown();
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
  void answer(const std::string& cap, Table t) {
    std::lock_guard lock(mu);
    answers[cap] = {std::move(t)};
    rt->router->invalidate();
  }
  void down(const std::string& cap) {
    std::lock_guard lock(mu);
    answers.erase(cap);
    rt->router->invalidate();
  }
  std::size_t calls(const std::string& cap) {
    std::lock_guard lock(mu);
    return asked[cap].size();
  }
  void watch(const std::string& symbol) {
    rt->sqlite->execute("INSERT INTO watchlist_items (group_id, symbol, sort, added_at) VALUES (1, ?, 0, '')",
                        {symbol});
  }
  // Securities rows: symbol, market, type, name (and optional English name).
  void security(const std::string& symbol, const std::string& market, const std::string& name,
                const std::string& type = "stock", const std::string& en_name = "") {
    rt->duck->execute("INSERT OR REPLACE INTO securities (symbol, market, type, name, en_name) VALUES (?, ?, ?, ?, ?)",
                      {symbol, market, type, name, en_name.empty() ? db::Value() : db::Value(en_name)});
  }
};

// Table columns from plain vectors.
inline Column dates(std::string name, const std::vector<std::int32_t>& v) {
  Column c(std::move(name), ColType::Date);
  for (auto d : v) c.push_int(d);
  return c;
}

}  // namespace qx::screener_test
