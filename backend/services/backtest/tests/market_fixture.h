// A fresh market database in a temporary folder, with the shipped schema
// and weekday bars written in one statement per symbol (tests only).
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/base/time.h"
#include "services/backtest/run_store.h"

namespace qx::backtest::testing {

struct Market {
  std::filesystem::path dir;
  std::unique_ptr<db::DuckDB> duck;
  std::vector<std::int32_t> weekdays;  // 2022-01-03 .. 2024-06-28
  Market() {
    dir = std::filesystem::temp_directory_path() / ("qx-bt-load-" + RunStore::new_run_id());
    std::filesystem::create_directories(dir);
    duck = std::make_unique<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*duck, db::shipped_migrations("duck"));
    for (std::int32_t d = days_from_civil(2022, 1, 3); d <= days_from_civil(2024, 6, 28); ++d) {
      if (((d % 7) + 7 + 3) % 7 < 5) weekdays.push_back(d);
    }
  }
  ~Market() {
    duck.reset();
    std::filesystem::remove_all(dir);
  }
  void bars(const std::string& symbol, std::int32_t from, std::int32_t to, double close = 10) {
    duck->execute("INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
                  "SELECT ?, CAST(d AS DATE), ?, ?, ?, ?, 1000, 10000, 1 "
                  "FROM generate_series(CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP), INTERVAL 1 DAY) t(d) "
                  "WHERE isodow(d) <= 5",
                  {symbol, close, close, close, close, db::DateDays{from}, db::DateDays{to}});
  }
};


}  // namespace qx::backtest::testing
