// A real market database file brought to the current schema by the shipped
// migrations, and small frame builders for the store's tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"

namespace qx::store_test {

inline std::int32_t day(const char* iso) { return *parse_iso_date(iso); }

inline Column texts(std::string name, std::vector<std::string> v) { return Column::of_text(std::move(name), std::move(v)); }
inline Column nums(std::string name, std::vector<double> v) { return Column::of_f64(std::move(name), std::move(v)); }
inline Column dates(std::string name, const std::vector<std::string>& iso) {
  Column c(std::move(name), ColType::Date);
  for (const auto& s : iso) {
    if (s.empty()) c.push_null(); else c.push_int(*parse_iso_date(s));
  }
  return c;
}
inline Column bools(std::string name, const std::vector<int>& v) {  // -1: NULL
  Column c(std::move(name), ColType::Bool);
  for (int b : v) {
    if (b < 0) c.push_null(); else c.push_bool(b != 0);
  }
  return c;
}
inline Table table(std::vector<Column> cols) { return Table(std::move(cols)); }

// Daily bars of consecutive calendar days from `first` (close = base + i).
inline Table daily_bars(std::int32_t first, int n, double base = 10.0) {
  Column d("date", ColType::Date);
  std::vector<double> o, h, l, c, v;
  for (int i = 0; i < n; ++i) {
    d.push_int(first + i);
    const double p = base + i;
    o.push_back(p);
    h.push_back(p + 1);
    l.push_back(p - 1);
    c.push_back(p);
    v.push_back(1000.0 + i);
  }
  return Table({std::move(d), nums("open", o), nums("high", h), nums("low", l), nums("close", c), nums("volume", v)});
}

class StoreDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-store-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    duck = std::make_shared<db::DuckDB>(dir_ / "market.duckdb");
    db::migrate_duck(*duck);
  }
  void TearDown() override {
    duck->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::int64_t count_rows(const std::string& sql, const db::Params& p = {}) { return duck->scalar(sql, p).as_int(); }

  std::shared_ptr<db::DuckDB> duck;

 private:
  std::filesystem::path dir_;
};

}  // namespace qx::store_test
