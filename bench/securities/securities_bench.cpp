// Security search and history-load speed:
//  - search over 12,000 securities, keystroke queries of 1 to 8 characters
//    (codes, initials, full pinyin, names, tickers) with and without a type
//    filter: p50 / p99 per query on one thread;
//  - load of the index from a real market database with 12,000 rows;
//  - storing one A-share backfill (5,000 bars replaced, its factors, the
//    adjustment version and the success row) through backfill_one with an
//    in-process source, into a bars_daily of --rows-m million rows.
//   qx_securities_bench [--rows-m N] [--keep DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/base/table.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/securities/backfill.h"
#include "data/securities/pinyin.h"
#include "data/securities/search_index.h"
#include "data/store/bars_repo.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "../common/store_args.h"

namespace {

using qx::ColType;
using qx::Column;
using qx::Table;
using Clock = std::chrono::steady_clock;

// universe() splits its rows at fixed bounds (9000, 9500, 11000), so a change here alters only the
// number of US stocks as long as it stays above 11,000.
constexpr int kSecurities = 12000;
// Bars per symbol, both in the filled table and in the stub's answer, so a backfill replaces a
// history of the same length.
constexpr int kBars = 5000;
// Day number counted from 1970-01-01; 10000 is 1997-05-19.
constexpr std::int32_t kFirstDay = 10000;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Nearest-rank percentile, taking a copy because it sorts. For 40 samples p95 gives 0.95 * 39 +
// 0.5 = 37.55, so index 37, the third largest. The samples must not be empty, since size() - 1
// would wrap around.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// 12,000 rows shaped like the real table: A-shares with Chinese names, ETFs,
// indices, Hong Kong and US stocks.
Table universe() {
  // Each entry is one character of 3 bytes in UTF-8; bench_search relies on that when it cuts
  // names into prefixes.
  static const char* chars[] = {"中", "国", "平", "安", "银", "行", "贵", "州", "茅", "台", "华", "夏", "科", "技",
                                "电", "子", "医", "药", "长", "江", "能", "源", "汽", "车", "新", "材", "料", "股",
                                "份", "控", "集", "团", "海", "天", "金", "融", "信", "息", "通", "建"};
  // A fixed seed gives the same securities on every run, so timings can be compared between runs.
  std::mt19937 rng(7);
  // Filled by position; the order must match the column names given to the Table below.
  std::vector<std::string> cols[9];
  for (int i = 0; i < kSecurities; ++i) {
    std::string name, code, symbol, market = "cn", type = "stock", en;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) name += chars[rng() % std::size(chars)];
    char buf[16];
    if (i < 9000) {
      // Three code ranges in turn: i = 3 gives SH:600003, i = 4 SZ:000004 and i = 5 SZ:300005.
      // Adding i to each base keeps the symbols distinct.
      std::snprintf(buf, sizeof buf, "%06d", (i % 3 == 0 ? 600000 : i % 3 == 1 ? 0 : 300000) + i);
      code = buf;
      symbol = (i % 3 == 0 ? "SH:" : "SZ:") + code;
      if (i % 20 == 0) type = "etf";
    } else if (i < 9500) {
      // Codes 009000 to 009499. The SH: prefix keeps them apart from the SZ: codes that also start
      // with 00.
      std::snprintf(buf, sizeof buf, "%06d", i);
      code = buf;
      symbol = "SH:" + code;
      type = "index";
      // Appended before the pinyin columns are computed, so the suffix can be found by its
      // initials and full spelling too.
      name += "指数";
    } else if (i < 11000) {
      std::snprintf(buf, sizeof buf, "%05d", i - 9000);
      code = buf;
      symbol = "HK:" + code;
      market = "hk";
    } else {
      // Four random letters and a digit. Only these rows get an English name; for the others that
      // column holds an empty string.
      for (int k = 0; k < 4; ++k) code += static_cast<char>('A' + rng() % 26);
      code += std::to_string(i % 10);
      symbol = "US:" + code;
      market = "us";
      en = code + " Holdings Inc.";
    }
    cols[0].push_back(symbol);
    cols[1].push_back(code);
    cols[2].push_back(name);
    cols[3].push_back(name);
    cols[4].push_back(market);
    cols[5].push_back(type);
    cols[6].push_back(en);
    cols[7].push_back(qx::data::pinyin_abbr(name));
    cols[8].push_back(qx::data::pinyin_full(name));
  }
  Table t({Column::of_text("symbol", cols[0]), Column::of_text("code", cols[1]), Column::of_text("name", cols[2]),
           Column::of_text("name_norm", cols[3]), Column::of_text("market", cols[4]), Column::of_text("type", cols[5]),
           Column::of_text("en_name", cols[6]), Column::of_text("pinyin_abbr", cols[7]),
           Column::of_text("pinyin_full", cols[8])});
  // The exchange is the part of the symbol before the colon, so SH:600003 gives SH.
  Column ex("exchange", ColType::Text);
  for (const auto& s : cols[0]) ex.push_text(s.substr(0, s.find(':')));
  t.set(std::move(ex));
  return t;
}

void report_us(const char* name, const std::vector<double>& us, const char* target) {
  std::printf("%-52s n=%-6zu p50=%8.1f us  p99=%8.1f us  max=%8.1f us   (target: %s)\n", name, us.size(),
              pct(us, 0.5), pct(us, 0.99), *std::max_element(us.begin(), us.end()), target);
  std::fflush(stdout);
}

// Builds one list of queries and runs it in full without and then with the type filter, so the two
// reports differ only by the filter.
void bench_search(const qx::SearchIndex& ix, const Table& t) {
  // Keystroke prefixes of 1..8 characters of real keys.
  std::vector<std::string> queries;
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    const std::size_t r = rng() % t.rows();
    // The code column is listed twice, so two keys in five are codes. Position 3 must stay the
    // name column, because the branch below cuts i % 5 == 3 by whole characters.
    const char* cols[] = {"code", "pinyin_abbr", "pinyin_full", "name", "code"};
    std::string key(t.col(cols[i % 5]).text(r).value_or(""));
    if (i % 5 == 3) {  // names: whole characters (3 bytes each)
      for (std::size_t k = 3; k <= key.size() && k <= 8 * 3; k += 3) queries.push_back(key.substr(0, k));
    } else {
      // Each longer prefix is a query of its own, as if typed: the code 600003 adds six, from 6 to
      // 600003, and a long pinyin spelling stops at eight letters.
      for (std::size_t k = 1; k <= key.size() && k <= 8; ++k) queries.push_back(key.substr(0, k));
    }
  }
  const std::set<std::string> types = {"stock", "etf"};
  for (int filtered = 0; filtered < 2; ++filtered) {
    std::vector<double> us;
    us.reserve(queries.size() * 3);
    for (int round = 0; round < 3; ++round) {
      for (const auto& q : queries) {
        const auto t0 = Clock::now();
        // The result lives until the end of the loop body, so freeing it falls outside the
        // measured time.
        auto items = ix.search(q, 20, filtered ? &types : nullptr);
        us.push_back(us_since(t0));
        if (items.size() > 20) std::fprintf(stderr, "too many items\n");
      }
    }
    report_us(filtered ? "search 12,000, 1-8 chars, types stock,etf" : "search 12,000, 1-8 chars, no filter", us,
              "p50 < 300 us, p99 < 1 ms");
  }
}

// One symbol's answer in the source's shape, with no symbol column. The price climbs from 10 to
// 14.999, and the factors keep low < open < close < high on every bar. The indices into nums
// follow the order of the names in the loop.
Table stock_bars(int first_day) {
  Column date("date", ColType::Date);
  std::vector<Column> nums;
  for (const char* n : {"open", "high", "low", "close", "volume", "amount", "outstanding_share"})
    nums.emplace_back(n, ColType::F64);
  for (int d = 0; d < kBars; ++d) {
    date.push_int(first_day + d);
    const double p = 10 + d * 0.001;
    nums[0].push(p);
    nums[1].push(p * 1.02);
    nums[2].push(p * 0.98);
    nums[3].push(p * 1.01);
    nums[4].push(1e6 + d);
    nums[5].push(p * 1e6);
    nums[6].push(1e9);
  }
  Table t;
  t.set(std::move(date));
  for (auto& c : nums) t.set(std::move(c));
  return t;
}

// Fills bars_daily with rows_m million rows (symbols SZ:000000 on) unless the
// kept file holds them already.
void fill(qx::db::DuckDB& duck, int rows_m) {
  // 10 symbols' bars at the smallest size (bench/common/smoke.h).
  const std::int64_t want = qx::bench::sized(static_cast<std::int64_t>(rows_m) * 1'000'000, std::int64_t{10} * kBars);
  // A kept file with at least the wanted rows is used as it is, even a larger one. With fewer rows
  // the table is emptied and filled anew, so no partial fill is left in it.
  if (duck.scalar("SELECT count(*) FROM bars_daily").as_int() >= want) return;
  duck.execute("DELETE FROM bars_daily");
  const auto t0 = Clock::now();
  // Generated in the database: far faster than appending from the program.
  duck.execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct, source) "
      "SELECT printf('SZ:%06d', s), DATE '1997-05-20' + d::INTEGER, 10.0, 10.2, 9.8, 10.1, 1e6, 1e7, 0.5, 'bench' "
      "FROM range(0, " + std::to_string(want / kBars) + ") t1(s), range(0, " + std::to_string(kBars) + ") t2(d)");
  // Moves the logged rows into the database file now, so that this work does not fall into the
  // backfill timings.
  duck.execute("CHECKPOINT");
  std::printf("# filled %d M rows in %.1f s\n", rows_m, us_since(t0) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const qx::bench::StoreArgs args = qx::bench::store_args(argc, argv);
  const int rows_m = args.rows_m;
  const std::filesystem::path& keep = args.keep;
  const auto tmp = qx::bench::temp_dir("qx-sec-bench");
  const Table t = universe();
  {
    // This index has no database behind it and is loaded straight from the table, so the search
    // figures hold no storage cost.
    qx::SearchIndex ix;
    ix.load(&t);
    bench_search(ix, t);
  }
  {
    auto duck = std::make_shared<qx::db::DuckDB>(tmp / "sec.duckdb");
    qx::db::migrate_duck(*duck);
    qx::SecuritiesRepo repo(duck);
    repo.upsert(t, t.column_names());
    qx::SearchIndex ix(duck);
    std::vector<double> us;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      // Without an argument the rows come from the database, so the time covers the query as well
      // as building the index.
      ix.load();
      us.push_back(us_since(t0));
    }
    std::vector<double> ms;
    for (double v : us) ms.push_back(v / 1000);
    std::printf("%-52s n=%-6zu p50=%8.2f ms  max=%8.2f ms   (target: < 100 ms)\n", "load 12,000 rows from DuckDB",
                ms.size(), pct(ms, 0.5), *std::max_element(ms.begin(), ms.end()));
    duck->close();
  }
  {
    // Only tmp is deleted at the end, so a database in the kept directory survives for the next
    // run.
    const auto dir = keep.empty() ? tmp : keep;
    std::filesystem::create_directories(dir);
    auto rt = std::make_shared<qx::Runtime>();
    rt->duck = std::make_shared<qx::db::DuckDB>(dir / "bars.duckdb");
    qx::db::migrate_duck(*rt->duck);
    fill(*rt->duck, rows_m);
    qx::build_repositories(*rt);
    auto registry = std::make_shared<qx::Registry>();
    Table answer_bars = stock_bars(kFirstDay);
    Column ex("ex_date", ColType::Date);
    std::vector<double> f;
    // 40 factors, 120 days apart, from 1.0 to 2.95. The last falls on day 4,680 of the 5,000, so
    // all of them lie within the bars.
    for (int k = 0; k < 40; ++k) {
      ex.push_int(kFirstDay + k * 120);
      f.push_back(1 + k * 0.05);
    }
    Table answer_factors({std::move(ex), Column::of_f64("hfq_factor", f)});
    // Registers a one-source capability that returns a table from memory. The lambda holds only a
    // pointer, so the tables must outlive the router. Each fetch copies the table, and that copy
    // is part of the measured time.
    auto stub = [&](const std::string& cap, const Table* answer) {
      auto impl = std::make_shared<qx::Impl>();
      impl->id = "bench." + cap;
      impl->record_key = impl->id;
      impl->source = "bench";
      impl->delay = qx::Delay::eod;
      impl->fetch_raw = [answer](const qx::Json&, const qx::FetchContext&) -> qx::RawAnswer { return *answer; };
      // The stub's table already has its final columns, so it is passed through unchanged.
      impl->normalize = [](const qx::RawAnswer& raw, const qx::Json&) -> std::optional<Table> {
        return std::get<Table>(raw);
      };
      registry->register_capability(cap, {impl});
    };
    stub("cn.daily", &answer_bars);
    stub("cn.adj_factor", &answer_factors);
    qx::RouterOptions ro;
    ro.registry = registry;
    ro.limiter = std::make_shared<qx::data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    rt->router = std::make_shared<qx::SourceRouter>(std::move(ro));
    std::vector<double> ms;
    // Must give the number of symbols fill() wrote: 20 million rows make 4,000 symbols, and the
    // smallest size makes 10 in both places.
    const int symbols = qx::bench::sized(rows_m * 1'000'000 / kBars, 10);
    for (int i = 0; i < 40; ++i) {
      char sym[16];
      // Steps of 97 spread the picks over the table: with 4,000 symbols the 40 picks run from
      // SZ:000000 to SZ:003783 without repeating. The format matches the one in fill(), so each
      // backfill meets stored bars to replace.
      std::snprintf(sym, sizeof sym, "SZ:%06d", (i * 97) % symbols);
      const auto t0 = Clock::now();
      qx::backfill_one(*rt, sym, false);
      ms.push_back(us_since(t0) / 1000);
    }
    char label[96];
    std::snprintf(label, sizeof label, "backfill_one A-share store, %dM-row bars_daily", rows_m);
    std::printf("%-52s n=%-6zu p50=%8.2f ms  p95=%8.2f ms  max=%8.2f ms   (target: p95 < 40 ms)\n", label, ms.size(),
                pct(ms, 0.5), pct(ms, 0.95), *std::max_element(ms.begin(), ms.end()));
    // The runtime lets go of the router before the database closes and before the tables its stubs
    // point to go out of scope.
    rt->router.reset();
    rt->duck->close();
  }
  std::filesystem::remove_all(tmp);
  return 0;
}
