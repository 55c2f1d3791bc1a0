/*
 * Turns a statement file into ledger transactions in two stages. preview decodes the file, maps
 * its columns to fields and parses each row, then returns the usable rows, the errors by line and
 * a count of duplicates without storing anything. commit takes rows, checks them afresh against
 * the stored book and inserts them together or refuses them. Both rely on DuplicateMatcher to skip
 * rows already stored and on ledger_errors to replay stored and new rows as one book. Saved column
 * mappings can replace the automatic recognition in preview.
 */
#include "services/portfolio/importer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"
#include "data/text.h"
#include "services/portfolio/book.h"
#include "services/portfolio/files.h"
#include "services/portfolio/statement.h"

namespace qx::portfolio {

namespace {

const log::Logger import_log("quibex.portfolio.import");

// Builds the same errors list of path and message that the checks over many rows build, for a
// single problem.
Json one_error(std::string path, std::string message) {
  return Json{{"errors", Json::array({Json{{"path", std::move(path)}, {"message", std::move(message)}}})}};
}

// Why the path names no statement we can read, in the user's words: nothing
// there, a folder, a device, pipe or socket, or a path we may not look at;
// nullopt for a regular file.
std::optional<std::string> not_a_file(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (st.type() == fs::file_type::regular) return std::nullopt;
  // Tested before ec, because a missing path may set the error code as well and would then be
  // called unreadable.
  if (st.type() == fs::file_type::not_found) return "文件不存在";
  if (ec) return "文件无法读取";
  if (st.type() == fs::file_type::directory) return "所选路径是文件夹，不是文件";
  return "所选路径不是普通文件（设备、管道或套接字），不能导入";
}

// The statement's bytes after the whole-request checks on the path.
std::string read_statement(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) throw bad_request("文件路径必须是绝对路径");
  if (auto why = not_a_file(p)) throw bad_request(*why);
  std::string ext = lower_ascii(p.extension().string());
  if (ext != ".csv" && ext != ".txt") throw bad_request("只支持 .csv 或 .txt 文件");
  // The limit is exclusive here: a file of exactly MAX_STATEMENT_BYTES is refused too.
  FileRead r = read_user_file(p, MAX_STATEMENT_BYTES, true);
  if (r.status == FileRead::Status::missing) {
    // Replaced since the check above, or there but not ours to read.
    throw bad_request(not_a_file(p).value_or("文件无法读取"));
  }
  if (r.status == FileRead::Status::too_big) throw bad_request("文件超过 20 MB");
  // A member of a local is not moved by a plain return; without the move the whole statement would
  // be copied.
  return std::move(r.data);
}

bool tx_less(const Tx& a, const Tx& b) { return sort_key(a) < sort_key(b); }

// |a - b| <= EPS by comparisons, which never fail: the difference of a
// quantity with many decimals and a large one is more than a decimal holds.
bool within_eps(const Decimal& a, const Decimal& b) { return a <= b + eps() && b <= a + eps(); }

// The cells of a field through the mapping (empty when the field is unmapped).
struct Mapped {
  // The indexes refer to the header's columns. A record can be shorter than the header, so lookups
  // check the bounds and give an empty cell for what is not there.
  std::map<std::string, std::vector<std::size_t>> cols;  // field -> column indexes
  // Borrowed from the record being parsed. preview points it at each record before calling
  // parse_row; looking up a mapped field before that would dereference null.
  const std::vector<std::string>* cells = nullptr;
  bool has(const std::string& f) const { return cols.count(f) > 0; }
  // Gives only the first of several columns mapped to a field; all gives every one, which the fee
  // needs for its sum.
  std::string_view cell(const std::string& f) const {
    auto it = cols.find(f);
    if (it == cols.end() || it->second.empty()) return {};
    std::size_t i = it->second.front();
    return i < cells->size() ? std::string_view((*cells)[i]) : std::string_view();
  }
  std::vector<std::string_view> all(const std::string& f) const {
    std::vector<std::string_view> out;
    auto it = cols.find(f);
    if (it == cols.end()) return out;
    for (std::size_t i : it->second) out.push_back(i < cells->size() ? std::string_view((*cells)[i]) : "");
    return out;
  }
};

struct ParsedRow {
  Tx tx;
  // Where the row stands in the statement, kept so that errors found after parsing can still name
  // it.
  std::int64_t line = 0;
};

// An amount above what a transaction may carry, in the words of the form's
// field checks ("数量不能超过 1000000000000"): the book could not count it.
std::string bound_message(const OverBound& bound) { return std::string(bound.label) + "不能超过 " + bound.max; }

std::optional<std::string> over_bound_message(const Tx& t) {
  auto over = over_bounds(t.qty, t.price, t.fee, t.tax);
  if (over.empty()) return std::nullopt;
  // One message per row is enough, so only the first field over its bound is named.
  return bound_message(over.front());
}

// The numbers of one row's cells, each read by read_number; the first cell
// that holds no number we read, or one beyond its field's bound, is the
// row's problem.
class RowNumbers {
 public:
  // nullopt for a cell without a digit, and for a cell that is the problem.
  std::optional<Decimal> read(std::string_view path, std::string_view cell) {
    const CellNumber n = read_number(cell);
    switch (n.kind) {
      case CellNumber::Kind::number: return n.value;
      // A cell without digits is no problem in itself; the caller decides whether the field may be
      // blank.
      case CellNumber::Kind::none: break;
      case CellNumber::Kind::unreadable: note("无法识别的" + label(path) + "：" + std::string(cell)); break;
      case CellNumber::Kind::beyond: note(path == "amount" ? beyond_amount_ : bound_message(bound_of(path))); break;
    }
    return std::nullopt;
  }
  // What an amount beyond any count means for the row's side (it is
  // checked against the others, or is the price or the fee itself).
  void amount_beyond_is(std::string message) { beyond_amount_ = std::move(message); }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  static std::string label(std::string_view path) {
    return path == "amount" ? "成交金额" : std::string(bound_of(path).label);
  }
  void note(std::string message) {
    // Later problems are dropped, so the order of the read calls decides what the user sees: for a
    // trade quantity, price, fees, tax, then amount.
    if (!problem_) problem_ = std::move(message);
  }
  // Empty until amount_beyond_is is called, so parse_row sets it before it reads any cell.
  std::string beyond_amount_;
  std::optional<std::string> problem_;
};

// One row into transaction fields, or the message of its first problem.
// Dividends are left with the amount in price and converted by the caller.
std::variant<ParsedRow, std::string> parse_row(const Mapped& m, std::int64_t account_id, std::optional<Decimal>& amount) {
  // The checks run from date, side and symbol to the numbers, and the first failure ends the row.
  // The amount goes out through its own parameter because a dividend can be completed only once
  // the holding is known.
  ParsedRow out;
  Tx& t = out.tx;
  t.account_id = account_id;
  auto date = parse_date(m.cell("trade_date"));
  if (!date) return "无法识别的日期：" + std::string(m.cell("trade_date"));
  t.trade_date = *date;
  auto side = parse_side(m.cell("side"));
  if (!side) return "无法识别的业务类型：" + std::string(m.cell("side")) + "，请手动录入";
  t.side = *side_of(*side);
  std::optional<std::string_view> market;
  // An unmapped market passes nullopt and a mapped but blank one an empty text, so parse_symbol
  // can tell the two apart.
  if (m.has("market")) market = m.cell("market");
  auto symbol = parse_symbol(m.cell("symbol_code"), market);
  if (!symbol) return "无法识别证券代码：" + std::string(m.cell("symbol_code"));
  t.symbol = *symbol;
  // Only the cells the side uses are read: a dividend's or a fee's quantity
  // and price are not.
  const bool trade = t.side == Side::buy || t.side == Side::sell;
  RowNumbers numbers;
  numbers.amount_beyond_is(trade                      ? "成交金额与数量×价格不一致"
                           : t.side == Side::dividend ? bound_message(bound_of("price"))
                                                      : bound_message(bound_of("fee")));
  std::optional<Decimal> price;
  if (trade) {
    // The sign is dropped, so a sale written as -100 counts as 100 shares. A blank cell becomes 0
    // and is refused below.
    t.qty = numbers.read("qty", m.cell("qty")).value_or(Decimal()).abs();
    // The price keeps its sign, unlike the quantity: a zero or negative price is refused below.
    price = numbers.read("price", m.cell("price"));
  }
  // Adds up every column mapped to the fee: cells of 5 and 0.1 give 5.1.
  for (auto c : m.all("fee")) t.fee += numbers.read("fee", c).value_or(Decimal()).abs();
  if (m.has("tax")) t.tax = numbers.read("tax", m.cell("tax")).value_or(Decimal()).abs();
  // A fee row whose fee or tax cells carry it leaves its amount unread.
  const bool amount_used = trade || t.side == Side::dividend || (t.fee.is_zero() && t.tax.is_zero());
  amount = m.has("amount") && amount_used ? numbers.read("amount", m.cell("amount")) : std::nullopt;
  // Comes before the rules of each side, so an unreadable quantity is reported as such and not as
  // a quantity of zero.
  if (numbers.problem()) return *numbers.problem();
  switch (t.side) {
    case Side::buy:
    case Side::sell: {
      if (t.qty.is_zero()) return std::string("数量必须大于 0");
      if (!price || price->sign() <= 0) return std::string("价格必须大于 0");
      t.price = price->abs();
      // The bounds are checked before quantity and price are multiplied below.
      if (auto over = over_bound_message(t)) return *over;
      if (amount) {
        // Compared as money: an amount with every decimal a number holds
        // would leave no room for the percentage's two more.
        Decimal a = amount->abs().round(MONEY_PLACES);
        // The larger of 1 and one percent of the amount. An amount of 5000 allows 50, so a product
        // of 4960 passes and 4940 does not; an amount of 60 would allow only 0.6 and gets 1.
        Decimal tolerance = std::max(Decimal::of(1), money(a, Decimal::of(1, 2)));
        if ((money(t.qty, t.price) - a).abs() > tolerance) return std::string("成交金额与数量×价格不一致");
      }
      break;
    }
    case Side::dividend:
      if (!amount) return std::string("分红行需要成交金额列");
      // Quantity and price stay zero here; preview divides the amount by the holding to get the
      // price per share.
      t.qty = Decimal();
      t.price = Decimal();
      break;
    default:  // fee
      t.qty = Decimal();
      t.price = Decimal();
      // The amount stands in for the fee only when the fee and tax cells came to nothing, so a
      // charge is not counted twice.
      if (t.fee.is_zero() && t.tax.is_zero() && amount) t.fee = amount->abs();
      break;
  }
  // Trades were checked above; this catches the other sides, such as a fee whose cells each keep
  // the bound while their sum does not.
  if (auto over = over_bound_message(t)) return *over;
  return out;
}

// The id that preview gave the row for the replay is left out, since it names no stored
// transaction.
schemas::TransactionIn to_in(const Tx& t) {
  schemas::TransactionIn in;
  in.account_id = t.account_id;
  in.symbol = t.symbol;
  in.side = std::string(side_text(t.side));
  in.qty = t.qty.to_double();
  in.price = t.price.to_double();
  in.fee = t.fee.to_double();
  in.tax = t.tax.to_double();
  in.trade_date = IsoDate{t.trade_date};
  return in;
}

std::string batch_name(Runtime& rt, const std::string& label) {
  std::string l(data::trim_text(label));
  if (l.empty()) l = "导入";
  std::time_t now = std::chrono::system_clock::to_time_t(rt.now());
  std::tm local{};
  localtime_r(&now, &local);
  // Fourteen digits and the terminating null fit in 16 bytes. The time is the runtime's clock in
  // local time.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return l + " " + buf;
}

// Needs id, name and mapping among the selected columns; both queries on import_mappings select
// them.
schemas::ImportMapping mapping_of(const db::SqlRow& r) {
  schemas::ImportMapping m;
  m.id = r["id"].as_int();
  m.name = r["name"].as_text();
  m.mapping = parse_json_or_throw(r["mapping"].as_text(), "import_mappings.mapping");
  return m;
}

std::map<std::string, std::vector<Tx>> by_symbol(const std::vector<Tx>& txs) {
  std::map<std::string, std::vector<Tx>> out;
  for (const Tx& t : txs) out[t.symbol].push_back(t);
  return out;
}

}  // namespace

// ---- ledger checks of new rows ---------------------------------------------------------

Decimal holding_at(const std::vector<Tx>& stored, const std::vector<Tx>& accepted, std::int32_t date) {
  std::vector<Tx> list;
  for (const auto* src : {&stored, &accepted}) {
    for (const Tx& t : *src) {
      // Counts what was held going into the day, plus that day's splits. With 100 shares bought
      // earlier and 50 bought on the date itself the answer is built from the 100 alone.
      if (t.trade_date < date || (t.trade_date == date && t.side == Side::split)) list.push_back(t);
    }
  }
  sort_ledger(list);
  LedgerState st;
  for (const Tx& t : list) {
    // A row that fails is passed over and the replay goes on. preview hands its accepted rows to
    // ledger_errors later, which reports such failures.
    try {
      apply(st, t);
    } catch (const LedgerError&) {
    } catch (const DecimalRangeError&) {
    }
  }
  return st.qty;
}

namespace {

// Where a replay failed and the ledger's words: `message` for the row it
// failed at when that row is new, `stored_message` for a stored one.
struct ReplayFailure {
  // Empty when the ledger's error names no transaction; ledger_errors then treats the failure as a
  // stored one.
  std::optional<std::int64_t> tx_id;
  std::string message, stored_message;
  // Set only when the numbers could not be counted, so that the caller can throw the original
  // error again.
  std::optional<UncountableError> uncountable;
};

std::optional<ReplayFailure> replay_failure(std::vector<Tx> list) {
  try {
    // The resulting state is discarded; only whether the replay throws matters here.
    run_ledger(std::move(list));
    return std::nullopt;
  } catch (const LedgerError& e) {
    return ReplayFailure{e.tx_id(), e.message(), e.message(), std::nullopt};
  } catch (const UncountableError& e) {
    // A new row gets the plain range message; the fuller words are kept for a stored transaction.
    return ReplayFailure{e.tx_id(), DecimalRangeError().message(), e.message(), e};
  }
}

}  // namespace

// Returns the rows of fresh that cannot stand in the book, as index and message. Each symbol is
// replayed on its own with its stored and new rows together; a failure marks one new row and the
// replay starts over without it. Each repeated round removes a row, so the loop ends. The marked
// rows then get a second trial.
std::map<std::size_t, std::string> ledger_errors(const std::vector<Tx>& stored, const std::vector<Tx>& fresh,
                                                 std::int64_t max_id) {
  std::map<std::size_t, std::string> bad;
  std::map<std::string, std::vector<std::size_t>> fresh_keys;
  for (std::size_t i = 0; i < fresh.size(); ++i) fresh_keys[fresh[i].symbol].push_back(i);
  auto stored_by = by_symbol(stored);
  auto numbered = [&](std::size_t i) {
    Tx t = fresh[i];
    // Temporary ids lie above every stored one and encode the index: with max_id 500, fresh[0]
    // becomes 501 and fresh[2] becomes 503. The index counts over all of fresh, not within the
    // symbol.
    t.id = max_id + 1 + static_cast<std::int64_t>(i);
    return t;
  };
  for (const auto& [symbol, indexes] : fresh_keys) {
    const std::vector<Tx>& base = stored_by[symbol];
    std::set<std::size_t> remaining(indexes.begin(), indexes.end());
    // remaining is captured by reference, so each call builds the book from the rows still in
    // play.
    auto book_with = [&](std::optional<std::size_t> extra) {
      std::vector<Tx> list = base;
      for (std::size_t i : remaining) list.push_back(numbered(i));
      if (extra) list.push_back(numbered(*extra));
      return list;
    };
    std::vector<std::size_t> set_aside;  // the rows marked bad
    while (true) {
      auto failure = replay_failure(book_with(std::nullopt));
      if (!failure) break;
      const std::int64_t id = failure->tx_id.value_or(0);
      // An id above max_id means a new row failed itself. The index is recovered by the reverse
      // sum: 503 - 500 - 1 is 2.
      if (id > max_id) {
        auto i = static_cast<std::size_t>(id - max_id - 1);
        bad[i] = failure->message;
        remaining.erase(i);
        set_aside.push_back(i);
        continue;
      }
      // A stored transaction failed, so the cause is sought among the new rows before it. With a
      // stored buy of 100 and a later stored sale of 100, a new sale of 50 between them makes the
      // stored sale fail, and the new one is marked.
      auto failed = std::find_if(base.begin(), base.end(), [&](const Tx& t) { return t.id == failure->tx_id; });
      std::optional<std::size_t> last;
      for (std::size_t i : remaining) {
        // Picks the latest remaining new row that sorts before the failed transaction; rows after
        // it cannot have caused the failure.
        if (failed != base.end() && tx_less(numbered(i), *failed) && (!last || tx_less(numbered(*last), numbered(i)))) {
          last = i;
        }
      }
      if (!last) {
        // A stored transaction the book cannot count is named as the book's
        // reads name it; an inconsistency of the stored book alone is left.
        if (failure->uncountable) throw *failure->uncountable;
        // Rows marked so far stay bad without a second trial, and those still remaining go
        // unmarked.
        set_aside.clear();  // no book to try them against
        break;
      }
      bad[*last] = "会导致已有成交记录出错：" + failure->stored_message;
      remaining.erase(*last);
      set_aside.push_back(*last);
    }
    // The last row before a failing stored transaction is not always one
    // that breaks it (100 shares before a split that 1e12 shares before them
    // carry past the book's room): every row set aside is tried again, in
    // ledger order, and kept when the book replays with it.
    std::sort(set_aside.begin(), set_aside.end(),
              [&](std::size_t a, std::size_t b) { return tx_less(numbered(a), numbered(b)); });
    // A row that passes joins remaining at once, so later rows are tried in a book that already
    // has it. A row that fails keeps its message from the first pass.
    for (std::size_t i : set_aside) {
      if (replay_failure(book_with(i))) continue;
      bad.erase(i);
      remaining.insert(i);
    }
  }
  return bad;
}

// Groups the stored transactions by symbol, date and side, keeping quantity and price for
// comparison. Fee and tax take no part in the match.
DuplicateMatcher::DuplicateMatcher(const std::vector<Tx>& stored) {
  for (const Tx& t : stored) pool_[{t.symbol, t.trade_date, static_cast<int>(t.side)}].emplace_back(t.qty, t.price);
}

bool DuplicateMatcher::take(const Tx& row) {
  auto it = pool_.find({row.symbol, row.trade_date, static_cast<int>(row.side)});
  if (it == pool_.end()) return false;
  auto& list = it->second;
  for (auto p = list.begin(); p != list.end(); ++p) {
    if (within_eps(p->first, row.qty) && within_eps(p->second, row.price)) {
      // Each stored transaction can match only once. With two equal buys stored and three in the
      // file, two rows are duplicates and the third is new.
      list.erase(p);
      return true;
    }
  }
  return false;
}

// ---- preview ------------------------------------------------------------------------------

schemas::ImportPreview preview(Runtime& rt, const std::string& path, std::int64_t account_id,
                               std::optional<std::int64_t> mapping_id, const std::optional<std::string>& encoding) {
  std::string bytes = read_statement(path);
  std::string file_name = std::filesystem::path(path).filename().string();
  get_account(rt, account_id);
  std::optional<schemas::ImportMapping> saved;
  if (mapping_id) saved = load_mapping(rt, *mapping_id);
  auto text = decode_statement(bytes, encoding);
  bytes.clear();
  if (!text) throw bad_request("无法识别文件编码");

  std::set<std::string, std::less<>> known = all_synonyms();
  ColumnMap saved_map;
  if (saved) {
    saved_map = mapping_from_json(saved->mapping.get());
    // The saved mapping's own column names count as known too, so a header made of names outside
    // the built-in synonyms can still be found.
    for (const auto& [field, cols] : saved_map) known.insert(cols.begin(), cols.end());
  }
  auto header = find_header(*text, known);
  if (!header) throw bad_request("没有找到表头：前 20 行里没有一行包含至少 3 个可识别的列名");

  schemas::ImportPreview out;
  out.columns = header->columns;
  // A saved mapping replaces the automatic one altogether; the two are not merged.
  ColumnMap map = saved ? saved_map : auto_mapping(header->columns);
  if (saved) {
    out.mapping = *saved;
  } else {
    out.mapping.name = "自动识别";
    out.mapping.mapping = mapping_to_json(map);
  }
  std::vector<Record> records = raw_records(*text, *header);
  // The sample is filled before the check for required columns, so the user sees raw rows even
  // when the mapping must be completed by hand.
  for (std::size_t i = 0; i < records.size() && i < SAMPLE_ROWS; ++i) {
    NamedMap<std::string> row;
    for (std::size_t c = 0; c < out.columns.size(); ++c) {
      // A short record is padded with empty text, so each sample row has every column; cells
      // beyond the header are dropped.
      row.set(out.columns[c], c < records[i].cells.size() ? records[i].cells[c] : std::string());
    }
    out.sample.push_back(std::move(row));
  }

  Mapped m;
  for (const auto& [field, cols] : map) {
    std::vector<std::size_t> idx;
    bool complete = true;
    for (const auto& col : cols) {
      auto it = std::find(out.columns.begin(), out.columns.end(), col);
      if (it == out.columns.end()) complete = false;
      else idx.push_back(static_cast<std::size_t>(it - out.columns.begin()));
    }
    // A field counts as mapped only when all its columns are in the header. A fee mapped to two
    // columns of which one is absent is left out entirely, not summed in part.
    if (complete) m.cols[field] = std::move(idx);
  }
  for (const auto& [field, label] : REQUIRED_FIELDS) {
    if (!m.has(std::string(field))) {
      // No row number, since the problem concerns the whole file; the sort at the end places such
      // errors first.
      out.errors.push_back({std::nullopt, "未识别到" + std::string(label) + "列，请手动指定"});
    }
  }
  // Without the required columns no row can be parsed, so the database is not opened.
  if (!out.errors.empty()) return out;

  auto conn = user_db(rt).connect();
  std::vector<Tx> stored = load_txs(conn, account_id);
  std::int64_t max_id = max_tx_id(conn);
  auto stored_by = by_symbol(stored);
  DuplicateMatcher dups(stored);
  std::map<std::string, std::vector<Tx>> accepted_by;
  std::vector<ParsedRow> accepted;
  for (const Record& rec : records) {
    m.cells = &rec.cells;
    try {
      std::optional<Decimal> amount;
      auto parsed = parse_row(m, account_id, amount);
      if (auto* msg = std::get_if<std::string>(&parsed)) {
        out.errors.push_back({rec.line, *msg});
        continue;
      }
      ParsedRow row = std::get<ParsedRow>(std::move(parsed));
      row.line = rec.line;
      Tx& t = row.tx;
      // Today depends on the symbol, so the check has to wait until the symbol has been parsed.
      if (t.trade_date > market_today(rt, t.symbol)) {
        out.errors.push_back({rec.line, "成交日期晚于今天：" + iso_date(t.trade_date)});
        continue;
      }
      if (t.side == Side::dividend) {
        // Counts the stored book and the rows of this file accepted so far, not those still to be
        // read.
        Decimal held = holding_at(stored_by[t.symbol], accepted_by[t.symbol], t.trade_date);
        if (held <= eps()) {
          out.errors.push_back({rec.line, "分红日没有持仓"});
          continue;
        }
        // parse_row refuses a dividend without an amount, so it is present here, and the check
        // above keeps the divisor positive. An amount of 50 on 100 shares gives 0.5 per share.
        t.price = amount->abs().div(held);
        if (auto over = over_bound_message(t)) {
          out.errors.push_back({rec.line, *over});
          continue;
        }
      }
      // Must follow the dividend step, because the match compares prices and a dividend's price is
      // zero until then.
      if (dups.take(t)) {
        ++out.duplicates;
        continue;
      }
      // Taken before the push, so the id matches the one ledger_errors derives from the same
      // position.
      t.id = max_id + 1 + static_cast<std::int64_t>(accepted.size());
      accepted_by[t.symbol].push_back(t);
      accepted.push_back(std::move(row));
    } catch (const DecimalRangeError& e) {
      // Cells too large to count (an amount of forty digits) are that row's
      // problem, not the whole file's.
      out.errors.push_back({rec.line, e.message()});
    }
  }

  // Keeps the order of accepted, so an index returned by ledger_errors points at the same row in
  // both lists.
  std::vector<Tx> fresh;
  for (const auto& r : accepted) fresh.push_back(r.tx);
  auto bad = ledger_errors(stored, fresh, max_id);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto b = bad.find(i);
    if (b != bad.end()) out.errors.push_back({accepted[i].line, b->second});
    else out.rows.push_back(to_in(accepted[i].tx));
  }
  // Parsing errors and ledger errors were collected separately; sorting merges them by line, and
  // errors of the same line keep their order.
  std::stable_sort(out.errors.begin(), out.errors.end(),
                   [](const auto& a, const auto& b) { return a.row.value_or(0) < b.row.value_or(0); });
  import_log.info("import preview {}: {} raw rows, {} parsed, {} errors, {} duplicates", file_name, records.size(),
          out.rows.size(), out.errors.size(), out.duplicates);
  return out;
}

// ---- commit --------------------------------------------------------------------------------

schemas::ImportResult commit(Runtime& rt, std::int64_t account_id, const std::vector<schemas::TransactionIn>& rows,
                             const std::string& batch_label) {
  get_account(rt, account_id);
  std::string batch = batch_name(rt, batch_label);
  // These checks cover all rows before a connection is opened, so a malformed request never
  // reaches the import transaction.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].account_id != account_id) {
      throw bad_request("导入的行与账户不一致", one_error("rows." + std::to_string(i) + ".account_id", "账户不一致"));
    }
  }
  std::vector<TxFields> fields;
  fields.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    fields.push_back(check_tx(fields_of(rows[i], "rows." + std::to_string(i) + ".")));
  for (std::size_t i = 0; i < fields.size(); ++i)
    check_trade_date(rt, fields[i].trade_date, fields[i].symbol, "rows." + std::to_string(i) + ".trade_date");

  auto conn = user_db(rt).connect();
  // The book is loaded, checked and extended inside one transaction. Unlike preview, which sets
  // bad rows aside, a single bad row here throws before insert_txs is reached and the whole import
  // is refused.
  schemas::ImportResult result = db::tx(conn, [&] {
    schemas::ImportResult res;
    std::vector<Tx> stored = load_txs(conn, account_id);
    std::int64_t max_id = max_tx_id(conn);
    DuplicateMatcher dups(stored);
    std::vector<std::size_t> kept;
    std::vector<Tx> fresh;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Tx t = to_tx(fields[i], std::nullopt);
      if (dups.take(t)) {
        ++res.skipped;
        continue;
      }
      // Maps positions in fresh back to the request. If row 1 of rows 0 to 2 is a duplicate, kept
      // holds 0 and 2, and a failure at fresh index 1 is reported as rows.2.
      kept.push_back(i);
      fresh.push_back(std::move(t));
    }
    auto bad = ledger_errors(stored, fresh, max_id);
    if (!bad.empty()) {
      Json errors = Json::array();
      for (const auto& [k, msg] : bad) {
        errors.push_back(Json{{"path", "rows." + std::to_string(kept[k])}, {"message", msg}});
      }
      // The map is ordered by index, so this is the earliest failing row of the request; it
      // supplies the headline and the row value, while errors lists them all.
      const auto& [first, first_msg] = *bad.begin();
      throw bad_request("成交记录与持仓不一致：" + first_msg,
                        Json{{"errors", errors}, {"row", static_cast<std::int64_t>(kept[first])}});
    }
    std::string created_at = now_text(rt);
    std::vector<const TxFields*> rows_in;
    rows_in.reserve(kept.size());
    // The pointers stay valid because fields lives outside the transaction and is not changed
    // after the checks.
    for (std::size_t k : kept) rows_in.push_back(&fields[k]);
    // All rows of one commit share the batch name and the creation time.
    insert_txs(conn, rows_in, batch, created_at);
    res.inserted = static_cast<std::int64_t>(kept.size());
    return res;
  });
  import_log.info("import commit account {}: {} inserted, {} skipped", account_id, result.inserted, result.skipped);
  return result;
}

// ---- saved mappings -------------------------------------------------------------------------

std::vector<schemas::ImportMapping> list_mappings(Runtime& rt) {
  return db::read_each(user_db(rt).query("SELECT id, name, mapping FROM import_mappings ORDER BY id"), "import_mappings",
                       mapping_of);
}

schemas::ImportMapping load_mapping(Runtime& rt, std::int64_t mapping_id) {
  auto r = user_db(rt).one("SELECT id, name, mapping FROM import_mappings WHERE id = ?", {mapping_id});
  // save_mapping and delete_mapping also go through this lookup.
  if (!r) throw not_found("列映射模板", mapping_id);
  return mapping_of(*r);
}

schemas::ImportMapping save_mapping(Runtime& rt, const std::string& name, const Json& mapping) {
  std::string n(data::trim_text(name));
  if (n.empty()) throw bad_request("模板名称不能为空", one_error("name", "不能为空"));
  // Anything but an object is treated as empty, so it is refused below for its missing required
  // fields.
  Json m = mapping.is_object() ? mapping : Json::object();
  // Unknown fields are gathered first and reported together, so the user can correct them in one
  // go.
  Json unknown = Json::array();
  for (const auto& [key, value] : m.items()) {
    if (std::find(IMPORT_FIELDS.begin(), IMPORT_FIELDS.end(), key) == IMPORT_FIELDS.end()) {
      unknown.push_back(Json{{"path", "mapping." + key}, {"message", "不认识的字段"}});
    }
  }
  if (!unknown.empty()) throw bad_request("映射里有不认识的字段", Json{{"errors", unknown}});
  ColumnMap cols = mapping_from_json(m);
  Json missing = Json::array();
  for (const auto& [field, label] : REQUIRED_FIELDS) {
    auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.first == field; });
    // Missing means absent, mapped to no columns or mapped only to empty names; all_of is true for
    // an empty list, which covers the second case.
    bool empty = it == cols.end() ||
                 std::all_of(it->second.begin(), it->second.end(), [](const std::string& s) { return s.empty(); });
    if (empty) missing.push_back(Json{{"path", "mapping"}, {"message", "缺少" + std::string(label) + "列"}});
  }
  if (!missing.empty()) throw bad_request("映射缺少必需字段", Json{{"errors", missing}});
  // Stores the mapping as it was given, not the parsed columns, which served only for the check.
  std::int64_t id =
      user_db(rt).execute("INSERT INTO import_mappings (name, mapping) VALUES (?, ?)", {n, dump_json(m)});
  // Reading the row back returns what the database holds, including its new id.
  return load_mapping(rt, id);
}

void delete_mapping(Runtime& rt, std::int64_t mapping_id) {
  // Called only for its not-found error: a DELETE that matches no row succeeds, and the caller
  // would not learn that the id was wrong.
  load_mapping(rt, mapping_id);
  user_db(rt).execute("DELETE FROM import_mappings WHERE id = ?", {mapping_id});
}

}  // namespace qx::portfolio
