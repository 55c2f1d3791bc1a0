// Writes of the market-structure jobs into a market database built by the
// shipped migrations:
//   5,500 fund_flow_daily rows (one day's ranking) into a table that already
//   holds 5 million rows                                         target < 200 ms
//   replacing one report date of 60,000 float_holders rows       target < 500 ms
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"
#include "../common/smoke.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/flowsync/flow_store.h"

using namespace qx;

namespace {

namespace fs = std::filesystem;

// Times two bulk writes into one temporary DuckDB file: a new day's ranking into a large flow
// table, and the replacement of a report date's holders. The file is created, migrated and seeded
// on first use, then shared by both benchmarks until the program exits. Each benchmark fetches it
// and builds its frames before its loop, so the seeding isn't timed. At exit the database is
// closed before its directory is removed.
struct Db {
  fs::path dir;
  std::unique_ptr<db::DuckDB> duck;
  Db() {
    std::string tmpl = (fs::temp_directory_path() / "qx-flowbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    duck = std::make_unique<db::DuckDB>(dir / "market.duckdb");
    // The migrations must run before the insert, which fills their table by column position. Row i
    // gets symbol i % 5000 and day i // 5000, so row 5,000 is the first symbol again on
    // 2020-01-02.
    db::migrate_duck(*duck);
    // 5 million earlier rows: 5,000 symbols over 1,000 days (10 days at the
    // smallest size, bench/common/smoke.h).
    duck->execute(
        "INSERT INTO fund_flow_daily SELECT 'SH:' || lpad(CAST(600000 + i % 5000 AS VARCHAR), 6, '0'), "
        "DATE '2020-01-01' + CAST(i // 5000 AS INTEGER), i * 1.0, 1, 2, 3, 4, 0.1, 0.2, 0.3, 0.4, 0.5, 'seed' "
        "FROM range(?) t(i)",
        {std::int64_t{bench::sized(5'000'000, 50'000)}});
  }
  ~Db() {
    duck.reset();
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Db& database() {
  static Db d;
  return d;
}

// i % 6 picks the block and i / 6 the offset in it: 7 gives SH:601001. Codes are unique only below
// 6,000, since 6,000 would give SH:601000, the same as 1.
std::string code(int i) {
  static constexpr int kBase[] = {600000, 601000, 603000, 1, 2001, 300001};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s:%06d", i % 6 < 3 ? "SH" : "SZ", kBase[i % 6] + i / 6);
  return buf;
}

Table ranking(int rows) {
  std::vector<Column> cols;
  Column sym("symbol", ColType::Text);
  for (int i = 0; i < rows; ++i) sym.push_text(code(i));
  cols.push_back(std::move(sym));
  for (auto name : {"main_net", "xl_net", "l_net", "m_net", "s_net", "main_pct", "xl_pct", "l_pct", "m_pct", "s_pct"}) {
    Column c(name, ColType::F64);
    for (int i = 0; i < rows; ++i) c.push(i * 0.5);
    cols.push_back(std::move(c));
  }
  return Table(std::move(cols));
}

// Ten holders per stock, so row 12,345 is holder 5 of stock 1,234. The 60,000 rows use 6,000
// stocks, the most that code() keeps distinct.
Table float_holders(int rows, std::int32_t report_date) {
  Column rd("report_date", ColType::Date), sym("symbol", ColType::Text), name("holder_name", ColType::Text),
      type("holder_type", ColType::Text), shares("shares", ColType::F64), chg("change_shares", ColType::F64),
      ct("change_type", ColType::Text), ann("announce_date", ColType::Date);
  for (int i = 0; i < rows; ++i) {
    rd.push_int(report_date);
    sym.push_text(code(i / 10));
    name.push_text("某某投资管理有限公司-某某证券投资基金" + std::to_string(i % 10));
    type.push_text("基金");
    shares.push(1e6 + i);
    chg.push(-1200);
    ct.push_text("减少");
    ann.push_int(report_date + 60);
  }
  return Table({rd, sym, name, type, shares, chg, ct, ann});
}

void BM_FundFlowDay5500Into5M(benchmark::State& state) {
  auto& d = database();
  auto frame = ranking(5500);
  std::int32_t day = *parse_iso_date("2026-10-15");
  for (auto _ : state) {
    // day++ gives every iteration a date of its own, later than all the seeded ones, so the rows
    // are added and don't replace the previous round's.
    auto n = flowsync::save_flow_rank(*d.duck, frame, day++, "em.stock_individual_fund_flow_rank");
    if (n != 5500) state.SkipWithError("unexpected rows");
  }
}

void BM_ReplaceFloatHolders60000(benchmark::State& state) {
  auto& d = database();
  auto date = *parse_iso_date("2026-06-30");
  auto frame = float_holders(60000, date);
  // Stores the date's rows untimed, so that even the first timed call has a full set to replace.
  flowsync::replace_float_holders_all(*d.duck, date, frame);
  // A second report date, 2026-03-31, means the table also holds rows the timed replacement isn't
  // aimed at.
  flowsync::replace_float_holders_all(*d.duck, date - 91, float_holders(60000, date - 91));
  for (auto _ : state) {
    auto n = flowsync::replace_float_holders_all(*d.duck, date, frame);
    if (n != 60000) state.SkipWithError("unexpected rows");
  }
}

}  // namespace

// Ten rounds add 55,000 rows, about 1% of the full seed, so the table's size hardly changes while
// it is measured.
BENCHMARK(BM_FundFlowDay5500Into5M)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReplaceFloatHolders60000)->Unit(benchmark::kMillisecond)->Iterations(5);
QX_BENCHMARK_MAIN()
