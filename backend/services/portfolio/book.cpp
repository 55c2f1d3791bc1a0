#include "services/portfolio/book.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>

#include "core/app/runtime.h"
#include "core/db/sqlite.h"
#include "data/text.h"

namespace qx::portfolio {

namespace {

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

Tx tx_of(const db::SqlRow& r) {
  Tx t;
  t.id = r[0].as_int();
  t.account_id = r[1].as_int();
  t.symbol = r[2].as_text();
  t.side = side_of(r[3].as_text()).value_or(Side::fee);
  t.qty = decimal_cell(r[4]);
  t.price = decimal_cell(r[5]);
  t.fee = decimal_cell(r[6]);
  t.tax = decimal_cell(r[7]);
  t.trade_date = date_cell(r[8]);
  return t;
}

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

Decimal decimal_in(double v) {
  auto d = Decimal::from_double(v);
  if (!d) throw bad_request("数值不合法");
  return *d;
}

Decimal decimal_cell(const db::Value& v) {
  if (v.is_null()) return Decimal();
  if (auto s = v.get_if<std::string>()) {
    if (auto d = Decimal::parse(*s)) return *d;
    throw std::runtime_error("transactions: bad decimal '" + *s + "'");
  }
  if (auto i = v.get_if<std::int64_t>()) return Decimal::of(*i);
  return decimal_in(v.as_double());
}

TxFields fields_of(const schemas::TransactionIn& in) {
  TxFields f;
  f.account_id = in.account_id;
  f.symbol = in.symbol;
  f.side = in.side;
  f.qty = decimal_in(in.qty);
  f.price = decimal_in(in.price);
  f.fee = decimal_in(in.fee);
  f.tax = decimal_in(in.tax);
  f.trade_date = in.trade_date.days;
  f.note = in.note;
  return f;
}

// ---- accounts ------------------------------------------------------------------

std::vector<schemas::Account> list_accounts(Runtime& rt) {
  std::vector<schemas::Account> out;
  for (const auto& r : user_db(rt).query("SELECT * FROM accounts ORDER BY id")) out.push_back(account_of(r));
  return out;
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
  get_account(rt, account_id);
  if (patch.name) {
    user_db(rt).execute("UPDATE accounts SET name = ? WHERE id = ?", {trimmed_name(*patch.name), account_id});
  }
  if (broker_sent) user_db(rt).execute("UPDATE accounts SET broker = ? WHERE id = ?", {patch.broker, account_id});
  return get_account(rt, account_id);
}

void delete_account(Runtime& rt, std::int64_t account_id) {
  auto conn = user_db(rt).connect();
  db::tx(conn, [&] {
    require_account(conn, account_id);
    if (conn.one("SELECT 1 FROM transactions WHERE account_id = ? LIMIT 1", {account_id})) {
      throw conflict("HAS_TRANSACTIONS", "账户里还有成交记录，不能删除");
    }
    conn.execute("DELETE FROM accounts WHERE id = ?", {account_id});
  });
}

// ---- transactions -------------------------------------------------------------------

std::vector<Tx> load_txs(db::SQLiteConnection& conn, std::optional<std::int64_t> account_id,
                         std::optional<std::string> symbol) {
  std::string sql = fmt::format("SELECT {} FROM transactions WHERE 1 = 1", kTxColumns);
  db::Params params;
  if (account_id) {
    sql += " AND account_id = ?";
    params.emplace_back(*account_id);
  }
  if (symbol) {
    sql += " AND symbol = ?";
    params.emplace_back(*symbol);
  }
  std::vector<Tx> out;
  for (const auto& r : conn.query(sql, params)) out.push_back(tx_of(r));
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
  if (q.symbol) add(" AND symbol = ?", *q.symbol);
  if (q.start) add(" AND trade_date >= ?", q.start->iso());
  if (q.end) add(" AND trade_date <= ?", q.end->iso());
  if (q.before) add(" AND id < ?", *q.before);
  add(" ORDER BY id DESC LIMIT ?", q.limit);
  Page<schemas::Transaction> page;
  for (const auto& r : user_db(rt).query(sql, params)) page.items.push_back(transaction_of(r));
  if (static_cast<std::int64_t>(page.items.size()) == q.limit && !page.items.empty()) {
    page.next_cursor = std::to_string(page.items.back().id);
  }
  return page;
}

std::int64_t insert_tx(db::SQLiteConnection& conn, const TxFields& f, const std::optional<std::string>& batch,
                       const std::string& created_at) {
  return conn.execute(
      "INSERT INTO transactions (account_id, symbol, side, qty, price, fee, tax, trade_date, note, import_batch, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {f.account_id, f.symbol, f.side, f.qty.str(), f.price.str(), f.fee.str(), f.tax.str(), iso_date(f.trade_date),
       f.note, batch, created_at});
}

void replay_key(db::SQLiteConnection& conn, std::int64_t account_id, const std::string& symbol) {
  run_ledger(load_txs(conn, account_id, symbol));
}

schemas::Transaction create_tx(Runtime& rt, const schemas::TransactionIn& in) {
  TxFields f = check_tx(fields_of(in));
  std::int64_t id = ledger_write(rt, [&](db::SQLiteConnection& conn) {
    require_account(conn, f.account_id);
    std::int64_t new_id = insert_tx(conn, f, std::nullopt, now_text(rt));
    replay_key(conn, f.account_id, f.symbol);
    return new_id;
  });
  return get_tx(rt, id);
}

schemas::Transaction update_tx(Runtime& rt, std::int64_t tx_id, const schemas::TransactionPatch& p,
                               bool note_sent) {
  schemas::Transaction cur = get_tx(rt, tx_id);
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
  ledger_write(rt, [&](db::SQLiteConnection& conn) {
    auto old = tx_row(conn, tx_id);
    if (!old) throw not_found("成交记录", tx_id);
    require_account(conn, f.account_id);
    conn.execute(
        "UPDATE transactions SET account_id = ?, symbol = ?, side = ?, qty = ?, price = ?, fee = ?, tax = ?, "
        "trade_date = ?, note = ? WHERE id = ?",
        {f.account_id, f.symbol, f.side, f.qty.str(), f.price.str(), f.fee.str(), f.tax.str(), iso_date(f.trade_date),
         f.note, tx_id});
    std::set<std::pair<std::int64_t, std::string>> keys = {{(*old)[1].as_int(), (*old)[2].as_text()},
                                                          {f.account_id, f.symbol}};
    for (const auto& [account, symbol] : keys) replay_key(conn, account, symbol);
    return 0;
  });
  return get_tx(rt, tx_id);
}

void delete_tx(Runtime& rt, std::int64_t tx_id) {
  get_tx(rt, tx_id);
  ledger_write(rt, [&](db::SQLiteConnection& conn) {
    auto old = tx_row(conn, tx_id);
    if (!old) throw not_found("成交记录", tx_id);
    if (conn.one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'journal_entries'")) {
      conn.execute("UPDATE journal_entries SET transaction_id = NULL WHERE transaction_id = ?", {tx_id});
    }
    conn.execute("DELETE FROM transactions WHERE id = ?", {tx_id});
    replay_key(conn, (*old)[1].as_int(), (*old)[2].as_text());
    return 0;
  });
}

}  // namespace qx::portfolio
