// Times compute_features over a synthetic A-share market: one date into a
// table of 400 days, then the 400-day backfill with its peak memory; and the
// per-stock computation alone (tech_rows over one stock's 370 bars).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../common/args.h"
#include "core/app/runtime.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "services/screener/features.h"
#include "services/screener/tech_features.h"

using namespace qx;
using Steady = std::chrono::steady_clock;

namespace {

// Fills a temporary DuckDB store with computed bars, metrics, flows and margin rows, then times
// feature computation at three scales. The technical rows of one stock are timed first, in memory
// and without the store. Next comes one date for the whole market, with older feature rows already
// stored, and finally a backfill over a longer, newly seeded history. The second seeding needs the
// source tables emptied first, while the feature table keeps its rows. Both seedings start from
// the same Monday, which the weekday arithmetic relies on.
double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Reads the peak resident size that Linux keeps for the process, given in kB, and divides it down
// to MB. The offset 6 skips the label, and atol skips the blanks after it. Gives -1 when the file
// or the entry is absent.
long peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// The i-th weekday counted from `first` (a Monday).
std::string weekday_sql(const std::string& k, std::int32_t first) {
  // Adds two days for each full block of five, so k = 4 is the first Friday and k = 5 lands on
  // offset 7, the next Monday. The // is DuckDB's whole-number division. The text of k is put in
  // brackets so that an expression can be passed too.
  return "(DATE '1970-01-01' + (" + std::to_string(first) + " + (" + k + ") + 2 * ((" + k + ") // 5))::INTEGER)";
}

// Values depend only on stock number i and bar number k, so each run gets the same market. It
// inserts without clearing, so the tables must hold no rows with the same keys.
void seed(db::DuckDB& duck, int stocks, int bars, std::int32_t first) {
  const std::string n = std::to_string(stocks), b = std::to_string(bars);
  const std::string sym = "'SZ:' || lpad(i::VARCHAR, 6, '0')";
  duck.execute("INSERT INTO securities (symbol, market, type, board, is_st, sw_l1_name) SELECT " + sym +
               ", 'cn', 'stock', 'main', false, '行业' || (i % 31) FROM range(" + n + ") t(i)");
  // A wave plus a slow rise, shifted by stock. The brackets matter, because the text is pasted in
  // front of factors such as * 1.02.
  const std::string price = "(10 + 3 * sin(i + k / 9.0) + 0.01 * k + (i % 50))";
  // No column list is given, so the values have to follow the table's own column order. Open and
  // close are equal, with high and low 2 percent to either side.
  duck.execute("INSERT INTO bars_daily SELECT " + sym + ", " + weekday_sql("k", first) + ", " + price + ", " + price +
               " * 1.02, " + price + " * 0.98, " + price + ", 1e6 + 1000 * ((i * k) % 97), " + price +
               " * 1e6, 1 + ((i + k) % 7) / 3.0, 'bench' FROM range(" + n + ") a(i), range(" + b + ") c(k)");
  // The index close swings by 20 around 3900 + k and so stays between its low of 3850 + k and high
  // of 3950 + k.
  duck.execute("INSERT INTO bars_daily SELECT 'SH:000300', " + weekday_sql("k", first) + ", 3900 + k, 3950 + k, " +
               "3850 + k, 3900 + 20 * sin(k / 5.0) + k, 1e9, 1e12, NULL, 'bench' FROM range(" + b + ") c(k)");
  // A year of metrics, flows and margin rows per stock.
  const std::string year = "range(" + std::to_string(bars - 250) + ", " + b + ") c(k)";
  // Covers only the last 250 bars: 0 to 249 when 250 are seeded, 400 to 649 when 650 are. Fewer
  // than 250 bars would start the range below zero, before the first date.
  duck.execute("INSERT INTO daily_metrics (symbol, date, total_mv, float_mv, pe_ttm, pb, ps_ttm) SELECT " + sym + ", " +
               weekday_sql("k", first) + ", 1e10 + i * 1e7, 5e9, 5 + ((i * 7 + k) % 60), 1 + ((i + k) % 9) / 2.0, 3 FROM " +
               "range(" + n + ") a(i), " + year);
  // The remainder is shifted by 100, so net flows take both signs, from -100 to 99 times 1e5.
  duck.execute("INSERT INTO fund_flow_daily (symbol, date, main_net, main_pct) SELECT " + sym + ", " +
               weekday_sql("k", first) + ", ((i * 13 + k * 7) % 200 - 100) * 1e5, ((i + k) % 20 - 10) / 2.0 FROM " +
               "range(" + n + ") a(i), " + year);
  duck.execute("INSERT INTO margin_daily (symbol, date, rz_balance) SELECT " + sym + ", " + weekday_sql("k", first) +
               ", 1e8 + ((i + k) % 30) * 1e6 FROM range(" + n + ") a(i), " + year);
}

}  // namespace

int main(int argc, char** argv) {
  int stocks = 5500;
  qx::bench::Args args(argc, argv, "usage: qx_screener_bench [stocks]");
  while (auto a = args.next()) {
    if (a->starts_with("--")) args.unknown(*a);
    // The upper limit of 20,000 fits the six-digit codes that seed builds. If several counts are
    // given, the last one wins.
    stocks = static_cast<int>(args.whole("the stock count", *a, 1, 20000));
  }
  const std::int32_t first = *parse_iso_date("2023-01-02");  // a Monday
  // mkdtemp writes the final name over the X characters, so it needs a writable string and not a
  // temporary or a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qx-screener-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto rt = std::make_shared<Runtime>();
  rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
  db::migrate_duck(*rt->duck);

  // Per-stock computation alone: 370 bars (the one-day load window).
  {
    screener::TechSeries s;
    for (int k = 0; k < 370; ++k) {
      const double c = 10 + 3 * std::sin(k / 9.0) + 0.01 * k;
      // Uses consecutive calendar days, unlike the seeded bars, which skip weekends. Each round
      // adds one value to each series, which keeps them equally long.
      s.date.push_back(first + k);
      s.open.push_back(c);
      s.high.push_back(c * 1.02);
      s.low.push_back(c * 0.98);
      s.close.push_back(c);
      s.factor.push_back(1.0);
      s.volume.push_back(1e6 + k % 97);
      s.amount.push_back(c * 1e6);
      s.turnover_pct.push_back(1 + k % 7 / 3.0);
    }
    screener::TechOptions o;
    o.limit_pct = 10;
    o.chips = true;
    // A named copy, because the call below receives a pointer to it with a length of one.
    const std::int32_t d = s.date.back();
    const auto t0 = Steady::now();
    const int reps = 500;
    // Repeats the same call 500 times, and the printed figure is the total divided by that number.
    for (int r = 0; r < reps; ++r) screener::tech_rows(s, {&d, 1}, o);
    std::printf("tech_rows one stock, 370 bars, one date: %.3f ms\n", seconds_since(t0) * 1000 / reps);
  }

  // One day: 250 bars per stock, into a table already holding 400 days.
  const int bars = 250;
  auto t0 = Steady::now();
  seed(*rt->duck, stocks, bars, first);
  std::vector<std::int32_t> days;
  // Ascending order makes the last element the newest date, which the one-day run takes.
  for (const auto& r : rt->duck->rows("SELECT DISTINCT date FROM bars_daily ORDER BY date")) days.push_back(static_cast<std::int32_t>(r[0].as_int()));
  // Stored days run backwards from the day before the first bar, so they cannot collide with the
  // date computed next. The literal date has to match the start date above.
  rt->duck->execute(
      "INSERT INTO features_daily (symbol, date, market, close, ret_120d_pct) SELECT 'SZ:' || lpad(i::VARCHAR, 6, '0'), "
      "DATE '2023-01-02' - (1 + k)::INTEGER, 'cn', 10, (i % 100) - 50 FROM range(" +
      std::to_string(stocks) + ") a(i), range(400) b(k)");
  std::printf("seeded %d stocks x %d bars and 400 stored feature days in %.1f s\n", stocks, bars, seconds_since(t0));
  screener::FeatureRun run;
  t0 = Steady::now();
  // With 250 bars the newest is k = 249, which falls 249 + 2 * 49 = 347 days after the start, a
  // Friday.
  const auto rows = screener::compute_features(*rt, "cn", {days.back()}, run);
  const double one = seconds_since(t0);
  std::printf("compute_features cn one date: %lld rows in %.2f s (%.2f ms per stock, reads and writes included; target < 20 s)\n",
              static_cast<long long>(rows), one, one * 1000 / stocks);

  // The backfill: 400 dates over 650 bars per stock.
  rt->duck->execute("DELETE FROM bars_daily");
  // These tables are emptied because seed starts again at the same first date and would insert the
  // same stock and date pairs.
  rt->duck->execute("DELETE FROM daily_metrics");
  rt->duck->execute("DELETE FROM fund_flow_daily");
  rt->duck->execute("DELETE FROM margin_daily");
  rt->duck->execute("DELETE FROM securities");
  seed(*rt->duck, stocks, 650, first);
  days.clear();
  // Takes the newest 400 of 650 dates, leaving 250 earlier bars as history for the oldest one. The
  // list is newest first here, the reverse of the one-day case. Metrics, flows and margin rows
  // cover only the newest 250 of these dates.
  for (const auto& r : rt->duck->rows("SELECT DISTINCT date FROM bars_daily ORDER BY date DESC LIMIT 400"))
    days.push_back(static_cast<std::int32_t>(r[0].as_int()));
  t0 = Steady::now();
  const auto back = screener::compute_features(*rt, "cn", days, run);
  // The peak belongs to the whole process since its start, so both seedings and the one-day run
  // count towards it as well.
  std::printf("features backfill cn 400 dates: %lld rows in %.1f s (target < 240 s), peak memory %ld MB (target < 3072)\n",
              static_cast<long long>(back), seconds_since(t0), peak_rss_mb());
  // Drops the runtime, and the database with it, before the folder is removed.
  rt.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
