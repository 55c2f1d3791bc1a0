// The user's book in the user database: accounts and their transactions
// (tables accounts, transactions). Every write of a transaction and the
// replay of each ledger key it touches (old and new key on an update) run in
// one IMMEDIATE SQLite transaction, so a stored book can always be replayed:
// a write that would break a replay is rolled back whole. The row a write
// adds or changes meets the checks of new rows (ledger.h: a quantity or a
// holding that rounds to nothing); the others are replayed as stored.
//
// Thread-safety: no state of its own; each call takes its own connection, and
// SQLite serialises the writers.
//
// Errors (QxError): NOT_FOUND with resource "账户" or "成交记录"; BAD_REQUEST
// "账户名称不能为空" (detail.errors), the check_tx refusals of ledger.h, and
// "成交记录与持仓不一致：…" (detail tx_id, reason) when a replay fails, the
// refusal naming a transaction the replay cannot count (rethrow_uncountable);
// CONFLICT "账户里还有成交记录，不能删除" (reason HAS_TRANSACTIONS).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/portfolio.h"
#include "services/portfolio/ledger.h"

namespace qx {
struct Runtime;
namespace db {
class SQLite;
class SQLiteConnection;
class Value;
}  // namespace db
}  // namespace qx

namespace qx::portfolio {

// The runtime's user database (INTERNAL when the runtime has none).
db::SQLite& user_db(Runtime& rt);

// ---- accounts
std::vector<schemas::Account> list_accounts(Runtime& rt);
schemas::Account get_account(Runtime& rt, std::int64_t account_id);
schemas::Account create_account(Runtime& rt, const schemas::AccountIn& in);
// broker_sent: the body carried `broker` (null clears it).
schemas::Account update_account(Runtime& rt, std::int64_t account_id, const schemas::AccountPatch& patch,
                                bool broker_sent);
void delete_account(Runtime& rt, std::int64_t account_id);
// Raises NOT_FOUND "账户" unless the account exists (on this connection).
void require_account(db::SQLiteConnection& conn, std::int64_t account_id);

// ---- transactions
// Transactions of the account and/or symbol (all when not given), unordered,
// each marked stored.
std::vector<Tx> load_txs(db::SQLiteConnection& conn, std::optional<std::int64_t> account_id = std::nullopt,
                         std::optional<std::string> symbol = std::nullopt);
std::vector<Tx> load_txs(Runtime& rt, std::optional<std::int64_t> account_id = std::nullopt,
                         std::optional<std::string> symbol = std::nullopt);
// The largest stored transaction id (0 for an empty table).
std::int64_t max_tx_id(db::SQLiteConnection& conn);
schemas::Transaction get_tx(Runtime& rt, std::int64_t tx_id);
// A symbol filter that is no well-formed symbol raises bad_symbol.
Page<schemas::Transaction> list_txs(Runtime& rt, const schemas::TxQuery& q);
// Today's date in the zone of the symbol's market (China time for a market
// without one): the latest date a trade in it may carry.
std::int32_t market_today(Runtime& rt, std::string_view symbol);
// Refuses (400 "成交记录不合法") a trade dated after market_today, naming
// `path` ("trade_date", or the row's path in an import).
void check_trade_date(Runtime& rt, std::int32_t trade_date, std::string_view symbol,
                      const std::string& path = "trade_date");
// Records one trade; a date after market_today is refused (check_trade_date).
schemas::Transaction create_tx(Runtime& rt, const schemas::TransactionIn& in);
// note_sent: the body carried `note` (null clears it); other null fields keep.
schemas::Transaction update_tx(Runtime& rt, std::int64_t tx_id, const schemas::TransactionPatch& patch,
                               bool note_sent);
void delete_tx(Runtime& rt, std::int64_t tx_id);

// Inserts normalised rows (no checks) in order; returns their ids.
std::vector<std::int64_t> insert_txs(db::SQLiteConnection& conn, const std::vector<const TxFields*>& rows,
                                     const std::optional<std::string>& batch, const std::string& created_at);
// Replays the key on this connection, the row the write adds or changes
// (`written`) taken as not stored; raises LedgerError.
void replay_key(db::SQLiteConnection& conn, std::int64_t account_id, const std::string& symbol,
                std::optional<std::int64_t> written);

// A request's number as the decimal the user typed; BAD_REQUEST for NaN.
Decimal decimal_in(double v);
// A stored amount (decimal text; a number written by another tool is read as
// its shortest decimal).
Decimal decimal_cell(const db::Value& v);
// The fields of a request record (numbers as decimals). A number no decimal
// holds (1e-300) is refused, 400 "成交记录不合法" with one error per such
// field, its path the field's name after path_prefix ("rows.3.").
TxFields fields_of(const schemas::TransactionIn& in, const std::string& path_prefix = "");
// "YYYY-MM-DDTHH:MM:SS+00:00" of the runtime's now.
std::string now_text(Runtime& rt);

}  // namespace qx::portfolio
