// The ledger: how transactions become positions. One ledger key is the pair
// (account, symbol); its transactions are replayed in ledger order (trade
// date, then splits, dividends, the rest, then id) with a moving-average
// cost. Pure functions over values; safe from any thread.
//
// Failures: apply raises LedgerError for a transaction the book cannot take
// (an oversell, a split ratio of 0 or less); check_tx and check_symbol raise
// QxError BAD_REQUEST ("成交记录不合法" with detail.errors, "证券代码格式不对",
// "暂不支持期货、期权持仓").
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
// Quantity tolerance: 0.000001.
Decimal eps();

struct Tx {
  std::optional<std::int64_t> id;  // null for a row not stored yet
  std::int64_t account_id = 0;
  std::string symbol;
  Side side = Side::buy;
  Decimal qty, price, fee, tax;
  std::int32_t trade_date = 0;  // days since 1970-01-01
};

struct LedgerState {
  Decimal qty;       // held quantity
  Decimal cost;      // cost of the held quantity, buy fees and taxes included
  Decimal realized;  // realised P&L
};

// A transaction the book cannot take; tx_id null for an unsaved row.
class LedgerError : public std::runtime_error {
 public:
  LedgerError(std::optional<std::int64_t> tx_id, std::string message)
      : std::runtime_error(message), tx_id_(tx_id), message_(std::move(message)) {}
  const std::optional<std::int64_t>& tx_id() const { return tx_id_; }
  const std::string& message() const { return message_; }

 private:
  std::optional<std::int64_t> tx_id_;
  std::string message_;
};

using SortKey = std::tuple<std::int32_t, int, std::int64_t>;
// (trade date, kind rank, id or 0).
SortKey sort_key(const Tx& t);
// Sorts in ledger order (stable for equal keys).
void sort_ledger(std::vector<Tx>& txs);

// Applies one transaction; raises LedgerError (the state is then unspecified).
void apply(LedgerState& state, const Tx& t);
// The final state of one key's transactions, replayed in ledger order.
LedgerState run_ledger(std::vector<Tx> txs);
// Replays every key of the list; the first LedgerError (keys in order of
// account, then symbol) escapes.
void validate_all(const std::vector<Tx>& txs);
// BAD_REQUEST "成交记录与持仓不一致：" + message, detail tx_id and reason.
QxError ledger_bad_request(const LedgerError& e);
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
// and fee. Raises the BAD_REQUESTs of the header.
TxFields check_tx(TxFields f);
// The symbol as data::read_symbol reads it, checked as above.
std::string check_symbol(std::string_view symbol);
// A normalised field set as a ledger record.
Tx to_tx(const TxFields& f, std::optional<std::int64_t> id);

}  // namespace qx::portfolio
