#include "services/portfolio/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/time.h"
#include "data/symbols.h"
#include "data/text.h"
#include "schemas/portfolio.h"
#include "services/portfolio/statement.h"

namespace qx::portfolio {

std::string_view side_text(Side s) { return SIDES[static_cast<std::size_t>(s)]; }

std::optional<Side> side_of(std::string_view text) {
  for (std::size_t i = 0; i < SIDES.size(); ++i) {
    if (SIDES[i] == text) return static_cast<Side>(i);
  }
  return std::nullopt;
}

int kind_rank(Side s) {
  switch (s) {
    case Side::split: return 0;
    case Side::dividend: return 1;
    default: return 2;
  }
}

Decimal eps() {
  static const Decimal e = Decimal::of(1, QTY_PLACES);
  return e;
}

Decimal qty_limit() {
  static const Decimal limit = *Decimal::parse("1e15");
  return limit;
}

Decimal money_limit() {
  static const Decimal limit = *Decimal::parse("1e24");
  return limit;
}

Decimal money(const Decimal& a, const Decimal& b) { return a.mul(b, MONEY_PLACES); }

SortKey sort_key(const Tx& t) { return {t.trade_date, kind_rank(t.side), t.id.value_or(0)}; }

void sort_ledger(std::vector<Tx>& txs) {
  std::stable_sort(txs.begin(), txs.end(), [](const Tx& a, const Tx& b) { return sort_key(a) < sort_key(b); });
}

namespace {

struct AmountField {
  std::string_view path;
  std::string_view label;
  double max;
};
constexpr std::array<AmountField, 4> kAmountFields = {{{"qty", "数量", schemas::MAX_TX_QTY},
                                                        {"price", "价格", schemas::MAX_TX_PRICE},
                                                        {"fee", "费用", schemas::MAX_TX_FEE},
                                                        {"tax", "税费", schemas::MAX_TX_FEE}}};

const std::array<Decimal, 4>& amount_maxima() {
  static const std::array<Decimal, 4> maxima = [] {
    std::array<Decimal, 4> m;
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = *Decimal::from_double(kAmountFields[i].max);
    return m;
  }();
  return maxima;
}

OverBound bound_at(std::size_t i) { return {kAmountFields[i].path, kAmountFields[i].label, amount_maxima()[i].str()}; }

const Decimal& within_room(const Decimal& figure) {
  if (figure.abs() > money_limit()) throw DecimalRangeError();
  return figure;
}

}  // namespace

Decimal price_limit() { return amount_maxima()[1]; }

Decimal percent(const Decimal& part, const Decimal& whole) {
  // One rounding of the exact part × 100 ÷ whole: rounding the quotient
  // first and scaling it after ran out of digits for a tiny cost.
  return part.mul_div(Decimal::of(100), whole, Decimal::DIV_SCALE);
}

Figures figures(const LedgerState& st, const std::optional<Decimal>& price) {
  Figures f;
  f.avg_cost = within_room(st.cost.div(st.qty));
  if (!price) return f;
  f.market_value = within_room(money(st.qty, *price));
  f.pnl = within_room(*f.market_value - st.cost);
  if (st.cost.sign() > 0) f.pnl_pct = within_room(percent(*f.pnl, st.cost));
  return f;
}

std::vector<OverBound> over_bounds(const Decimal& qty, const Decimal& price, const Decimal& fee, const Decimal& tax) {
  const std::array<const Decimal*, 4> values = {&qty, &price, &fee, &tax};
  std::vector<OverBound> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (*values[i] > amount_maxima()[i]) out.push_back(bound_at(i));
  }
  return out;
}

OverBound bound_of(std::string_view path) {
  for (std::size_t i = 0; i < kAmountFields.size(); ++i) {
    if (kAmountFields[i].path == path) return bound_at(i);
  }
  throw std::invalid_argument("no bound for " + std::string(path));
}

void rethrow_uncountable(const std::vector<Tx>& txs, const Tx* at) {
  // An amount above its bound is what a stored book can hold from before the
  // bounds, and the likeliest cause even when the failure surfaced at a later
  // row; only the rows up to `at` can have caused a failure there.
  const Tx* culprit = at;
  std::optional<OverBound> field;
  for (const Tx& t : txs) {
    auto over = over_bounds(t.qty, t.price, t.fee, t.tax);
    if (!over.empty()) {
      culprit = &t;
      field = over.front();
      break;
    }
    if (&t == at) break;
  }
  if (!culprit) throw;
  const std::string who = row_name(*culprit);
  const std::string what = field ? "的「" + std::string(field->label) + "」" : std::string("的数值");
  Json detail = Json::object();
  detail["tx_id"] = culprit->id ? Json(*culprit->id) : Json(nullptr);
  detail["field"] = field ? Json(std::string(field->path)) : Json(nullptr);
  throw UncountableError(bad_request(who + what + "超出可计算的范围", detail), culprit->id);
}

std::string row_name(const Tx& t) {
  return "成交记录" + (t.id ? " #" + std::to_string(*t.id) : std::string()) + "（" + iso_date(t.trade_date) + " " +
         t.symbol + "）";
}

std::string fmt_g(const Decimal& d) { return fmt::format("{:.6g}", d.to_double()); }

namespace {

Decimal charges(const Tx& t) { return t.fee.round(MONEY_PLACES) + t.tax.round(MONEY_PLACES); }

// The money a transaction brings in (out when negative) with `st` held
// before it: what the replay books and today's P&L counts as a flow.
Decimal cash_in(const LedgerState& st, const Tx& t) {
  switch (t.side) {
    case Side::buy: return -(money(t.qty, t.price) + charges(t));
    case Side::sell: return money(t.qty, t.price) - charges(t);
    case Side::dividend: return money(st.qty, t.price) - charges(t);
    case Side::fee: return -charges(t);
    case Side::split: break;
  }
  return Decimal();
}

// A buy or sell of a quantity that rounds to nothing moves cost without
// shares; the smallest quantity the book keeps is eps().
void refuse_no_quantity(const Tx& t) {
  if (t.stored || !t.qty.round(QTY_PLACES).is_zero()) return;
  const std::string words = "数量 " + fmt_g(t.qty) + " 不足最小单位 " + eps().str();
  throw LedgerError(t.id, words, row_name(t) + "的" + words);
}

}  // namespace

void apply(LedgerState& state, const Tx& t) {
  LedgerState st = state;
  switch (t.side) {
    case Side::buy:
      refuse_no_quantity(t);
      st.cost -= cash_in(st, t);
      st.qty += t.qty.round(QTY_PLACES);
      break;
    case Side::sell: {
      // Nothing held has no average cost: a tiny sell against an empty
      // position is refused like any oversell.
      if (t.qty > st.qty + eps() || st.qty.sign() <= 0) {
        throw LedgerError(t.id, "数量 " + fmt_g(t.qty) + " 超过当时持仓 " + fmt_g(st.qty));
      }
      refuse_no_quantity(t);
      // The average cost of the quantity sold, rounded once as money.
      const Decimal basis = st.cost.mul_div(t.qty, st.qty, MONEY_PLACES);
      st.realized += cash_in(st, t) - basis;
      st.cost -= basis;
      st.qty -= t.qty.round(QTY_PLACES);
      if (st.qty <= eps()) {
        st.qty = Decimal();
        st.cost = Decimal();
      }
      break;
    }
    case Side::dividend:
    case Side::fee:
      st.realized += cash_in(st, t);
      break;
    case Side::split:
      if (t.price.sign() <= 0) throw LedgerError(t.id, "拆股比例必须大于 0");
      st.qty = st.qty.mul(t.price, QTY_PLACES);
      if (!t.stored && st.qty.is_zero() && state.qty.sign() > 0) {
        // The exact holding, so that the words say how little was left.
        const std::string words =
            "拆股后的持仓 " + fmt_g(state.qty.mul(t.price, 30)) + " 不足最小单位 " + eps().str();
        throw LedgerError(t.id, words, row_name(t) + words);
      }
      break;
  }
  if (st.qty.is_zero()) st.cost = Decimal();
  if (st.qty.abs() > qty_limit() || st.cost.abs() > money_limit() || st.realized.abs() > money_limit()) {
    throw DecimalRangeError();
  }
  state = st;
}

LedgerState replay_sorted(const std::vector<Tx>& sorted) {
  LedgerState st;
  for (const Tx& t : sorted) {
    try {
      apply(st, t);
      // What the reads derive from the holding, at the largest price it can
      // meet; a dividend or a fee leaves holding and cost, and so these, as
      // they were. Checked here rather than in apply, which today's P&L
      // runs over every key on every read.
      if (st.qty.sign() > 0 && (t.side == Side::buy || t.side == Side::sell || t.side == Side::split)) {
        figures(st, price_limit());
      }
    } catch (const DecimalRangeError&) {
      rethrow_uncountable(sorted, &t);
    }
  }
  return st;
}

LedgerState run_ledger(std::vector<Tx> txs) {
  sort_ledger(txs);
  return replay_sorted(txs);
}

void validate_all(const std::vector<Tx>& txs) {
  std::map<std::pair<std::int64_t, std::string>, std::vector<Tx>> keys;
  for (const Tx& t : txs) keys[{t.account_id, t.symbol}].push_back(t);
  for (auto& [key, list] : keys) run_ledger(std::move(list));
}

QxError ledger_bad_request(const LedgerError& e) {
  Json detail = Json::object();
  detail["tx_id"] = e.tx_id() ? Json(*e.tx_id()) : Json(nullptr);
  detail["reason"] = e.named();
  return bad_request("成交记录与持仓不一致：" + e.named(), detail);
}

std::optional<Decimal> day_pnl(const std::vector<Tx>& txs, const Decimal& held, const std::optional<Decimal>& price,
                               const std::optional<Decimal>& prev_close, std::optional<std::int32_t> d0) {
  if (!price || !prev_close || !d0) return std::nullopt;
  LedgerState st;
  Decimal inflow;
  std::optional<Decimal> prev_qty;
  bool later = false;
  for (const Tx& t : txs) {
    if (t.trade_date > *d0) {
      later = true;
      break;
    }
    if (t.trade_date == *d0) {
      if (!prev_qty && t.side != Side::split) prev_qty = st.qty;
      inflow -= cash_in(st, t);
    }
    apply(st, t);
  }
  Decimal before = prev_qty ? *prev_qty : st.qty;
  // The quote's day is d0: trades entered after it (today, while the latest
  // price is still the last session's) belong to a day not priced yet, so
  // the day's result is of the quantity held at the end of d0, not of the
  // holding now.
  const Decimal& end = later ? st.qty : held;
  return money(end, *price) - money(before, *prev_close) - inflow;
}

namespace {

Json field_error(std::string_view path, std::string_view message) {
  return Json{{"path", std::string(path)}, {"message", std::string(message)}};
}

QxError symbol_error(const std::string& message) {
  Json errors = Json::array({field_error("symbol", message)});
  return bad_request(message, Json{{"errors", errors}});
}

}  // namespace

std::string check_symbol(std::string_view symbol) {
  std::string s = data::read_symbol(symbol);
  if (!data::is_well_formed_symbol(s)) throw symbol_error(data::bad_symbol_message(symbol));
  std::string prefix = data::exchange_of(s);
  if (std::find(SUPPORTED_PREFIXES.begin(), SUPPORTED_PREFIXES.end(), prefix) == SUPPORTED_PREFIXES.end()) {
    throw symbol_error("暂不支持期货、期权持仓");
  }
  return s;
}

TxFields check_tx(TxFields f) {
  Json errors = Json::array();
  auto side = side_of(f.side);
  if (!side) errors.push_back(field_error("side", "成交类型不对"));
  const std::array<std::pair<std::string_view, const Decimal*>, 4> amounts = {
      {{"qty", &f.qty}, {"price", &f.price}, {"fee", &f.fee}, {"tax", &f.tax}}};
  for (const auto& [name, v] : amounts) {
    if (v->sign() < 0) errors.push_back(field_error(name, "不能为负数"));
  }
  for (const OverBound& over : over_bounds(f.qty, f.price, f.fee, f.tax)) {
    errors.push_back(field_error(over.path, "不能超过 " + over.max));
  }
  if (side == Side::buy || side == Side::sell) {
    if (f.qty.sign() <= 0) errors.push_back(field_error("qty", "数量必须大于 0"));
    if (f.price.sign() <= 0) errors.push_back(field_error("price", "价格必须大于 0"));
  }
  if (side == Side::split && f.price.sign() <= 0) errors.push_back(field_error("price", "拆股比例必须大于 0"));
  if (!errors.empty()) throw bad_request("成交记录不合法", Json{{"errors", errors}});
  f.symbol = check_symbol(f.symbol);
  if (side == Side::dividend || side == Side::fee) f.qty = Decimal();
  return f;
}

Tx to_tx(const TxFields& f, std::optional<std::int64_t> id) {
  Tx t;
  t.id = id;
  t.account_id = f.account_id;
  t.symbol = f.symbol;
  t.side = side_of(f.side).value_or(Side::buy);
  t.qty = f.qty;
  t.price = f.price;
  t.fee = f.fee;
  t.tax = f.tax;
  t.trade_date = f.trade_date;
  return t;
}

}  // namespace qx::portfolio
