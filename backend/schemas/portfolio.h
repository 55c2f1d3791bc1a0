// Records of the portfolio routes (/api/v1/portfolio): accounts,
// transactions, positions and the summary, and the statement import's
// preview, commit and saved column mappings. Plain values; safe from any
// thread. Amounts travel as JSON numbers; the service turns each into the
// shortest decimal that reads back to it and computes exactly (see
// services/portfolio/decimal.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

inline constexpr std::size_t MAX_ACCOUNT_NAME = 50;
inline constexpr std::size_t MAX_BROKER = 50;
inline constexpr std::size_t MAX_TX_NOTE = 500;
inline constexpr std::size_t MAX_MAPPING_NAME = 50;
inline constexpr std::size_t MAX_BATCH_LABEL = 50;
// The largest amounts a transaction carries: a trillion shares, a price (cash
// per share, split ratio) of a billion, a fee or a tax of a trillion. No real
// trade comes near them, and they keep the book countable in exact decimals
// of a 128-bit mantissa (about 1.7e38): one trade costs at most about 1e21,
// so a million trades sum below 1e27 and still keep eleven decimal places.
inline constexpr double MAX_TX_QTY = 1e12;
inline constexpr double MAX_TX_PRICE = 1e9;
inline constexpr double MAX_TX_FEE = 1e12;  // fee and tax each

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> broker;
  std::string currency;
  ZonedTime created_at;
};
QX_RECORD(Account, id, name, broker, currency, created_at)

struct AccountIn {
  std::string name;
  std::optional<std::string> broker;
  std::string currency;
  static void rules(schema::Rules<AccountIn>& r) {
    r(&AccountIn::name).no_controls().min_length(1).max_length(MAX_ACCOUNT_NAME).doc("账户名称");
    r(&AccountIn::broker).no_controls().max_length(MAX_BROKER).doc("券商");
    r(&AccountIn::currency).one_of({"CNY", "HKD", "USD"}).doc("记账币种（只作展示）");
  }
};
QX_RECORD(AccountIn, name, broker, currency)

struct AccountPatch {
  std::optional<std::string> name;
  std::optional<std::string> broker;
  static void rules(schema::Rules<AccountPatch>& r) {
    r(&AccountPatch::name).no_controls().min_length(1).max_length(MAX_ACCOUNT_NAME).doc("账户名称");
    r(&AccountPatch::broker).no_controls().max_length(MAX_BROKER).doc("券商");
  }
};
QX_RECORD(AccountPatch, name, broker)

struct TransactionIn {
  std::int64_t account_id = 0;
  std::string symbol;
  std::string side;
  double qty = 0;
  double price = 0;
  double fee = 0;
  double tax = 0;
  IsoDate trade_date;
  std::optional<std::string> note;
  static void rules(schema::Rules<TransactionIn>& r) {
    r(&TransactionIn::symbol).read_as(data::read_symbol).max_length(32).doc("证券代码");
    r(&TransactionIn::side).max_length(16).doc("buy、sell、dividend、fee 或 split");
    r(&TransactionIn::qty).ge(0).le(MAX_TX_QTY).doc("数量");
    r(&TransactionIn::price).ge(0).le(MAX_TX_PRICE).doc("价格；分红为每股现金，拆股为每股变成几股");
    r(&TransactionIn::fee).ge(0).le(MAX_TX_FEE).with_default().doc("佣金等费用");
    r(&TransactionIn::tax).ge(0).le(MAX_TX_FEE).with_default().doc("印花税等税费");
    r(&TransactionIn::note).max_length(MAX_TX_NOTE).doc("备注");
  }
};
QX_RECORD(TransactionIn, account_id, symbol, side, qty, price, fee, tax, trade_date, note)

// Only the fields sent change; `note` sent as null clears the note, any
// other field sent as null stays as it is.
struct TransactionPatch {
  std::optional<std::int64_t> account_id;
  std::optional<std::string> symbol;
  std::optional<std::string> side;
  std::optional<double> qty;
  std::optional<double> price;
  std::optional<double> fee;
  std::optional<double> tax;
  std::optional<IsoDate> trade_date;
  std::optional<std::string> note;
  static void rules(schema::Rules<TransactionPatch>& r) {
    r(&TransactionPatch::symbol).read_as(data::read_symbol).max_length(32);
    r(&TransactionPatch::side).max_length(16);
    r(&TransactionPatch::qty).ge(0).le(MAX_TX_QTY);
    r(&TransactionPatch::price).ge(0).le(MAX_TX_PRICE);
    r(&TransactionPatch::fee).ge(0).le(MAX_TX_FEE);
    r(&TransactionPatch::tax).ge(0).le(MAX_TX_FEE);
    r(&TransactionPatch::note).max_length(MAX_TX_NOTE);
  }
};
QX_RECORD(TransactionPatch, account_id, symbol, side, qty, price, fee, tax, trade_date, note)

struct Transaction {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string symbol;
  std::string side;
  double qty = 0;
  double price = 0;
  double fee = 0;
  double tax = 0;
  IsoDate trade_date;
  std::optional<std::string> note;
  std::optional<std::string> import_batch;
  ZonedTime created_at;
};
QX_RECORD(Transaction, id, account_id, symbol, side, qty, price, fee, tax, trade_date, note, import_batch,
          created_at)

// All amounts of a position are in its own currency.
struct Position {
  std::int64_t account_id = 0;
  std::string symbol;
  std::string name;
  double qty = 0;
  double avg_cost = 0;
  std::optional<double> price;
  std::optional<double> market_value;
  std::string currency;
  std::optional<double> pnl;
  std::optional<double> pnl_pct;
  double realized_pnl = 0;
  std::optional<double> day_pnl;
  std::optional<double> weight_pct;
  std::optional<std::string> industry;
};
QX_RECORD(Position, account_id, symbol, name, qty, avg_cost, price, market_value, currency, pnl, pnl_pct,
          realized_pnl, day_pnl, weight_pct, industry)

struct Allocation {
  std::string name;
  double value_cny = 0;
  double weight_pct = 0;
};
QX_RECORD(Allocation, name, value_cny, weight_pct)

struct PortfolioSummary {
  double total_value_cny = 0;
  double total_cost_cny = 0;
  double total_pnl_cny = 0;
  std::optional<double> day_pnl_cny;
  std::vector<Allocation> by_market;
  std::vector<Allocation> by_industry;
  std::vector<Allocation> by_account;
  NamedMap<double> fx;  // "USDCNY" -> yuan per dollar
  std::optional<ZonedTime> fx_as_of;
};
QX_RECORD(PortfolioSummary, total_value_cny, total_cost_cny, total_pnl_cny, day_pnl_cny, by_market, by_industry,
          by_account, fx, fx_as_of)

struct AccountPath {
  std::int64_t account_id = 0;
};
QX_RECORD(AccountPath, account_id)

struct TxPath {
  std::int64_t tx_id = 0;
};
QX_RECORD(TxPath, tx_id)

struct PositionsQuery {
  std::optional<std::int64_t> account_id;
};
QX_RECORD(PositionsQuery, account_id)

struct TxQuery {
  std::optional<std::int64_t> account_id;
  std::optional<std::string> symbol;
  std::optional<IsoDate> start;
  std::optional<IsoDate> end;
  std::int64_t limit = 100;
  std::optional<std::int64_t> before;
  static void rules(schema::Rules<TxQuery>& r) {
    r(&TxQuery::symbol).read_as(data::read_symbol);
    r(&TxQuery::limit).ge(1).le(500).with_default();
  }
};
QX_RECORD(TxQuery, account_id, symbol, start, end, limit, before)

// ---- statement import -------------------------------------------------------

// A column mapping: ledger field -> the header text of a column (`fee` may
// name a list of columns, whose values are added up).
struct ImportMapping {
  std::optional<std::int64_t> id;
  std::string name;
  schema::AnyJson mapping;
  static void rules(schema::Rules<ImportMapping>& r) {
    r(&ImportMapping::name).no_controls().max_length(MAX_MAPPING_NAME).doc("模板名称");
    r(&ImportMapping::mapping).doc("字段到列名；fee 可以是列名列表");
  }
};
QX_RECORD(ImportMapping, id, name, mapping)

struct MappingPath {
  std::int64_t mapping_id = 0;
};
QX_RECORD(MappingPath, mapping_id)

struct ImportPreviewIn {
  std::string path;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> mapping_id;
  std::optional<std::string> encoding;
  static void rules(schema::Rules<ImportPreviewIn>& r) {
    r(&ImportPreviewIn::path).max_length(4096).doc("对账单文件的绝对路径");
    r(&ImportPreviewIn::encoding).max_length(32).doc("文件编码，如 gbk、utf-8");
  }
};
QX_RECORD(ImportPreviewIn, path, account_id, mapping_id, encoding)

struct ImportRowError {
  std::optional<std::int64_t> row;  // the file's line number
  std::string message;
};
QX_RECORD(ImportRowError, row, message)

struct ImportPreview {
  std::vector<std::string> columns;
  std::vector<NamedMap<std::string>> sample;
  ImportMapping mapping;
  std::vector<TransactionIn> rows;
  std::vector<ImportRowError> errors;
  std::int64_t duplicates = 0;
};
QX_RECORD(ImportPreview, columns, sample, mapping, rows, errors, duplicates)

struct ImportCommitIn {
  std::int64_t account_id = 0;
  std::vector<TransactionIn> rows;
  std::string batch_label = "导入";
  static void rules(schema::Rules<ImportCommitIn>& r) {
    r(&ImportCommitIn::batch_label).no_controls().max_length(MAX_BATCH_LABEL).with_default().doc("批次名称");
  }
};
QX_RECORD(ImportCommitIn, account_id, rows, batch_label)

struct ImportResult {
  std::int64_t inserted = 0;
  std::int64_t skipped = 0;
};
QX_RECORD(ImportResult, inserted, skipped)

}  // namespace qx::schemas
