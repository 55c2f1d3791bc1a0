// The ledger: how transactions become positions. One ledger key is the pair
// (account, symbol); its transactions are replayed in ledger order (trade
// date, then splits, dividends, the rest, then id) with a moving-average
// cost. Pure functions over values; safe from any thread.
//
// Precision and room: after every step a replay keeps the held quantity at
// QTY_PLACES decimals and cost and realised P&L at MONEY_PLACES, as a broker
// books whole units of its smallest step, so that the digits of a book do
// not grow with its length (a yearly bonus issue of 10送2.5 multiplies in
// two more decimals each time). A state holding more than qty_limit()
// shares or more than money_limit() in cost or realised P&L is beyond what
// the valuation counts, and fails the replay at the transaction that made
// it so: within these bounds every figure of the summary and the positions
// (values at any price up to a transaction's largest, converted at any real
// exchange rate, summed over a hundred thousand positions at the bounds)
// stays within a decimal, so a book that replays is a book that can be read.
// A replay also derives, after every step that changes a holding or its
// cost, the figures a position shows (figures below) at the largest price a
// transaction carries, and fails there when one of them is beyond
// money_limit(): the reads derive the same figures at a real price, so each
// of them is within reach too.
//
// Nothing held: a transaction whose quantity, or a split whose resulting
// holding, rounds to nothing at QTY_PLACES would move cost without shares.
// A row a write adds or changes, or an import brings, is refused for it; a
// row already stored (Tx::stored, from before such rows were refused) is
// replayed as it stands, and a holding that comes to nothing drops its cost,
// as a sell that leaves nothing does, so that no cost stays out of sight.
//
// Failures: apply raises LedgerError for a transaction the book cannot take
// (an oversell, a split ratio of 0 or less, a quantity or holding that rounds
// to nothing), and DecimalRangeError for a result beyond what a decimal or
// the bounds above count, which the replays turn into an UncountableError
// naming the transaction (rethrow_uncountable);
// check_tx and check_symbol raise QxError BAD_REQUEST ("成交记录不合法" with
// detail.errors, "证券代码格式不对", "暂不支持期货、期权持仓").
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/errors.h"
#include "services/portfolio/decimal.h"

namespace qx::portfolio {

enum class Side : std::uint8_t { buy, sell, dividend, fee, split };
inline constexpr std::array<std::string_view, 5> SIDES = {"buy", "sell", "dividend", "fee", "split"};
inline constexpr std::array<std::string_view, 5> SUPPORTED_PREFIXES = {"SH", "SZ", "BJ", "HK", "US"};

std::string_view side_text(Side s);
std::optional<Side> side_of(std::string_view text);
// split 0, dividend 1, buy, sell and fee 2.
int kind_rank(Side s);
// Quantity tolerance: 0.000001, one unit of QTY_PLACES.
Decimal eps();

// Decimals a replay keeps: a millionth of a share, the tolerance below which
// quantities are not told apart; a hundred-millionth of the currency unit,
// far below the cent any broker books and any figure shows, so that
// rounding never reaches a figure, while money keeps room up to about 1e30.
inline constexpr int QTY_PLACES = 6;
inline constexpr int MONEY_PLACES = 8;
// The room of one ledger key: a thousand times the largest quantity one
// transaction carries, and a thousand times the largest trade's value.
Decimal qty_limit();    // 1e15 shares
Decimal money_limit();  // 1e24
// a × b as money: rounded half to even at MONEY_PLACES.
Decimal money(const Decimal& a, const Decimal& b);
// The largest price one transaction carries (1e9): the price at which every
// step of a replay derives the figures a position would show.
Decimal price_limit();
// part × 100 ÷ whole rounded half to even at Decimal::DIV_SCALE; whole not 0.
// Raises DecimalRangeError for a result that does not fit at those places.
Decimal percent(const Decimal& part, const Decimal& whole);

struct Tx {
  std::optional<std::int64_t> id;  // null for a row not stored yet
  std::int64_t account_id = 0;
  std::string symbol;
  Side side = Side::buy;
  Decimal qty, price, fee, tax;
  std::int32_t trade_date = 0;  // days since 1970-01-01
  // Read from the book (load_txs), as against entered now: a row a write adds
  // or changes is not stored (see apply).
  bool stored = false;
};

struct LedgerState {
  Decimal qty;       // held quantity
  Decimal cost;      // cost of the held quantity, buy fees and taxes included
  Decimal realized;  // realised P&L
};

// The figures a position shows, each derived from the rounded state: the
// average cost, and at a price the market value (as money), the profit
// (market value − cost) and its percentage of the cost (when the cost is
// above 0).
struct Figures {
  Decimal avg_cost;
  std::optional<Decimal> market_value, pnl, pnl_pct;
};
// st.qty above 0. Raises DecimalRangeError for a figure beyond money_limit().
Figures figures(const LedgerState& st, const std::optional<Decimal>& price);

// A transaction the book cannot take; tx_id null for an unsaved row. The
// message is the ledger's words ("数量 5 超过当时持仓 0"); named() is the
// same words naming the transaction where they say nothing without it.
class LedgerError : public std::runtime_error {
 public:
  LedgerError(std::optional<std::int64_t> tx_id, std::string message, std::string named = {})
      : std::runtime_error(message), tx_id_(tx_id), message_(std::move(message)), named_(std::move(named)) {}
  const std::optional<std::int64_t>& tx_id() const { return tx_id_; }
  const std::string& message() const { return message_; }
  const std::string& named() const { return named_.empty() ? message_ : named_; }

 private:
  std::optional<std::int64_t> tx_id_;
  std::string message_, named_;
};

using SortKey = std::tuple<std::int32_t, int, std::int64_t>;
// (trade date, kind rank, id or 0).
SortKey sort_key(const Tx& t);
// Sorts in ledger order (stable for equal keys).
void sort_ledger(std::vector<Tx>& txs);

// Applies one transaction; raises LedgerError, or DecimalRangeError for a
// state beyond the room above, leaving the state as it was. A stored row
// whose quantity, or the holding it leaves, rounds to nothing is replayed (the
// holding then closed with its cost); any other is refused with "数量 1e-07
// 不足最小单位 0.000001" or "拆股后的持仓 1e-07 不足最小单位 0.000001".
void apply(LedgerState& state, const Tx& t);
// The final state of one key's transactions, already in ledger order, the
// figures of every step checked at price_limit(). Raises LedgerError, or the
// UncountableError of rethrow_uncountable.
LedgerState replay_sorted(const std::vector<Tx>& sorted);
// The final state of one key's transactions, replayed in ledger order.
LedgerState run_ledger(std::vector<Tx> txs);
// Replays every key of the list; the first LedgerError (keys in order of
// account, then symbol) escapes.
void validate_all(const std::vector<Tx>& txs);
// BAD_REQUEST "成交记录与持仓不一致：" + the named words, detail tx_id and
// reason (the named words).
QxError ledger_bad_request(const LedgerError& e);
// "成交记录 #12（2026-03-01 SH:600519）", without the id for an unsaved row.
std::string row_name(const Tx& t);
// An amount of a transaction above its largest value (MAX_TX_* of the
// portfolio schemas): its request path ("qty", "price", "fee", "tax"), its
// name in messages ("数量", "价格", "费用", "税费") and the largest value as text.
struct OverBound {
  std::string_view path;
  std::string_view label;
  std::string max;
};
// The amounts above their largest values, in the order qty, price, fee, tax.
std::vector<OverBound> over_bounds(const Decimal& qty, const Decimal& price, const Decimal& fee, const Decimal& tax);
// A transaction a replay cannot count: BAD_REQUEST naming it (see
// rethrow_uncountable); tx_id null for an unsaved row.
class UncountableError : public QxError {
 public:
  UncountableError(QxError e, std::optional<std::int64_t> tx_id) : QxError(std::move(e)), tx_id_(tx_id) {}
  const std::optional<std::int64_t>& tx_id() const { return tx_id_; }

 private:
  std::optional<std::int64_t> tx_id_;
};
// For a DecimalRangeError met while replaying or valuing `txs` (`at`: the
// transaction being applied, when known); call inside its catch block. Throws
// UncountableError naming the first transaction of txs with an amount above
// its largest value, "成交记录 #12（2026-03-01 SH:600519）的「数量」超出可计算的范围",
// else `at` without a field ("…的数值超出可计算的范围"), detail tx_id and
// field (or null); with neither it rethrows the DecimalRangeError.
[[noreturn]] void rethrow_uncountable(const std::vector<Tx>& txs, const Tx* at);
// The bound of one amount by its request path ("qty", "price", "fee", "tax").
OverBound bound_of(std::string_view path);
// A number in the ledger messages: shortest general form, six significant digits.
std::string fmt_g(const Decimal& d);

// Today's P&L of one key: txs in ledger order; null when price, previous close
// or d0 is missing.
std::optional<Decimal> day_pnl(const std::vector<Tx>& txs, const Decimal& held, const std::optional<Decimal>& price,
                               const std::optional<Decimal>& prev_close, std::optional<std::int32_t> d0);

// The fields of a transaction as entered.
struct TxFields {
  std::int64_t account_id = 0;
  std::string symbol;
  std::string side;
  Decimal qty, price, fee, tax;
  std::int32_t trade_date = 0;
  std::optional<std::string> note;
};
// The fields normalised: symbol read by data::read_symbol, qty 0 for dividend
// and fee. Raises the BAD_REQUESTs of the header; an amount above its largest
// value (over_bounds) is one of the field errors.
TxFields check_tx(TxFields f);
// The symbol as data::read_symbol reads it, checked as above.
std::string check_symbol(std::string_view symbol);
// A normalised field set as a ledger record.
Tx to_tx(const TxFields& f, std::optional<std::int64_t> id);

}  // namespace qx::portfolio
