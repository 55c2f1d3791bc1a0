#include "data/securities/lookup.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "data/router/source_router.h"
#include "data/securities/pinyin.h"
#include "data/securities/search_index.h"
#include "data/store/bars_repo.h"
#include "data/symbol_input.h"
#include "data/symbols.h"

namespace qx {
namespace {

const log::Logger lookup_log("quibex.securities");

// The quote row of the symbol when a fresh answer holds one with a price
// above 0; nullopt otherwise (a failing source included).
std::optional<std::size_t> priced_row(Runtime& rt, std::string_view cap, std::string_view symbol, Table& out) {
  if (!rt.router) return std::nullopt;
  FetchResult r;
  try {
    FetchOptions opt;
    opt.allow_stale = false;
    r = rt.router->fetch(cap, Json{{"symbols", Json::array({std::string(symbol)})}}, opt);
  } catch (const QxError& e) {
    lookup_log.info("{} not verified: {}", symbol, e.message());
    return std::nullopt;
  }
  // A stale copy is never proof that the security exists.
  if (r.stale || !r.df) return std::nullopt;
  out = *r.df;
  const Column* sym = out.find("symbol");
  const Column* price = out.find("price");
  if (!sym || !price) return std::nullopt;
  for (std::size_t i = 0; i < out.rows(); ++i) {
    auto s = sym->text(i);
    if (!s || *s != symbol) continue;
    double p = price->number(i);
    if (std::isfinite(p) && p > 0) return i;
  }
  return std::nullopt;
}

Column text_col(std::string name, std::optional<std::string> v) {
  Column c(std::move(name), ColType::Text);
  if (v) c.push_text(std::move(*v));
  else c.push_null();
  return c;
}
Column bool_col(std::string name, bool v) {
  Column c(std::move(name), ColType::Bool);
  c.push_bool(v);
  return c;
}

std::optional<SecurityRow> register_row(Runtime& rt, Table row) {
  if (!rt.securities) return std::nullopt;
  rt.securities->upsert(row, row.column_names());
  if (rt.search) {
    try {
      rt.search->load();
    } catch (const std::exception& e) {
      lookup_log.error("search index not reloaded: {}", e.what());
    }
  }
  return rt.securities->get(row.col("symbol").text(0).value_or(""));
}

}  // namespace

std::optional<SecurityRow> verify_us(Runtime& rt, std::string_view symbol) {
  Table quote;
  if (!priced_row(rt, "us.quote", symbol, quote)) return std::nullopt;
  const std::string code = data::code_of(symbol);
  Column lot("lot_size", ColType::I64);
  lot.push_int(1);
  Table row({text_col("symbol", std::string(symbol)), text_col("market", "us"), text_col("code", code),
             text_col("exchange", "US"), text_col("type", "stock"), text_col("name", code),
             text_col("name_norm", code), text_col("en_name", code), bool_col("is_st", false),
             bool_col("delisted", false), text_col("currency", "USD"), std::move(lot),
             text_col("bar_adjust", "qfq_source")});
  return register_row(rt, std::move(row));
}

std::optional<SecurityRow> verify_hk(Runtime& rt, std::string_view symbol) {
  Table quote;
  auto at = priced_row(rt, "hk.quote", symbol, quote);
  if (!at) return std::nullopt;
  const std::string code = data::code_of(symbol);
  // The name of the first row of the symbol (the priced one may be a later one).
  std::string name;
  if (const Column* n = quote.find("name")) {
    const Column& sym = quote.col("symbol");
    for (std::size_t i = 0; i < quote.rows(); ++i) {
      if (sym.text(i) == std::optional<std::string_view>(symbol)) {
        name = std::string(n->text(i).value_or(""));
        break;
      }
    }
  }
  if (name.empty()) name = code;
  Column lot("lot_size", ColType::I64);
  lot.push_null();
  Table row({text_col("symbol", std::string(symbol)), text_col("market", "hk"), text_col("code", code),
             text_col("exchange", "HK"), text_col("type", "stock"), text_col("name", name),
             text_col("name_norm", name), text_col("pinyin_abbr", data::pinyin_abbr(name)),
             text_col("pinyin_full", data::pinyin_full(name)), text_col("board", std::nullopt),
             bool_col("is_st", false), bool_col("delisted", false), text_col("currency", "HKD"), std::move(lot),
             text_col("bar_adjust", "qfq_source")});
  return register_row(rt, std::move(row));
}

SecurityRow get_security(Runtime& rt, std::string_view symbol, bool verify) {
  data::require_symbol(symbol);
  if (rt.securities) {
    if (auto row = rt.securities->get(symbol)) return std::move(*row);
  }
  if (verify) {
    const std::string prefix = data::split_symbol(symbol).prefix;
    std::optional<SecurityRow> row;
    if (prefix == "US") row = verify_us(rt, symbol);
    else if (prefix == "HK") row = verify_hk(rt, symbol);
    if (row) return std::move(*row);
  }
  throw symbol_not_found(symbol);
}

int step_decimals(double step) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", step);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

namespace {
std::mutex& cf_step_mu() {
  static std::mutex mu;
  return mu;
}
CfStepFn& cf_step_fn() {
  static CfStepFn fn;
  return fn;
}
}  // namespace

void set_cf_price_step(CfStepFn fn) {
  std::lock_guard lock(cf_step_mu());
  cf_step_fn() = std::move(fn);
}

std::optional<double> cf_price_step(std::string_view symbol) {
  CfStepFn fn;
  {
    std::lock_guard lock(cf_step_mu());
    fn = cf_step_fn();
  }
  return fn ? fn(symbol) : std::nullopt;
}

CfPrecision cf_precision(std::string_view symbol) {
  auto step = cf_price_step(symbol);
  if (!step || !std::isfinite(*step) || *step <= 0) return {2, std::string(CF_PRECISION_UNKNOWN_NOTE)};
  return {step_decimals(*step), std::nullopt};
}

int price_precision(const SecurityRow& row, std::optional<double> last_price) {
  const std::string market = row.market.value_or("");
  if (market == "cn") return row.type.value_or("") == "etf" ? 3 : 2;
  if (market == "hk") return 3;
  if (market == "us") return last_price && std::isfinite(*last_price) && *last_price < 1 ? 4 : 2;
  if (market == "gf") return row.symbol == "GF:NG" ? 3 : 2;
  if (market == "cf") return cf_precision(row.symbol).decimals;
  return 2;
}

std::optional<double> cn_limit_pct(const std::optional<std::string>& board, bool is_st, std::string_view type) {
  if (type == "etf") return 10.0;
  if (type != "stock") return std::nullopt;
  const std::string b = board.value_or("");
  if (b == "gem" || b == "star") return 20.0;
  if (b == "bse") return 30.0;
  if (b == "main") return is_st ? 5.0 : 10.0;
  return std::nullopt;
}

schemas::Security security_model(const SecurityRow& row, std::optional<double> last_price) {
  schemas::Security s;
  const std::string market = row.market.value_or("");
  s.symbol = row.symbol;
  s.name = row.name.value_or("");
  s.market = market;
  s.type = row.type.value_or("stock");
  s.exchange = row.exchange.value_or("");
  s.board = row.board;
  if (row.currency) s.currency = *row.currency;
  else if (auto c = data::currency_of_market(market)) s.currency = std::string(*c);
  else s.currency = "CNY";
  s.lot_size = row.lot_size;
  if (row.list_date) s.list_date = IsoDate{*row.list_date};
  s.is_st = row.is_st.value_or(false);
  s.delisted = row.delisted.value_or(false);
  s.industry = market == "cn" ? row.sw_l1_name : row.gics_sector;
  s.total_shares = row.total_shares;
  s.float_shares = row.float_shares;
  if (market == "cn") s.limit_pct = cn_limit_pct(row.board, s.is_st, s.type);
  s.price_precision = price_precision(row, last_price);
  return s;
}

std::optional<double> last_close(const Runtime& rt, std::string_view symbol) {
  if (!rt.bars_repo) return std::nullopt;
  Table t = rt.bars_repo->last_bars({std::string(symbol)}, 1);
  if (t.empty() || !t.has("close")) return std::nullopt;
  double c = t.col("close").number(t.rows() - 1);
  if (!std::isfinite(c)) return std::nullopt;
  return c;
}

}  // namespace qx
