#include "services/backtest/load.h"

#include <sys/mman.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <new>
#include <type_traits>
#include <set>

#include "core/base/errors.h"
#include "core/db/duck.h"
#include "data/store/adjust.h"
#include "data/store/calendar.h"
#include "data/symbols.h"

namespace qx::backtest {

namespace {

QxError refuse(std::string message, std::string_view field) {
  return bad_request(std::move(message), Json{{"field", field}});
}

// The universe as rows (symbol, k) inside a query, k its position in the
// universe (0-based): joined to stored rows it names each row's symbol by an
// integer, so no row's symbol text is read or copied.
constexpr const char* kUniverse =
    "WITH u AS (SELECT unnest(l) AS symbol, unnest(range(len(l))) AS k FROM (SELECT ?::VARCHAR[] AS l)) ";

std::size_t position(std::int64_t k, std::size_t n) {
  if (k < 0 || static_cast<std::size_t>(k) >= n) throw internal_error();
  return static_cast<std::size_t>(k);
}

// One symbol's arrays in the block while they are filled: its dates, then
// open, high, low, close, volume, amount, turnover and factor, `cap` each.
struct Slot {
  std::int32_t* date = nullptr;
  double* col[8] = {};
  std::size_t cap = 0, filled = 0;
};
constexpr std::size_t kFactorCol = 7;

std::size_t slot_bytes(std::size_t rows) { return (rows * 4 + 7) / 8 * 8 + rows * 8 * 8; }

// Puts one symbol's rows in date order when they were not stored so.
void sort_by_date(Slot& s) {
  if (std::is_sorted(s.date, s.date + s.filled)) return;
  std::vector<std::size_t> idx(s.filled);
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return s.date[a] < s.date[b]; });
  auto permute = [&](auto* v) {
    const std::vector<std::remove_pointer_t<decltype(v)>> copy(v, v + s.filled);
    for (std::size_t i = 0; i < idx.size(); ++i) v[i] = copy[idx[i]];
  };
  permute(s.date);
  for (std::size_t c = 0; c < kFactorCol; ++c) permute(s.col[c]);
}

// Every universe symbol's raw bars in [warm, last] into its slot, straight
// out of the result's chunks. The rows come in storage order: sorting them
// in the database cost more than the rest of the load, and a symbol's rows
// are usually stored together and in date order already, so each chunk is
// cut into runs of one symbol, copied whole, and a symbol is sorted by date
// only where its rows were not in order.
void read_bars(db::DuckCursor& cur, const std::vector<std::string>& universe, db::DateDays warm, db::DateDays last,
               std::vector<Slot>& slots) {
  const std::size_t n = universe.size();
  std::vector<double> run;
  cur.scan(std::string(kUniverse) +
               "SELECT u.k, b.date, b.open, b.high, b.low, b.close, b.volume, b.amount, b.turnover_pct "
               "FROM bars_daily b JOIN u ON b.symbol = u.symbol WHERE b.date BETWEEN ? AND ?",
           {universe, warm, last}, [&](const db::DuckChunk& c) {
             const auto k = c.bigints(0);
             const auto date = c.dates(1);
             for (std::size_t i = 0; i < c.rows();) {
               std::size_t j = i + 1;
               while (j < c.rows() && k[j] == k[i]) ++j;
               Slot& s = slots[position(k[i], n)];
               // The count came from the same snapshot; more rows would be a fault of ours.
               if (s.filled + (j - i) > s.cap) throw internal_error();
               std::copy(date.begin() + static_cast<std::ptrdiff_t>(i), date.begin() + static_cast<std::ptrdiff_t>(j),
                         s.date + s.filled);
               for (std::size_t col = 0; col < kFactorCol; ++col) {
                 run.clear();
                 c.append_doubles(col + 2, i, j, run);
                 std::copy(run.begin(), run.end(), s.col[col] + s.filled);
               }
               s.filled += j - i;
               i = j;
             }
           });
  for (auto& s : slots) sort_by_date(s);
}

}  // namespace

BarBlock::BarBlock(std::size_t bytes) : bytes_(bytes) {
  if (bytes_ == 0) return;
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without transparent huge pages the block is plain memory.
  ::madvise(p, bytes_, MADV_HUGEPAGE);
  data_ = static_cast<char*>(p);
}

BarBlock::~BarBlock() {
  if (data_) ::munmap(data_, bytes_);
}

bool in_market(std::string_view symbol, std::string_view market) {
  if (market == "us") return symbol.starts_with("US:");
  return symbol.starts_with("SH:") || symbol.starts_with("SZ:") || symbol.starts_with("BJ:");
}

std::vector<std::string> universe(db::DuckDB& duck, const schemas::BacktestSettings& settings,
                                  const UniverseSources& sources) {
  const auto& u = settings.universe;
  const std::string& market = settings.market;
  std::vector<std::string> out;
  if (u.kind == "list") {
    for (const auto& s : u.symbols.value_or(std::vector<std::string>{})) {
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    std::set<std::string, std::less<>> known;
    for (const auto& row : duck.rows("SELECT symbol FROM securities WHERE symbol = ANY(?)", {out}))
      known.insert(row[0].as_text());
    // A malformed code is named as such, not counted among the unknown ones.
    for (const auto& s : out)
      if (!data::is_well_formed_symbol(s)) throw refuse(data::bad_symbol_message(s), "universe.symbols");
    std::vector<std::string> bad;
    for (const auto& s : out) {
      if (!known.contains(s) || !in_market(s, market)) bad.push_back(s);
    }
    if (!bad.empty()) {
      std::string names;
      for (std::size_t i = 0; i < bad.size() && i < 5; ++i) names += (i ? "、" : "") + bad[i];
      throw refuse("股票池里有不存在或不属于该市场的代码：" + names, "universe.symbols");
    }
    return out;
  }
  if (u.kind == "all") {
    for (const auto& row : duck.rows("SELECT symbol FROM securities WHERE type = 'stock' AND "
                                     "NOT coalesce(delisted, false) ORDER BY symbol"))
      if (in_market(row[0].as_text(), market)) out.push_back(row[0].as_text());
    return out;
  }
  if (u.kind == "watchlist") {
    for (auto& s : sources.watchlist(u.group_id))
      if (in_market(s, market)) out.push_back(std::move(s));
  } else if (market == "us") {
    out = sources.sp500();
  } else {
    out = sources.index_members(u.index.value_or(""));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<double> limit_pct_of(const std::string& market, const SymbolData& s) {
  if (market != "cn") return std::nullopt;
  return data::limit_pct(s.board ? std::optional<std::string_view>(*s.board) : std::nullopt, s.is_st, "stock");
}

BenchDays bench_days(db::DuckDB& duck, const Resolved& r) {
  Table bench = duck.df("SELECT date, close FROM bars_daily WHERE symbol = ? AND date BETWEEN ? AND ? ORDER BY date",
                        {r.benchmark, db::DateDays{r.start}, db::DateDays{r.end}});
  BenchDays out;
  for (std::size_t i = 0; i < bench.rows(); ++i) {
    out.days.push_back(static_cast<std::int32_t>(*bench.col("date").integer(i)));
    out.close.push_back(bench.col("close").number(i));
  }
  return out;
}

BacktestData load(db::DuckDB& duck, const Resolved& r, const std::vector<std::string>& universe, bool need_mv,
                  int min_days) {
  BacktestData data;
  data.market = r.s.market;
  const bool cn = data.market == "cn";
  BenchDays bench = bench_days(duck, r);
  if (bench.days.empty()) throw refuse("基准 " + r.benchmark + " 在区间内没有日线数据", "benchmark");
  data.days = std::move(bench.days);
  data.bench_close = std::move(bench.close);
  if (static_cast<int>(data.days.size()) < min_days) {
    throw refuse("回测区间至少需要 " + std::to_string(min_days) + " 个交易日（现在 " +
                     std::to_string(data.days.size()) + " 个）",
                 "start");
  }
  data.warm_start = prev_trading_day(data.market, data.days.front(), WARMUP);
  if (universe.empty()) throw refuse("股票池为空", "universe");

  const std::size_t n = universe.size();
  const db::DateDays warm{data.warm_start}, last{r.end};
  // Every symbol's rows before the warm-up start (its listing age) and in
  // the loaded range (to size its arrays once).
  std::vector<std::int64_t> before(n, 0), within(n, 0);
  // The counts and the rows are read in one transaction, so they agree even
  // while new bars are being stored.
  db::DuckCursor& cur = duck.cursor();
  cur.begin();
  struct Ending {
    db::DuckCursor& cur;
    ~Ending() { cur.rollback(); }
  } ending{cur};
  cur.scan(std::string(kUniverse) +
                "SELECT u.k, count(*) FILTER (WHERE b.date < ?), count(*) FILTER (WHERE b.date BETWEEN ? AND ?) "
                "FROM bars_daily b JOIN u ON b.symbol = u.symbol GROUP BY u.k",
            {universe, warm, warm, last}, [&](const db::DuckChunk& c) {
              const auto k = c.bigints(0), b = c.bigints(1), w = c.bigints(2);
              for (std::size_t i = 0; i < c.rows(); ++i) {
                const std::size_t at = position(k[i], n);
                before[at] = b[i];
                within[at] = w[i];
              }
            });
  struct Sec {
    std::optional<std::string> board;
    bool st = false;
  };
  std::map<std::string, Sec, std::less<>> secs;
  for (const auto& row : duck.rows("SELECT symbol, name, board, is_st FROM securities WHERE symbol = ANY(?) "
                                   "ORDER BY symbol",
                                   {universe})) {
    const std::string& sym = row[0].as_text();
    if (!row[1].is_null()) data.names.emplace_back(sym, row[1].as_text());
    secs[sym] = {row[2].opt_text(), !row[3].is_null() && row[3].as_bool()};
  }

  std::vector<Slot> slots(n);
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < n; ++k) bytes += slot_bytes(static_cast<std::size_t>(within[k]));
  auto block = std::make_shared<BarBlock>(bytes);
  char* at = block->data();
  for (std::size_t k = 0; k < n; ++k) {
    Slot& s = slots[k];
    s.cap = static_cast<std::size_t>(within[k]);
    s.date = reinterpret_cast<std::int32_t*>(at);
    auto* cols = reinterpret_cast<double*>(at + (s.cap * 4 + 7) / 8 * 8);
    for (std::size_t c = 0; c < 8; ++c) s.col[c] = cols + c * s.cap;
    at += slot_bytes(s.cap);
  }
  read_bars(cur, universe, warm, last, slots);

  Table factors = cn ? cur.df(std::string(kUniverse) +
                                   "SELECT u.k, f.ex_date, f.hfq_factor FROM adj_factors f JOIN u ON f.symbol = u.symbol "
                                   "ORDER BY u.k, f.ex_date",
                               {universe})
                     : Table();
  std::vector<std::vector<std::size_t>> factor_rows(n);
  for (std::size_t i = 0; i < factors.rows(); ++i)
    factor_rows[position(*factors.col("k").integer(i), n)].push_back(i);
  std::vector<std::map<std::int32_t, double>> mv_of(need_mv ? n : 0);
  if (need_mv) {
    Table mv = cur.df(std::string(kUniverse) +
                           "SELECT u.k, m.date, m.total_mv FROM daily_metrics m JOIN u ON m.symbol = u.symbol "
                           "WHERE m.date BETWEEN ? AND ?",
                       {universe, warm, last});
    for (std::size_t i = 0; i < mv.rows(); ++i)
      mv_of[position(*mv.col("k").integer(i), n)][static_cast<std::int32_t>(*mv.col("date").integer(i))] =
          mv.col("total_mv").number(i);
  }

  // The symbols ascend within each batch of the universe, as the engine has
  // always received them (a listed universe keeps its order batch by batch).
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  for (std::size_t b = 0; b < n; b += LOAD_BATCH) {
    const auto from = order.begin() + static_cast<std::ptrdiff_t>(b);
    const auto to = order.begin() + static_cast<std::ptrdiff_t>(std::min(b + LOAD_BATCH, n));
    std::sort(from, to, [&](std::size_t x, std::size_t y) { return universe[x] < universe[y]; });
  }
  data.symbols.reserve(n);
  for (std::size_t k : order) {
    Slot& slot = slots[k];
    const std::size_t rows = slot.filled;
    if (rows == 0 || slot.date[rows - 1] < data.days.front()) continue;
    SymbolData s;
    s.symbol = universe[k];
    s.date = {slot.date, rows};
    std::span<const double>* views[kFactorCol] = {&s.open, &s.high, &s.low, &s.close, &s.volume, &s.amount,
                                                  &s.turnover_pct};
    for (std::size_t c = 0; c < kFactorCol; ++c) *views[c] = {slot.col[c], rows};
    double* f = slot.col[kFactorCol];
    if (factor_rows[k].empty()) {
      std::fill(f, f + rows, 1.0);
    } else {
      const std::vector<std::int32_t> dates(slot.date, slot.date + rows);
      const std::vector<double> series = factor_series(dates, factors.take(factor_rows[k]).select({"ex_date", "hfq_factor"}));
      std::copy(series.begin(), series.end(), f);
    }
    s.f = {f, rows};
    s.list_base = before[k];
    if (auto it = secs.find(s.symbol); it != secs.end()) {
      s.board = it->second.board;
      s.is_st = it->second.st;
    }
    if (need_mv) {
      std::vector<double> values(rows, std::numeric_limits<double>::quiet_NaN());
      for (std::size_t i = 0; i < rows; ++i) {
        if (auto v = mv_of[k].find(slot.date[i]); v != mv_of[k].end()) values[i] = v->second;
      }
      s.total_mv = std::move(values);
    }
    data.symbols.push_back(std::move(s));
  }
  data.bars = std::move(block);
  if (cn) data.warnings.emplace_back(SURVIVOR_NOTE);
  return data;
}

}  // namespace qx::backtest
