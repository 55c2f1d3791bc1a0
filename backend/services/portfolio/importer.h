// Broker statement import into one account of the book: a preview that reads
// the file the user picked (by absolute path), finds its header, maps its
// columns, parses every row and reports what would be imported, what is a
// duplicate and what is wrong, line by line; and a commit that writes the
// confirmed rows in one IMMEDIATE transaction, skipping duplicates again and
// refusing anything that would break the book. Column mappings can be saved.
//
// The file is never trusted: it is opened without blocking, checked on the
// open descriptor (a regular file under MAX_STATEMENT_BYTES) and read up to
// that limit only. Only the file's name and counts are logged, never cells
// or the path.
//
// Thread-safety: no state; the preview only reads; the commit's checks and
// inserts share one write transaction.
//
// Errors (QxError): BAD_REQUEST with the messages of the file checks
// ("文件路径必须是绝对路径", "文件不存在", "所选路径是文件夹，不是文件",
// "所选路径不是普通文件（…）", "文件无法读取", "只支持 .csv 或 .txt 文件",
// "文件超过 20 MB", "无法识别文件编码", "没有找到表头：…"), of the mappings
// ("模板名称不能为空", "映射里有不认识的字段", "映射缺少必需字段") and of
// the commit ("导入的行与账户不一致", "成交记录与持仓不一致：…" with
// detail.errors and row); NOT_FOUND "账户", "列映射模板"; the refusal
// naming a stored transaction the replay cannot count (rethrow_uncountable).
// Row problems of a preview, an amount above its bound or too large to count
// and a number cell in a form not read ("无法识别的费用：5.10元") included, are
// never failures: they are its `errors`.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schemas/portfolio.h"
#include "services/portfolio/ledger.h"

namespace qx {
struct Runtime;
}

namespace qx::portfolio {

schemas::ImportPreview preview(Runtime& rt, const std::string& path, std::int64_t account_id,
                               std::optional<std::int64_t> mapping_id, const std::optional<std::string>& encoding);
schemas::ImportResult commit(Runtime& rt, std::int64_t account_id, const std::vector<schemas::TransactionIn>& rows,
                             const std::string& batch_label);

std::vector<schemas::ImportMapping> list_mappings(Runtime& rt);
schemas::ImportMapping save_mapping(Runtime& rt, const std::string& name, const Json& mapping);
void delete_mapping(Runtime& rt, std::int64_t mapping_id);
schemas::ImportMapping load_mapping(Runtime& rt, std::int64_t mapping_id);

// The quantity of `symbol` held in ledger order before `date` (splits dated on
// it included), over the stored transactions and the file rows accepted so
// far; a transaction that fails the replay or cannot be counted is skipped.
Decimal holding_at(const std::vector<Tx>& stored_of_symbol, const std::vector<Tx>& accepted_of_symbol,
                   std::int32_t date);

// The new rows that would break the book, by index into `fresh`, with their
// messages. `stored` are the account's stored transactions; fresh rows get
// ids after max_id in their order. Only the keys of fresh rows are replayed.
// A row set aside on the way (the last one before a stored transaction that
// fails) is kept after all when the book replays with it beside the rows
// kept, so that only rows that break the book are named.
// A new row the replay cannot count is bad with "数值超出可计算的范围"; a
// stored one that no new row before it can be blamed for raises its
// UncountableError, as the book's reads name it.
std::map<std::size_t, std::string> ledger_errors(const std::vector<Tx>& stored, const std::vector<Tx>& fresh,
                                                 std::int64_t max_id);

// Pairs new rows one to one with stored transactions of the same account,
// symbol, date and side whose quantity and price differ by at most 0.000001;
// true for each row that found one.
class DuplicateMatcher {
 public:
  explicit DuplicateMatcher(const std::vector<Tx>& stored);
  bool take(const Tx& row);

 private:
  std::map<std::tuple<std::string, std::int32_t, int>, std::vector<std::pair<Decimal, Decimal>>> pool_;
};

}  // namespace qx::portfolio
