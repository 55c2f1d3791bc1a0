#include "data/store/bars_repo.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "core/db/duck.h"

namespace qx {
namespace {

const std::vector<std::string> kDailyDbCols(DAILY_DB_COLS.begin(), DAILY_DB_COLS.end());
const std::vector<std::string> kMetricCols(METRIC_COLS.begin(), METRIC_COLS.end());
const std::vector<std::string> kDailyNeeded = {"date", "open", "high", "low", "close", "volume"};

std::string quoted_list(const std::vector<std::string>& cols, std::string_view prefix = {}) {
  std::string s;
  for (const auto& c : cols) {
    if (!s.empty()) s += ", ";
    s += prefix;
    s += "\"" + c + "\"";
  }
  return s;
}

Table empty_table(std::initializer_list<std::pair<const char*, ColType>> cols) {
  std::vector<Column> out;
  for (const auto& [n, t] : cols) out.emplace_back(n, t);
  return Table(std::move(out));
}

Table empty_metrics() {
  std::vector<Column> out;
  for (auto c : METRIC_COLS) {
    const ColType t = c == "symbol" ? ColType::Text : c == "date" ? ColType::Date : ColType::F64;
    out.emplace_back(std::string(c), t);
  }
  return Table(std::move(out));
}

bool is_metric_value_column(std::string_view c) {
  return c != "symbol" && c != "date" && std::find(METRIC_COLS.begin(), METRIC_COLS.end(), c) != METRIC_COLS.end();
}

std::vector<std::string> unique_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out = symbols;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Runs a read with a list of symbols registered as `name` on the calling
// thread's cursor, unregistering it whatever happens.
Table read_with_list(db::DuckDB& duck, std::string_view name, const std::vector<std::string>& symbols,
                     const std::string& sql, const db::Params& params) {
  db::DuckCursor& c = duck.cursor();
  c.register_table(name, store::symbol_frame(unique_symbols(symbols)));
  struct Unregister {
    db::DuckCursor& c;
    std::string_view name;
    ~Unregister() { c.unregister_table(name); }
  } guard{c, name};
  return c.df(sql, params);
}

std::optional<std::int32_t> opt_date(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* d = v.get_if<db::DateDays>()) return d->days;
  return static_cast<std::int32_t>(v.as_int());
}

// Insert-or-replace of the frame's columns (handed to the statement as
// df_in) in one transaction.
std::int64_t write_frame(db::DuckDB& duck, std::string_view table, const Table& frame,
                         const std::vector<std::string>& cols) {
  const std::string list = quoted_list(cols);
  const std::string sql =
      "INSERT OR REPLACE INTO " + std::string(table) + " (" + list + ") SELECT " + list + " FROM df_in";
  duck.write([&](db::DuckCursor& c) { c.execute_with(sql, "df_in", frame, cols); });
  return static_cast<std::int64_t>(frame.rows());
}

// Makes the frame (one symbol's rows, its Date column `key` without a key
// twice) the symbol's whole content of `table`, in one transaction. The
// table's columns must all be in `cols` (symbol first), so no stored value
// survives either way.
//
// Deleting every stored row and inserting the frame takes each key out of the
// primary-key index and puts it back, the bulk of the cost on a large table
// (much of it at commit). While the symbol's stored rows lie together (as a
// per-symbol load leaves them) an upsert over them is far cheaper: a stored
// key only has its values updated in place, and DuckDB writes nothing for a
// value that did not change. Rows spread over the table (daily appends of all
// symbols leave them so) make in-place updates dearer than deleting and
// inserting, so there the rows are deleted and inserted. Either way the
// stored dates the frame lacks are deleted.
std::int64_t replace_symbol(db::DuckDB& duck, std::string_view table, std::string_view key, std::string_view symbol,
                            const Table& frame, const std::vector<std::string>& cols) {
  const std::string t(table);
  const std::string k = "\"" + std::string(key) + "\"";
  std::vector<std::int64_t> fresh;
  if (frame.rows() > 0 && frame.col(std::string(key)).type == ColType::Date) fresh = frame.col(std::string(key)).i64;
  std::sort(fresh.begin(), fresh.end());
  const std::string list = quoted_list(cols);
  const std::string head = " INTO " + t + " (" + list + ") SELECT " + list + " FROM df_in";
  duck.write([&](db::DuckCursor& c) {
    const Table stored = c.df("SELECT " + k + ", rowid FROM " + t + " WHERE symbol = ?", {symbol});
    const std::vector<std::int64_t>& dates = stored.columns()[0].i64;
    const std::vector<std::int64_t>& at = stored.columns()[1].i64;
    // Together: within a stretch of the table at most twice their number.
    const auto [lo, hi] = std::minmax_element(at.begin(), at.end());
    const bool together = at.empty() || *hi - *lo < 2 * static_cast<std::int64_t>(at.size());
    if (!together) {
      c.execute("DELETE FROM " + t + " WHERE symbol = ?", {symbol});
      if (frame.rows() > 0) c.execute_with("INSERT" + head, "df_in", frame, cols);
      return;
    }
    std::vector<db::Value> gone;
    for (const std::int64_t d : dates) {
      if (!std::binary_search(fresh.begin(), fresh.end(), d)) {
        gone.emplace_back(db::DateDays{static_cast<std::int32_t>(d)});
      }
    }
    if (!gone.empty()) {
      c.execute("DELETE FROM " + t + " WHERE symbol = ? AND " + k + " IN (SELECT unnest(?))",
                {symbol, db::Value(std::move(gone))});
    }
    if (frame.rows() > 0) c.execute_with("INSERT OR REPLACE" + head, "df_in", frame, cols);
  });
  return static_cast<std::int64_t>(frame.rows());
}

// Prepares daily bars for writing: amount and turnover_pct added when
// absent, rows without date or close dropped, a key twice keeps its last row.
Table prepare_daily(const Table& in, const std::vector<std::string>& key) {
  Table f = in.select(kDailyDbCols);
  store::add_missing(f, {"amount", "turnover_pct"}, ColType::F64);
  f = store::drop_missing(f, {"symbol", "date", "close"});
  return store::dedupe_last(f, key);
}

}  // namespace

BarsRepo::BarsRepo(std::shared_ptr<db::DuckDB> duck) : duck_(std::move(duck)) {}

Table BarsRepo::daily(std::string_view symbol, std::optional<std::int32_t> start,
                      std::optional<std::int32_t> end) const {
  std::string sql =
      "SELECT date, open, high, low, close, volume, amount, turnover_pct FROM bars_daily WHERE symbol = ?";
  db::Params p{symbol};
  if (start) {
    sql += " AND date >= ?";
    p.emplace_back(db::DateDays{*start});
  }
  if (end) {
    sql += " AND date <= ?";
    p.emplace_back(db::DateDays{*end});
  }
  sql += " ORDER BY date";
  return duck_->df(sql, p);
}

std::optional<std::int32_t> BarsRepo::last_date(std::string_view symbol) const {
  return opt_date(duck_->scalar("SELECT max(date) FROM bars_daily WHERE symbol = ?", {symbol}));
}

std::int64_t BarsRepo::count(std::string_view symbol) const {
  return duck_->scalar("SELECT count(*) FROM bars_daily WHERE symbol = ?", {symbol}).as_int();
}

std::int64_t BarsRepo::upsert_daily(std::string_view symbol, const Table& in, std::string_view source,
                                    bool replace_all) {
  if (in.rows() == 0) return 0;
  store::require_columns(in, kDailyNeeded, "upsert_daily");
  Table f = in;
  f.set(store::text_column("symbol", symbol, f.rows()));
  f.set(store::text_column("source", source, f.rows()));
  f = prepare_daily(f, {"date"});
  // A frame without a usable row keeps the stored history, replace_all or
  // not: wiping a symbol because a source answered nothing useful loses data.
  if (f.rows() == 0) return 0;
  const std::int64_t n = replace_all ? replace_symbol(*duck_, "bars_daily", "date", symbol, f, kDailyDbCols)
                                     : write_frame(*duck_, "bars_daily", f, kDailyDbCols);
  gen_.bump(symbol);
  return n;
}

std::int64_t BarsRepo::upsert_daily_many(const Table& in) {
  if (in.rows() == 0) return 0;
  std::vector<std::string> needed = kDailyNeeded;
  needed.insert(needed.begin(), "symbol");
  needed.push_back("source");
  store::require_columns(in, needed, "upsert_daily_many");
  Table f = prepare_daily(in, {"symbol", "date"});
  if (f.rows() == 0) return 0;
  const std::int64_t n = write_frame(*duck_, "bars_daily", f, kDailyDbCols);
  gen_.bump(store::distinct_texts(f.col("symbol")));
  return n;
}

Table BarsRepo::closes_asof(const std::vector<std::string>& symbols, std::int32_t date) const {
  if (symbols.empty()) return empty_table({{"symbol", ColType::Text}, {"date", ColType::Date}, {"close", ColType::F64}});
  static const std::string head =
      "SELECT b.symbol, max(b.date) AS date, arg_max(b.close, b.date) AS close FROM bars_daily b "
      "JOIN syms_in s ON b.symbol = s.symbol WHERE b.date <= ? ";
  static const std::string tail = " GROUP BY b.symbol ORDER BY b.symbol";
  // Nearly every symbol traded in the last weeks: aggregating only those
  // rows is far cheaper than every symbol's whole history. The symbols left
  // (suspended, not yet listed, unknown) are looked up over all dates.
  constexpr std::int32_t kRecentDays = 45;
  Table recent = read_with_list(*duck_, "syms_in", symbols, head + "AND b.date >= ?" + tail,
                                {db::DateDays{date}, db::DateDays{date - kRecentDays}});
  std::vector<std::string> rest = unique_symbols(symbols);
  {
    const Column& got = recent.col("symbol");
    std::vector<std::string> found;
    found.reserve(got.size());
    for (std::size_t r = 0; r < got.size(); ++r) found.emplace_back(*got.text(r));
    std::vector<std::string> left;
    std::set_difference(rest.begin(), rest.end(), found.begin(), found.end(), std::back_inserter(left));
    rest.swap(left);
  }
  if (rest.empty()) return recent;
  Table older = read_with_list(*duck_, "syms_in", rest, head + tail, {db::DateDays{date}});
  if (older.empty()) return recent;
  if (recent.empty()) return older;
  // Both parts are ordered by symbol; merge them so the answer is too.
  std::vector<std::size_t> order;
  Table both = recent;
  for (std::size_t c = 0; c < both.num_cols(); ++c) {
    Column& dst = both.columns()[c];
    const Column& src = older.col(dst.name);
    dst.f64.insert(dst.f64.end(), src.f64.begin(), src.f64.end());
    dst.i64.insert(dst.i64.end(), src.i64.begin(), src.i64.end());
    dst.str.insert(dst.str.end(), src.str.begin(), src.str.end());
    dst.valid.insert(dst.valid.end(), src.valid.begin(), src.valid.end());
  }
  const Column& sym = both.col("symbol");
  order.resize(both.rows());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sym.str[a] < sym.str[b]; });
  return both.take(order);
}

Table BarsRepo::last_bars(const std::vector<std::string>& symbols, std::int64_t n) const {
  if (symbols.empty() || n <= 0) {
    return empty_table({{"symbol", ColType::Text},
                        {"date", ColType::Date},
                        {"close", ColType::F64},
                        {"amount", ColType::F64},
                        {"turnover_pct", ColType::F64},
                        {"volume", ColType::F64}});
  }
  return read_with_list(*duck_, "syms_in2", symbols,
                        "SELECT symbol, date, close, amount, turnover_pct, volume FROM bars_daily "
                        "WHERE symbol IN (SELECT symbol FROM syms_in2) "
                        "QUALIFY row_number() OVER (PARTITION BY symbol ORDER BY date DESC) <= ? "
                        "ORDER BY symbol, date",
                        {n});
}

Table BarsRepo::window(const std::vector<std::string>& symbols, std::int32_t start, std::int32_t end) const {
  if (symbols.empty()) {
    return empty_table({{"symbol", ColType::Text},
                        {"date", ColType::Date},
                        {"close", ColType::F64},
                        {"amount", ColType::F64},
                        {"turnover_pct", ColType::F64}});
  }
  return read_with_list(*duck_, "syms_in3", symbols,
                        "SELECT symbol, date, close, amount, turnover_pct FROM bars_daily "
                        "WHERE symbol IN (SELECT symbol FROM syms_in3) AND date >= ? AND date <= ?",
                        {db::DateDays{start}, db::DateDays{end}});
}

std::optional<std::int32_t> BarsRepo::latest_date_all() const {
  return opt_date(duck_->scalar("SELECT max(date) FROM bars_daily"));
}

Table BarsRepo::factors(std::string_view symbol) const {
  return duck_->df("SELECT ex_date, hfq_factor FROM adj_factors WHERE symbol = ? ORDER BY ex_date", {symbol});
}

Table BarsRepo::factors_many(const std::vector<std::string>& symbols) const {
  if (symbols.empty()) {
    return empty_table({{"symbol", ColType::Text}, {"ex_date", ColType::Date}, {"hfq_factor", ColType::F64}});
  }
  return read_with_list(*duck_, "syms_in", symbols,
                        "SELECT f.symbol, f.ex_date, f.hfq_factor FROM adj_factors f JOIN syms_in s ON f.symbol = "
                        "s.symbol ORDER BY f.symbol, f.ex_date",
                        {});
}

std::int64_t BarsRepo::replace_factors(std::string_view symbol, const Table& in) {
  store::require_columns(in, {"ex_date", "hfq_factor"}, "replace_factors");
  Table f = in.select({"ex_date", "hfq_factor"});
  f = store::dedupe_last(store::drop_missing(f, {"ex_date", "hfq_factor"}), {"ex_date"});
  f.set(store::text_column("symbol", symbol, f.rows()));
  const std::vector<std::string> cols = {"symbol", "ex_date", "hfq_factor"};
  const std::int64_t n = replace_symbol(*duck_, "adj_factors", "ex_date", symbol, f, cols);
  gen_.bump(symbol);
  return n;
}

Table BarsRepo::minute(std::string_view symbol, std::int64_t period, std::optional<SysTime> start) const {
  std::string sql =
      "SELECT ts, open, high, low, close, volume, amount FROM bars_minute WHERE symbol = ? AND period = ?";
  db::Params p{symbol, period};
  if (start) {
    sql += " AND ts >= ?";
    p.emplace_back(db::InstantUs{to_micros(*start)});
  }
  sql += " ORDER BY ts";
  return duck_->df(sql, p);
}

std::int64_t BarsRepo::upsert_minute(std::string_view symbol, std::int64_t period, const Table& in) {
  if (in.rows() == 0) return 0;
  store::require_columns(in, {"ts", "open", "high", "low", "close", "volume"}, "upsert_minute");
  Table f = in.select({"ts", "open", "high", "low", "close", "volume", "amount"});
  store::add_missing(f, {"amount"}, ColType::F64);
  const Column& ts = f.col("ts");
  if (ts.type == ColType::Text) {
    // Times with an offset are converted to UTC; without one they are UTC.
    Column utc("ts", ColType::Instant);
    utc.reserve(ts.size());
    for (std::size_t r = 0; r < ts.size(); ++r) {
      auto text = ts.text(r);
      auto t = text ? parse_iso_time(*text) : std::nullopt;
      if (text && !t) throw std::invalid_argument("upsert_minute: not a time in column ts: " + std::string(*text));
      if (t) utc.push_int(to_micros(*t)); else utc.push_null();
    }
    f.set(std::move(utc));
  } else if (ts.type != ColType::Instant) {
    throw std::invalid_argument("upsert_minute: column ts must hold instants");
  }
  f = store::dedupe_last(store::drop_missing(f, {"ts"}), {"ts"});
  f.set(store::text_column("symbol", symbol, f.rows()));
  f.set(store::int_column("period", ColType::I64, period, f.rows()));
  return write_frame(*duck_, "bars_minute", f,
                     {"symbol", "period", "ts", "open", "high", "low", "close", "volume", "amount"});
}

std::int64_t BarsRepo::upsert_metrics(const Table& in) {
  if (in.rows() == 0) return 0;
  store::require_columns(in, {"symbol", "date"}, "upsert_metrics");
  Table f = in.select(kMetricCols);
  store::add_missing(f, kMetricCols, ColType::F64);
  f = store::dedupe_last(store::drop_missing(f, {"symbol", "date"}), {"symbol", "date"});
  if (f.rows() == 0) return 0;
  return write_frame(*duck_, "daily_metrics", f, kMetricCols);
}

std::int64_t BarsRepo::merge_metrics(const Table& in, const std::vector<std::string>& columns) {
  std::vector<std::string> cols = {"symbol", "date"};
  for (const auto& c : columns) {
    if (!is_metric_value_column(c)) throw std::invalid_argument("merge_metrics: not a metric column: " + c);
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  }
  if (in.rows() == 0) return 0;
  store::require_columns(in, cols, "merge_metrics");
  Table f = store::dedupe_last(store::drop_missing(in.select(cols), {"symbol", "date"}), {"symbol", "date"});
  if (f.rows() == 0) return 0;
  std::string updates;
  for (std::size_t i = 2; i < cols.size(); ++i) {
    if (!updates.empty()) updates += ", ";
    updates += "\"" + cols[i] + "\" = EXCLUDED.\"" + cols[i] + "\"";
  }
  const std::string list = quoted_list(cols);
  const std::string sql = "INSERT INTO daily_metrics (" + list + ") SELECT " + list +
                          " FROM m_in ON CONFLICT (symbol, date) " +
                          (updates.empty() ? std::string("DO NOTHING") : "DO UPDATE SET " + updates);
  duck_->write([&](db::DuckCursor& c) { c.execute_with(sql, "m_in", f, cols); });
  return static_cast<std::int64_t>(f.rows());
}

Table BarsRepo::latest_metrics(const std::optional<std::vector<std::string>>& symbols) const {
  const std::string list = quoted_list(kMetricCols);
  const std::string tail = " QUALIFY row_number() OVER (PARTITION BY symbol ORDER BY date DESC) = 1 ORDER BY symbol";
  if (!symbols) return duck_->df("SELECT " + list + " FROM daily_metrics" + tail);
  if (symbols->empty()) return empty_metrics();
  return duck_->df("SELECT " + list + " FROM daily_metrics WHERE symbol = ANY(?)" + tail,
                   {db::Value(unique_symbols(*symbols))});
}

Table BarsRepo::latest_metric_value(const std::vector<std::string>& symbols, std::string_view column) const {
  if (!is_metric_value_column(column)) {
    throw std::invalid_argument("latest_metric_value: not a metric column: " + std::string(column));
  }
  const std::string col(column);
  if (symbols.empty()) return Table({Column("symbol", ColType::Text), Column(col, ColType::F64)});
  // The list joined as a table: a list parameter is searched row by row,
  // which over thousands of symbols costs more than the read itself.
  return read_with_list(*duck_, "syms_in", symbols,
                        "SELECT m.symbol, arg_max(m.\"" + col + "\", m.date) AS \"" + col +
                            "\" FROM daily_metrics m JOIN syms_in s ON m.symbol = s.symbol WHERE m.\"" + col +
                            "\" IS NOT NULL GROUP BY m.symbol ORDER BY m.symbol",
                        {});
}

Table BarsRepo::metrics_history(std::string_view symbol, std::optional<std::int32_t> start) const {
  std::string sql = "SELECT " + quoted_list(kMetricCols) + " FROM daily_metrics WHERE symbol = ?";
  db::Params p{symbol};
  if (start) {
    sql += " AND date >= ?";
    p.emplace_back(db::DateDays{*start});
  }
  sql += " ORDER BY date";
  return duck_->df(sql, p);
}

}  // namespace qx
