#include "services/backtest/load.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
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

// Puts one symbol's rows in date order when they were not stored so.
void sort_by_date(SymbolData& s) {
  if (std::is_sorted(s.date.begin(), s.date.end())) return;
  std::vector<std::size_t> idx(s.date.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return s.date[a] < s.date[b]; });
  auto permute = [&](auto& v) {
    auto copy = v;
    for (std::size_t i = 0; i < idx.size(); ++i) v[i] = copy[idx[i]];
  };
  permute(s.date);
  for (auto* c : {&s.open, &s.high, &s.low, &s.close, &s.volume, &s.amount, &s.turnover_pct}) permute(*c);
}

// Every universe symbol's raw bars in [warm, last] into all[k], straight out
// of the result's chunks. The rows come in storage order: sorting them in
// the database cost more than the rest of the load, and a symbol's rows are
// usually stored together and in date order already, so each chunk is cut
// into runs of one symbol, appended whole, and a symbol is sorted by date
// only where its rows were not in order.
void read_bars(db::DuckDB& duck, const std::vector<std::string>& universe, db::DateDays warm, db::DateDays last,
               std::vector<SymbolData>& all) {
  const std::size_t n = universe.size();
  duck.scan(std::string(kUniverse) +
                "SELECT u.k, b.date, b.open, b.high, b.low, b.close, b.volume, b.amount, b.turnover_pct "
                "FROM bars_daily b JOIN u ON b.symbol = u.symbol WHERE b.date BETWEEN ? AND ?",
            {universe, warm, last}, [&](const db::DuckChunk& c) {
              const auto k = c.bigints(0);
              const auto date = c.dates(1);
              for (std::size_t i = 0; i < c.rows();) {
                std::size_t j = i + 1;
                while (j < c.rows() && k[j] == k[i]) ++j;
                SymbolData& s = all[position(k[i], n)];
                s.date.insert(s.date.end(), date.begin() + static_cast<std::ptrdiff_t>(i),
                              date.begin() + static_cast<std::ptrdiff_t>(j));
                std::size_t col = 2;
                for (auto* v : {&s.open, &s.high, &s.low, &s.close, &s.volume, &s.amount, &s.turnover_pct})
                  c.append_doubles(col++, i, j, *v);
                i = j;
              }
            });
  for (auto& s : all) sort_by_date(s);
}

}  // namespace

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
  duck.scan(std::string(kUniverse) +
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

  std::vector<SymbolData> all(n);
  for (std::size_t k = 0; k < n; ++k) {
    SymbolData& s = all[k];
    const auto rows = static_cast<std::size_t>(within[k]);
    s.date.reserve(rows);
    for (auto* c : {&s.open, &s.high, &s.low, &s.close, &s.volume, &s.amount, &s.turnover_pct}) c->reserve(rows);
  }
  read_bars(duck, universe, warm, last, all);

  Table factors = cn ? duck.df(std::string(kUniverse) +
                                   "SELECT u.k, f.ex_date, f.hfq_factor FROM adj_factors f JOIN u ON f.symbol = u.symbol "
                                   "ORDER BY u.k, f.ex_date",
                               {universe})
                     : Table();
  std::vector<std::vector<std::size_t>> factor_rows(n);
  for (std::size_t i = 0; i < factors.rows(); ++i)
    factor_rows[position(*factors.col("k").integer(i), n)].push_back(i);
  std::vector<std::map<std::int32_t, double>> mv_of(need_mv ? n : 0);
  if (need_mv) {
    Table mv = duck.df(std::string(kUniverse) +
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
    SymbolData& s = all[k];
    if (s.date.empty() || s.date.back() < data.days.front()) continue;
    s.symbol = universe[k];
    s.f = factor_rows[k].empty() ? std::vector<double>(s.date.size(), 1.0)
                                 : factor_series(s.date, factors.take(factor_rows[k]).select({"ex_date", "hfq_factor"}));
    s.list_base = before[k];
    if (auto it = secs.find(s.symbol); it != secs.end()) {
      s.board = it->second.board;
      s.is_st = it->second.st;
    }
    if (need_mv) {
      std::vector<double> values(s.date.size(), std::numeric_limits<double>::quiet_NaN());
      for (std::size_t i = 0; i < s.date.size(); ++i) {
        if (auto v = mv_of[k].find(s.date[i]); v != mv_of[k].end()) values[i] = v->second;
      }
      s.total_mv = std::move(values);
    }
    data.symbols.push_back(std::move(s));
  }
  if (cn) data.warnings.emplace_back(SURVIVOR_NOTE);
  return data;
}

}  // namespace qx::backtest
