// Shared helpers of the Eastmoney provider and the normalisers of its lists
// (code table, ST list, spot list, index spot list).
#include "data/providers/em.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/router/capability.h"
#include "data/providers/spot_fill.h"
#include "data/router/provider_context.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::em {

const ColumnMap COLMAP_SPOT = {
    {"代码", "symbol"},        {"名称", "name"},          {"最新价", "price"},        {"涨跌额", "change"},
    {"涨跌幅", "change_pct"},  {"今开", "open"},          {"最高", "high"},           {"最低", "low"},
    {"昨收", "prev_close"},    {"成交量", "volume"},      {"成交额", "amount"},       {"换手率", "turnover_pct"},
    {"量比", "volume_ratio"},  {"市盈率-动态", "pe_dynamic"}, {"市净率", "pb"},       {"总市值", "total_mv"},
    {"流通市值", "float_mv"},  {"振幅", "amplitude_pct"}, {"60日涨跌幅", "chg_60d_pct"}, {"年初至今涨跌幅", "chg_ytd_pct"}};

const ColumnMap COLMAP_INDEX_SPOT = {
    {"代码", "code"},         {"名称", "name"}, {"最新价", "price"}, {"涨跌额", "change"},  {"涨跌幅", "change_pct"},
    {"昨收", "prev_close"},   {"今开", "open"}, {"最高", "high"},    {"最低", "low"},       {"成交量", "volume"},
    {"成交额", "amount"}};

namespace {

// A cell of any column type as text: text as it is, whole numbers without a
// fraction (codes that arrived as numbers), others nullopt.
std::optional<std::string> cell_as_text(const Column& c, std::size_t row) {
  if (c.is_null(row)) return std::nullopt;
  if (auto t = c.text(row)) return std::string(*t);
  double v = c.number(row);
  if (!std::isfinite(v)) return std::nullopt;
  if (v == std::floor(v)) return std::to_string(static_cast<std::int64_t>(v));
  return std::nullopt;
}

Column text_column(std::string name, std::size_t rows) {
  Column c(std::move(name), ColType::Text);
  c.reserve(rows);
  return c;
}

void norm_names(Table& t) {
  auto* c = t.find("name");
  if (!c) return;
  Column out = text_column("name", c->size());
  for (std::size_t i = 0; i < c->size(); ++i) {
    auto v = cell_as_text(*c, i);
    if (v) out.push_text(data::norm_name(*v));
    else out.push_null();
  }
  t.set(std::move(out));
}

Column instant_column(std::string name, std::size_t rows, SysTime t) {
  Column c(std::move(name), ColType::Instant);
  c.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) c.push_int(to_micros(t));
  return c;
}

Column bool_column(std::string name, const std::vector<bool>& values) {
  Column c(std::move(name), ColType::Bool);
  c.reserve(values.size());
  for (bool v : values) c.push_bool(v);
  return c;
}

}  // namespace

// ---- helpers -------------------------------------------------------------------

std::string pad6(std::string_view code) {
  auto t = data::trim_text(code);
  std::string out(t);
  if (out.size() < 6) out.insert(0, 6 - out.size(), '0');
  return out;
}

std::optional<std::string> cn_symbol(std::string_view code) {
  std::string padded = pad6(code);
  auto cls = data::classify_cn_code(padded);
  if (!cls) return std::nullopt;
  return std::string(cls->exchange) + ":" + padded;
}

std::string eight_digit_date(std::string_view text) {
  auto t = data::trim_text(text);
  std::string digits;
  if (t.size() == 10 && t[4] == '-' && t[7] == '-') {
    digits = std::string(t.substr(0, 4)) + std::string(t.substr(5, 2)) + std::string(t.substr(8, 2));
  } else {
    digits = std::string(t);
  }
  bool ok = digits.size() == 8;
  for (char ch : digits) ok = ok && ch >= '0' && ch <= '9';
  if (ok) {
    unsigned m = static_cast<unsigned>(std::stoi(digits.substr(4, 2)));
    unsigned d = static_cast<unsigned>(std::stoi(digits.substr(6, 2)));
    ok = m >= 1 && m <= 12 && d >= 1 && d <= 31;
  }
  if (!ok) throw not_applicable_error("date '" + std::string(t) + "' is neither YYYY-MM-DD nor YYYYMMDD");
  return digits;
}

std::string china_today_digits() {
  std::string iso = iso_date(tz::china_date(data::now_utc()));
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
}

std::string a_share_code(const Json& params, std::string_view key, std::string_view impl_id) {
  auto it = params.is_object() ? params.find(std::string(key)) : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string())
    throw not_applicable_error(std::string(impl_id) + " needs a " + std::string(key) + " parameter");
  const auto& symbol = it->get_ref<const std::string&>();
  if (!data::is_valid_symbol(symbol))
    throw not_applicable_error(std::string(impl_id) + " cannot serve '" + symbol + "'");
  auto ex = data::exchange_of(symbol);
  if (ex != "SH" && ex != "SZ" && ex != "BJ")
    throw not_applicable_error(std::string(impl_id) + " serves only SH, SZ and BJ symbols, not " + symbol);
  return data::code_of(symbol);
}

// ---- lists ---------------------------------------------------------------------

Table norm_code_table(const Table& raw) {
  Table t = data::rename_and_select(raw, {{"code", "code"}, {"name", "name"}});
  const auto& code = t.col("code");
  const auto& name = t.col("name");
  Column o_code = text_column("code", t.rows()), o_name = text_column("name", t.rows()),
         o_symbol = text_column("symbol", t.rows()), o_ex = text_column("exchange", t.rows()),
         o_type = text_column("type", t.rows()), o_board = text_column("board", t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto c = cell_as_text(code, i);
    if (!c) continue;
    std::string padded = pad6(*c);
    auto cls = data::classify_cn_code(padded);
    if (!cls || cls->type != "stock") continue;
    o_code.push_text(padded);
    auto n = cell_as_text(name, i);
    if (n) o_name.push_text(data::norm_name(*n));
    else o_name.push_null();
    o_symbol.push_text(std::string(cls->exchange) + ":" + padded);
    o_ex.push_text(std::string(cls->exchange));
    o_type.push_text("stock");
    if (cls->board.empty()) o_board.push_null();
    else o_board.push_text(std::string(cls->board));
  }
  return Table({std::move(o_code), std::move(o_name), std::move(o_symbol), std::move(o_ex), std::move(o_type),
                std::move(o_board)});
}

Table norm_st_list(const Table& raw) {
  Table t = data::rename_and_select(raw, {{"代码", "code"}, {"名称", "name"}});
  Column o_symbol = text_column("symbol", t.rows()), o_name = text_column("name", t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto c = cell_as_text(t.col("code"), i);
    auto s = c ? cn_symbol(*c) : std::nullopt;
    if (!s) continue;
    o_symbol.push_text(*s);
    auto n = cell_as_text(t.col("name"), i);
    if (n) o_name.push_text(data::norm_name(*n));
    else o_name.push_null();
  }
  return Table({std::move(o_symbol), std::move(o_name)});
}

Table norm_spot(const Table& raw, SysTime now) {
  Table t = data::rename_and_select(raw, COLMAP_SPOT);
  std::vector<std::size_t> keep;
  Column symbols = text_column("symbol", t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto c = cell_as_text(t.col("symbol"), i);
    auto s = c ? cn_symbol(*c) : std::nullopt;
    symbols.push_text(s.value_or(""));
    if (s) keep.push_back(i);
  }
  t.set(std::move(symbols));
  t = t.take(keep);
  norm_names(t);
  for (const auto& [site, canon] : COLMAP_SPOT) {
    if (canon == "symbol" || canon == "name") continue;
    t.set(data::to_num(t.col(canon)));
  }
  for (double& v : t.col("volume").f64) v *= 100;
  auto& price = t.col("price").f64;
  const auto& prev = t.col("prev_close").f64;
  std::vector<bool> suspended(t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    suspended[i] = std::isnan(price[i]);
    if (suspended[i]) price[i] = prev[i];
  }
  t.set(bool_column("suspended", suspended));
  t.set(instant_column("ts", t.rows(), now));
  return data::fill_from_shares(t, provider_context(), now);
}

Table norm_index_spot(const Table& raw, SysTime now) {
  Table t = data::rename_and_select(raw, COLMAP_INDEX_SPOT);
  std::vector<std::size_t> keep;
  Column symbols = text_column("symbol", t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto c = cell_as_text(t.col("code"), i);
    std::string padded = c ? pad6(*c) : "";
    std::string_view prefix = std::string_view(padded).substr(0, std::min<std::size_t>(3, padded.size()));
    std::string ex;
    if (padded.size() == 6) {
      if (prefix == "399") ex = "SZ";
      else if (prefix == "000" || prefix == "880") ex = "SH";
      else if (prefix == "899") ex = "BJ";
    }
    symbols.push_text(ex.empty() ? "" : ex + ":" + padded);
    if (!ex.empty()) keep.push_back(i);
  }
  t.set(std::move(symbols));
  t = t.take(keep);
  norm_names(t);
  for (const auto& [site, canon] : COLMAP_INDEX_SPOT) {
    if (canon == "code" || canon == "name") continue;
    t.set(data::to_num(t.col(canon)));
  }
  t.set(bool_column("suspended", std::vector<bool>(t.rows(), false)));
  t.set(instant_column("ts", t.rows(), now));
  Table out = data::ensure_columns(t, data::SPOT_COLUMNS);
  out.as_of_us = to_micros(now);
  return out;
}

}  // namespace qx::em
