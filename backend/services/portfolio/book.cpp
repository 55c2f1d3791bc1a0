/*
 * Keeps accounts and trades in the user's SQLite database and turns rows and request records into
 * schema objects or the ledger's decimals. A new or edited trade passes fields_of, check_tx and
 * check_trade_date before the write lock is taken. It is then written and replayed on one
 * connection inside ledger_write, so replay_key sees the uncommitted change while it can still be
 * undone. Amounts are written as decimal text and dates as ISO text, which the parsers and date
 * filters rely on.
 */
#include "services/portfolio/book.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "core/app/runtime.h"
#include "core/base/tz.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"
#include "data/symbol_input.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::portfolio {

namespace {

// The order matters as well as the names: update_tx and delete_tx read a row's account and symbol
// by position, as columns 1 and 2.
constexpr std::string_view kTxColumns =
    "id, account_id, symbol, side, qty, price, fee, tax, trade_date, note, import_batch, created_at";

schemas::Account account_of(const db::SqlRow& r) {
  schemas::Account a;
  a.id = r["id"].as_int();
  a.name = r["name"].as_text();
  a.broker = r["broker"].opt_text();
  a.currency = r["currency"].as_text();
  a.created_at = ZonedTime::parse(r["created_at"].as_text()).value_or(ZonedTime{});
  return a;
}

std::int32_t date_cell(const db::Value& v) {
  auto d = parse_iso_date(v.as_text());
  if (!d) throw std::runtime_error("transactions: bad trade_date " + v.as_text());
  return *d;
}

// Bad amounts and trade dates throw, while an unreadable created_at falls back to a default, so a
// damaged timestamp alone does not make a trade unreadable.
schemas::Transaction transaction_of(const db::SqlRow& r) {
  schemas::Transaction t;
  t.id = r["id"].as_int();
  t.account_id = r["account_id"].as_int();
  t.symbol = r["symbol"].as_text();
  t.side = r["side"].as_text();
  t.qty = decimal_cell(r["qty"]).to_double();
  t.price = decimal_cell(r["price"]).to_double();
  t.fee = decimal_cell(r["fee"]).to_double();
  t.tax = decimal_cell(r["tax"]).to_double();
  t.trade_date = IsoDate{date_cell(r["trade_date"])};
  t.note = r["note"].opt_text();
  t.import_batch = r["import_batch"].opt_text();
  t.created_at = ZonedTime::parse(r["created_at"].as_text()).value_or(ZonedTime{});
  return t;
}

std::optional<db::SqlRow> tx_row(db::SQLiteConnection& conn, std::int64_t id) {
  return conn.one(fmt::format("SELECT {} FROM transactions WHERE id = ?", kTxColumns), {id});
}

std::string trimmed_name(std::string_view name) {
  std::string s(data::trim_text(name));
  if (s.empty()) {
    Json errors = Json::array({Json{{"path", "name"}, {"message", "不能为空"}}});
    throw bad_request("账户名称不能为空", Json{{"errors", errors}});
  }
  return s;
}

// Runs the write and the replays on one IMMEDIATE transaction; a failed replay
// rolls everything back and becomes the ledger's BAD_REQUEST.
template <class F>
auto ledger_write(Runtime& rt, F&& fn) {
  // The catch stands outside db::tx because a LedgerError must first leave the transaction, which
  // rolls it back, before it is translated. Other errors, such as not_found from require_account,
  // pass through unchanged.
  auto conn = user_db(rt).connect();
  try {
    return db::tx(conn, [&] { return fn(conn); });
  } catch (const LedgerError& e) {
    throw ledger_bad_request(e);
  }
}

}  // namespace

db::SQLite& user_db(Runtime& rt) {
  if (!rt.sqlite) throw internal_error();
  return *rt.sqlite;
}

std::string now_text(Runtime& rt) {
  return iso_utc(std::chrono::floor<std::chrono::seconds>(rt.now()));
}

// Besides NaN this refuses infinities and numbers a Decimal cannot hold: 1e-300 would need 300
// places, and 38 is the limit.
Decimal decimal_in(double v) {
  auto d = Decimal::from_double(v);
  if (!d) throw bad_request("数值不合法");
  return *d;
}

Decimal decimal_cell(const db::Value& v) {
  // A NULL amount counts as zero. An integer cell converts exactly; any other number goes through
  // its shortest digits, so a stored 0.1 reads as 0.1 and not as its long binary expansion.
  if (v.is_null()) return Decimal();
  if (auto s = v.get_if<std::string>()) {
    if (auto d = Decimal::parse(*s)) return *d;
    throw std::runtime_error("transactions: bad decimal '" + *s + "'");
  }
  if (auto i = v.get_if<std::int64_t>()) return Decimal::of(*i);
  return decimal_in(v.as_double());
}

std::int32_t market_today(Runtime& rt, std::string_view symbol) {
  // The zone decides the day: at 20:00 UTC on the 1st it is already the 2nd in Shanghai.
  const tz::Zone zone = tz::zone_of_market(data::market_of(symbol)).value_or(tz::Zone::Shanghai);
  return tz::local_date(rt.now(), zone);
}

// A trade is never dated after today in its market's zone: a future date is a
// typing slip, and the ledger would hold it in every view from then on.
void check_trade_date(Runtime& rt, std::int32_t trade_date, std::string_view symbol, const std::string& path) {
  const std::int32_t today = market_today(rt, symbol);
  if (trade_date <= today) return;
  const std::string message = "成交日期不能晚于今天（" + iso_date(today) + "）";
  throw bad_request("成交记录不合法", Json{{"errors", Json::array({Json{{"path", path}, {"message", message}}})}});
}

// Errors are gathered over all four amounts before anything is thrown, so one reply names each bad
// field; with the prefix "rows.3." a bad quantity is reported at rows.3.qty. Symbol and side are
// copied as sent, and callers pass the result on to check_tx.
TxFields fields_of(const schemas::TransactionIn& in, const std::string& path_prefix) {
  TxFields f;
  f.account_id = in.account_id;
  f.symbol = in.symbol;
  f.side = in.side;
  // The request's bounds leave only a number too small for a decimal's
  // places (1e-300) without one; it is named by its field, as the bounds are.
  Json errors = Json::array();
  auto amount = [&](std::string_view field, double v) {
    auto d = Decimal::from_double(v);
    if (d) return *d;
    // A number below 1 in size can fail only by needing more than 38 places, since its shortest
    // form has at most 17 digits.
    const char* why = std::abs(v) < 1 ? "数值太小，超出可计算的范围" : "数值超出可计算的范围";
    errors.push_back(Json{{"path", path_prefix + std::string(field)}, {"message", why}});
    return Decimal();
  };
  f.qty = amount("qty", in.qty);
  f.price = amount("price", in.price);
  f.fee = amount("fee", in.fee);
  f.tax = amount("tax", in.tax);
  if (!errors.empty()) throw bad_request("成交记录不合法", Json{{"errors", errors}});
  f.trade_date = in.trade_date.days;
  f.note = in.note;
  return f;
}

// ---- accounts ------------------------------------------------------------------

std::vector<schemas::Account> list_accounts(Runtime& rt) {
  return db::read_each(user_db(rt).query("SELECT * FROM accounts ORDER BY id"), "accounts", account_of);
}

schemas::Account get_account(Runtime& rt, std::int64_t account_id) {
  auto r = user_db(rt).one("SELECT * FROM accounts WHERE id = ?", {account_id});
  if (!r) throw not_found("账户", account_id);
  return account_of(*r);
}

void require_account(db::SQLiteConnection& conn, std::int64_t account_id) {
  if (!conn.one("SELECT 1 FROM accounts WHERE id = ?", {account_id})) throw not_found("账户", account_id);
}

schemas::Account create_account(Runtime& rt, const schemas::AccountIn& in) {
  std::string name = trimmed_name(in.name);
  std::int64_t id = user_db(rt).execute(
      "INSERT INTO accounts (name, broker, currency, created_at) VALUES (?, ?, ?, ?)",
      {name, in.broker, in.currency, now_text(rt)});
  return get_account(rt, id);
}

schemas::Account update_account(Runtime& rt, std::int64_t account_id, const schemas::AccountPatch& patch,
                                bool broker_sent) {
  // Refuses an unknown account before opening a write transaction. The check is repeated inside,
  // since the account may be deleted in between.
  get_account(rt, account_id);
  // Name and broker change together or not at all.
  auto conn = user_db(rt).connect();
  db::tx(conn, [&] {
    require_account(conn, account_id);
    if (patch.name) {
      conn.execute("UPDATE accounts SET name = ? WHERE id = ?", {trimmed_name(*patch.name), account_id});
    }
    if (broker_sent) conn.execute("UPDATE accounts SET broker = ? WHERE id = ?", {patch.broker, account_id});
  });
  return get_account(rt, account_id);
}

void delete_account(Runtime& rt, std::int64_t account_id) {
  auto conn = user_db(rt).connect();
  db::tx(conn, [&] {
    require_account(conn, account_id);
    // The test and the DELETE share one write transaction, so no trade can be added between them
    // and lose its account.
    if (conn.one("SELECT 1 FROM transactions WHERE account_id = ? LIMIT 1", {account_id})) {
      throw conflict("HAS_TRANSACTIONS", "账户里还有成交记录，不能删除");
    }
    conn.execute("DELETE FROM accounts WHERE id = ?", {account_id});
  });
}

// ---- transactions -------------------------------------------------------------------

std::vector<Tx> load_txs(db::SQLiteConnection& conn, std::optional<std::int64_t> account_id,
                         std::optional<std::string> symbol) {
  // Read straight from the statement, the text fields joined into one column:
  // the valuation replays the whole book on every request, and each column
  // call takes the connection's lock.
  std::string where = " WHERE 1 = 1";
  if (account_id) where += " AND account_id = ?1";
  if (symbol) where += " AND symbol = ?2";
  // In SQL, || yields NULL when any part is NULL. A row with a missing amount therefore arrives as
  // an empty string and is refused below as a bad amount, where decimal_cell would read zero.
  std::string sql =
      "SELECT id, account_id, symbol || char(9) || side || char(9) || qty || char(9) || price || char(9) || fee || "
      "char(9) || tax || char(9) || trade_date FROM transactions" + where;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    throw db::SQLiteError::last_of(conn.raw());
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (account_id) sqlite3_bind_int64(raw, 1, *account_id);
  if (symbol) sqlite3_bind_text(raw, 2, symbol->data(), static_cast<int>(symbol->size()), SQLITE_TRANSIENT);
  std::vector<Tx> out;
  // Counts with the same filter to size the vector once. The symbol is always parameter ?2, so
  // with a symbol alone a null must fill slot 1.
  out.reserve(static_cast<std::size_t>(
      conn.scalar("SELECT COUNT(*) FROM transactions" + where,
                  account_id && symbol ? db::Params{*account_id, *symbol}
                  : account_id         ? db::Params{*account_id}
                  : symbol             ? db::Params{nullptr, *symbol}
                                       : db::Params{})
          .as_int()));
  auto bad = [](std::string_view what, std::string_view text) {
    return std::runtime_error("transactions: bad " + std::string(what) + " '" + std::string(text) + "'");
  };
  int rc = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    Tx t;
    t.stored = true;
    t.id = sqlite3_column_int64(raw, 0);
    t.account_id = sqlite3_column_int64(raw, 1);
    // The text is fetched before its byte count, because the fetch may convert the value and
    // change its length. The view lasts only until the next step, so each field is copied or
    // parsed within this turn.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
    std::string_view row(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 2)));
    // Fields stand in SELECT order: symbol, side, amounts at 2 to 5, date at 6. A tab inside the
    // symbol or side would shift the fields after it, so they must hold none.
    std::array<std::string_view, 7> f{};
    for (std::size_t i = 0; i < f.size(); ++i) {
      std::size_t tab = i + 1 < f.size() ? row.find('\t') : std::string_view::npos;
      f[i] = row.substr(0, tab);
      row = tab == std::string_view::npos ? std::string_view() : row.substr(tab + 1);
    }
    t.symbol = std::string(f[0]);
    t.side = side_of(f[1]).value_or(Side::fee);
    Decimal* amounts[] = {&t.qty, &t.price, &t.fee, &t.tax};
    for (std::size_t i = 0; i < 4; ++i) {
      auto d = Decimal::parse(f[2 + i]);
      if (!d) throw bad("amount", f[2 + i]);
      *amounts[i] = *d;
    }
    auto date = parse_iso_date(f[6]);
    if (!date) throw bad("trade_date", f[6]);
    t.trade_date = *date;
    out.push_back(std::move(t));
  }
  // The loop also ends on an error; without this test a partly read book would be returned as if
  // whole.
  if (rc != SQLITE_DONE) throw db::SQLiteError::last_of(conn.raw());
  return out;
}

std::vector<Tx> load_txs(Runtime& rt, std::optional<std::int64_t> account_id, std::optional<std::string> symbol) {
  auto conn = user_db(rt).connect();
  return load_txs(conn, account_id, std::move(symbol));
}

std::int64_t max_tx_id(db::SQLiteConnection& conn) {
  auto v = conn.scalar("SELECT MAX(id) FROM transactions");
  return v.is_null() ? 0 : v.as_int();
}

schemas::Transaction get_tx(Runtime& rt, std::int64_t tx_id) {
  auto conn = user_db(rt).connect();
  auto r = tx_row(conn, tx_id);
  if (!r) throw not_found("成交记录", tx_id);
  return transaction_of(*r);
}

Page<schemas::Transaction> list_txs(Runtime& rt, const schemas::TxQuery& q) {
  std::string sql = fmt::format("SELECT {} FROM transactions WHERE 1 = 1", kTxColumns);
  db::Params params;
  auto add = [&](std::string_view clause, db::Value v) {
    sql += clause;
    params.push_back(std::move(v));
  };
  if (q.account_id) add(" AND account_id = ?", *q.account_id);
  if (q.symbol) {
    data::require_symbol(*q.symbol);  // a code no row can have is named, not answered with an empty page
    add(" AND symbol = ?", *q.symbol);
  }
  // ISO dates put the year first at fixed width, so text order is date order. Both ends are
  // included.
  if (q.start) add(" AND trade_date >= ?", q.start->iso());
  if (q.end) add(" AND trade_date <= ?", q.end->iso());
  // Paging goes by id instead of offset, so trades added meanwhile do not shift the pages.
  if (q.before) add(" AND id < ?", *q.before);
  add(" ORDER BY id DESC LIMIT ?", q.limit);
  Page<schemas::Transaction> page;
  const auto rows = user_db(rt).query(sql, params);
  page.items = db::read_each(rows, "transactions", transaction_of);
  // The page is full by the rows read, a left-out row included.
  if (static_cast<std::int64_t>(rows.size()) == q.limit && !rows.empty()) {
    page.next_cursor = std::to_string(rows.back()["id"].as_int());
  }
  return page;
}

// Opens no transaction itself: the caller must, if a failure at a later row is to undo the earlier
// ones.
std::vector<std::int64_t> insert_txs(db::SQLiteConnection& conn, const std::vector<const TxFields*>& rows,
                                     const std::optional<std::string>& batch, const std::string& created_at) {
  // One prepared statement for the whole batch: an import inserts thousands.
  static constexpr std::string_view sql =
      "INSERT INTO transactions (account_id, symbol, side, qty, price, fee, tax, trade_date, note, import_batch, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    throw db::SQLiteError::last_of(conn.raw());
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The calls below pass temporaries, such
  // as the text of qty.str(), that are gone before sqlite3_step runs.
  auto bind_text = [&](int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(raw, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(raw, i);
  };
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const TxFields* f : rows) {
    // A stepped statement must be reset before it takes new values; on the first turn this does
    // nothing. All eleven slots are bound again each turn, so nothing of the previous row remains.
    sqlite3_reset(raw);
    sqlite3_bind_int64(raw, 1, f->account_id);
    bind_text(2, f->symbol);
    bind_text(3, f->side);
    bind_text(4, f->qty.str());
    bind_text(5, f->price.str());
    bind_text(6, f->fee.str());
    bind_text(7, f->tax.str());
    bind_text(8, iso_date(f->trade_date));
    bind_text(9, f->note);
    bind_text(10, batch);
    bind_text(11, created_at);
    if (sqlite3_step(raw) != SQLITE_DONE) throw db::SQLiteError::last_of(conn.raw());
    ids.push_back(sqlite3_last_insert_rowid(conn.raw()));
  }
  return ids;
}

// Must run after the write and on the same connection, since other connections do not see the
// uncommitted change.
void replay_key(db::SQLiteConnection& conn, std::int64_t account_id, const std::string& symbol,
                std::optional<std::int64_t> written) {
  std::vector<Tx> txs = load_txs(conn, account_id, symbol);
  // An empty written differs from every id, so after a delete all rows count as stored.
  for (Tx& t : txs) t.stored = t.id != written;
  run_ledger(std::move(txs));
}

schemas::Transaction create_tx(Runtime& rt, const schemas::TransactionIn& in) {
  // check_tx comes first, so the date check and the insert both use the fields it returns.
  TxFields f = check_tx(fields_of(in));
  check_trade_date(rt, f.trade_date, f.symbol);
  std::int64_t id = ledger_write(rt, [&](db::SQLiteConnection& conn) {
    require_account(conn, f.account_id);
    std::int64_t new_id = insert_txs(conn, {&f}, std::nullopt, now_text(rt)).front();
    replay_key(conn, f.account_id, f.symbol, new_id);
    return new_id;
  });
  return get_tx(rt, id);
}

schemas::Transaction update_tx(Runtime& rt, std::int64_t tx_id, const schemas::TransactionPatch& p,
                               bool note_sent) {
  schemas::Transaction cur = get_tx(rt, tx_id);
  // The patch is laid over the current record and the whole is checked again, because a change
  // that is fine alone may not suit the other fields.
  schemas::TransactionIn in{cur.account_id, cur.symbol, cur.side, cur.qty, cur.price, cur.fee, cur.tax,
                            cur.trade_date, cur.note};
  if (p.account_id) in.account_id = *p.account_id;
  if (p.symbol) in.symbol = *p.symbol;
  if (p.side) in.side = *p.side;
  if (p.qty) in.qty = *p.qty;
  if (p.price) in.price = *p.price;
  if (p.fee) in.fee = *p.fee;
  if (p.tax) in.tax = *p.tax;
  if (p.trade_date) in.trade_date = *p.trade_date;
  if (note_sent) in.note = p.note;
  TxFields f = check_tx(fields_of(in));
  check_trade_date(rt, f.trade_date, f.symbol);
  ledger_write(rt, [&](db::SQLiteConnection& conn) {
    // Read again inside the transaction: the row may have gone since get_tx, and its old account
    // and symbol are needed after the UPDATE has replaced them.
    auto old = tx_row(conn, tx_id);
    if (!old) throw not_found("成交记录", tx_id);
    require_account(conn, f.account_id);
    conn.execute(
        "UPDATE transactions SET account_id = ?, symbol = ?, side = ?, qty = ?, price = ?, fee = ?, tax = ?, "
        "trade_date = ?, note = ? WHERE id = ?",
        {f.account_id, f.symbol, f.side, f.qty.str(), f.price.str(), f.fee.str(), f.tax.str(), iso_date(f.trade_date),
         f.note, tx_id});
    // As a set, an edit that keeps account and symbol is replayed once. Moving a trade from
    // account 1 to account 2 gives two keys: the old one is replayed without the trade, the new
    // one with it.
    std::set<std::pair<std::int64_t, std::string>> keys = {{(*old)[1].as_int(), (*old)[2].as_text()},
                                                          {f.account_id, f.symbol}};
    for (const auto& [account, symbol] : keys) replay_key(conn, account, symbol, tx_id);
    return 0;
  });
  return get_tx(rt, tx_id);
}

void delete_tx(Runtime& rt, std::int64_t tx_id) {
  get_tx(rt, tx_id);
  ledger_write(rt, [&](db::SQLiteConnection& conn) {
    auto old = tx_row(conn, tx_id);
    if (!old) throw not_found("成交记录", tx_id);
    // The table may be absent, and an UPDATE on a missing table is an error. Journal entries are
    // kept and lose only their link to the trade.
    if (conn.one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'journal_entries'")) {
      conn.execute("UPDATE journal_entries SET transaction_id = NULL WHERE transaction_id = ?", {tx_id});
    }
    conn.execute("DELETE FROM transactions WHERE id = ?", {tx_id});
    // Removing a trade can break the replay of those that remain; a failure here brings back both
    // the trade and the journal links.
    replay_key(conn, (*old)[1].as_int(), (*old)[2].as_text(), std::nullopt);
    return 0;
  });
}

}  // namespace qx::portfolio
