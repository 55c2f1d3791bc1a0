#include "data/store/securities_repo.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/db/duck.h"

namespace qx {
namespace {

std::string sec_select_list() {
  std::string s;
  for (auto c : SEC_COLUMNS) {
    if (!s.empty()) s += ", ";
    s += "\"";
    s += c;
    s += "\"";
  }
  return s;
}

bool is_sec_column(std::string_view name) {
  return std::find(SEC_COLUMNS.begin(), SEC_COLUMNS.end(), name) != SEC_COLUMNS.end();
}

std::optional<std::string> opt_text(const Table& t, std::string_view col) {
  auto v = t.col(col).text(0);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}
std::optional<std::int64_t> opt_int(const Table& t, std::string_view col) { return t.col(col).integer(0); }
std::optional<bool> opt_bool(const Table& t, std::string_view col) {
  auto v = t.col(col).integer(0);
  return v ? std::optional<bool>(*v != 0) : std::nullopt;
}
std::optional<std::int32_t> opt_date(const Table& t, std::string_view col) {
  auto v = t.col(col).integer(0);
  return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
}
std::optional<double> opt_num(const Table& t, std::string_view col) {
  const double v = t.col(col).number(0);
  return std::isnan(v) ? std::nullopt : std::optional<double>(v);
}

db::Value date_value(const std::optional<std::int32_t>& d) {
  return d ? db::Value(db::DateDays{*d}) : db::Value();
}
db::Value number_value(const std::optional<double>& v) {
  return v && !std::isnan(*v) ? db::Value(*v) : db::Value();
}

}  // namespace

SecuritiesRepo::SecuritiesRepo(std::shared_ptr<db::DuckDB> duck, std::shared_ptr<const Clock> clock)
    : duck_(std::move(duck)), clock_(std::move(clock)) {}

SysTime SecuritiesRepo::now() const { return clock_ ? clock_->now() : std::chrono::system_clock::now(); }

Table SecuritiesRepo::frame(SqlConst condition, const db::Params& params) const {
  static const std::string list = sec_select_list();
  return duck_->df("SELECT " + list + " FROM securities WHERE " + std::string(condition.text) + " ORDER BY symbol",
                   params);
}

Table SecuritiesRepo::get_frame(std::string_view symbol) const { return frame("symbol = ?", {symbol}); }

std::optional<SecurityRow> SecuritiesRepo::get(std::string_view symbol) const {
  const Table t = get_frame(symbol);
  if (t.empty()) return std::nullopt;
  SecurityRow r;
  r.symbol = std::string(*t.col("symbol").text(0));
  r.market = opt_text(t, "market");
  r.code = opt_text(t, "code");
  r.exchange = opt_text(t, "exchange");
  r.type = opt_text(t, "type");
  r.name = opt_text(t, "name");
  r.name_norm = opt_text(t, "name_norm");
  r.en_name = opt_text(t, "en_name");
  r.pinyin_abbr = opt_text(t, "pinyin_abbr");
  r.pinyin_full = opt_text(t, "pinyin_full");
  r.board = opt_text(t, "board");
  r.is_st = opt_bool(t, "is_st");
  r.list_date = opt_date(t, "list_date");
  r.delisted = opt_bool(t, "delisted");
  r.currency = opt_text(t, "currency");
  r.lot_size = opt_int(t, "lot_size");
  r.total_shares = opt_num(t, "total_shares");
  r.float_shares = opt_num(t, "float_shares");
  r.shares_as_of = opt_date(t, "shares_as_of");
  r.sw_l1_code = opt_text(t, "sw_l1_code");
  r.sw_l1_name = opt_text(t, "sw_l1_name");
  r.em_industry = opt_text(t, "em_industry");
  r.gics_sector = opt_text(t, "gics_sector");
  r.bar_adjust = opt_text(t, "bar_adjust");
  r.adj_version = opt_int(t, "adj_version").value_or(0);
  if (auto us = opt_int(t, "updated_at")) r.updated_at = from_micros(*us);
  return r;
}

bool SecuritiesRepo::exists(std::string_view symbol) const {
  return duck_->one("SELECT 1 FROM securities WHERE symbol = ?", {symbol}).has_value();
}

std::int64_t SecuritiesRepo::upsert(const Table& in, const std::vector<std::string>& columns) {
  // Checked before anything is written, the empty frame included, so a
  // caller's wrong column list shows up at once.
  std::vector<std::string> cols;
  for (const auto& c : columns) {
    if (!is_sec_column(c)) throw std::invalid_argument("securities upsert: unknown column " + c);
    if (c == "updated_at") continue;
    if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
  }
  if (std::find(cols.begin(), cols.end(), "symbol") == cols.end()) {
    throw std::invalid_argument("securities upsert: the columns must include symbol");
  }
  if (in.rows() == 0) return 0;
  store::require_columns(in, cols, "securities upsert");
  Table frame = store::dedupe_last(in.select(cols), {"symbol"});
  frame = store::drop_missing(frame, {"symbol"});
  if (frame.rows() == 0) return 0;
  frame.set(store::int_column("updated_at", ColType::Instant, to_micros(now()), frame.rows()));
  cols.push_back("updated_at");

  std::string list, updates;
  for (const auto& c : cols) {
    if (!list.empty()) list += ", ";
    list += "\"" + c + "\"";
    if (c == "symbol") continue;
    if (!updates.empty()) updates += ", ";
    updates += "\"" + c + "\" = EXCLUDED.\"" + c + "\"";
  }
  const std::string sql = "INSERT INTO securities (" + list + ") SELECT " + list + " FROM sec_in ON CONFLICT (symbol) " +
                          (updates.empty() ? std::string("DO NOTHING") : "DO UPDATE SET " + updates);
  duck_->write([&](db::DuckCursor& c) {
    c.register_table("sec_in", frame, cols);
    try {
      c.execute(sql);
    } catch (...) {
      c.unregister_table("sec_in");
      throw;
    }
    c.unregister_table("sec_in");
  });
  gen_.bump();
  return static_cast<std::int64_t>(in.rows());
}

std::vector<std::string> SecuritiesRepo::symbols(std::string_view market, const std::vector<std::string>& types,
                                                 bool include_delisted) const {
  std::vector<std::string> out;
  if (types.empty()) return out;
  const char* sql = include_delisted
                        ? "SELECT symbol FROM securities WHERE market = ? AND type = ANY(?) ORDER BY symbol"
                        : "SELECT symbol FROM securities WHERE market = ? AND type = ANY(?) AND delisted = FALSE "
                          "ORDER BY symbol";
  for (const auto& row : duck_->rows(sql, {market, db::Value(types)})) out.push_back(row[0].as_text());
  return out;
}

Table SecuritiesRepo::shares(const std::vector<std::string>& symbols) const {
  if (symbols.empty()) {
    return Table({Column("symbol", ColType::Text), Column("total_shares", ColType::F64),
                  Column("float_shares", ColType::F64)});
  }
  return duck_->df(
      "SELECT symbol, total_shares, float_shares FROM securities WHERE market = 'cn' AND symbol = ANY(?) "
      "ORDER BY symbol",
      {db::Value(symbols)});
}

std::map<std::string, std::string> SecuritiesRepo::names(const std::vector<std::string>& symbols) const {
  std::map<std::string, std::string> out;
  if (symbols.empty()) return out;
  for (const auto& row : duck_->rows("SELECT symbol, name FROM securities WHERE symbol = ANY(?) AND name IS NOT NULL",
                                     {db::Value(symbols)})) {
    out.emplace(row[0].as_text(), row[1].as_text());
  }
  return out;
}

void SecuritiesRepo::bump_adj_version(std::string_view symbol) {
  duck_->execute("UPDATE securities SET adj_version = adj_version + 1 WHERE symbol = ?", {symbol});
  gen_.bump();
}

void SecuritiesRepo::update_shares(std::string_view symbol, std::optional<double> total,
                                   std::optional<double> float_shares, std::optional<std::int32_t> as_of) {
  duck_->execute(
      "UPDATE securities SET total_shares = coalesce(?, total_shares), float_shares = coalesce(?, float_shares), "
      "shares_as_of = ? WHERE symbol = ?",
      {number_value(total), number_value(float_shares), date_value(as_of), symbol});
  gen_.bump();
}

void SecuritiesRepo::update_float_shares_if_missing(std::string_view symbol, std::optional<double> float_shares,
                                                    std::optional<std::int32_t> as_of) {
  if (!float_shares || !std::isfinite(*float_shares)) return;
  duck_->execute(
      "UPDATE securities SET float_shares = ?, shares_as_of = coalesce(shares_as_of, ?) "
      "WHERE symbol = ? AND float_shares IS NULL",
      {*float_shares, date_value(as_of), symbol});
  gen_.bump();
}

}  // namespace qx
