// Table: the one in-memory table type for outside data and market data
// (canonical spot/daily/minute tables, bar frames, query results). Columns are
// typed vectors: f64 uses NaN for a missing value; every other type keeps a
// validity mask. Tables carry attributes besides their rows (the as-of time,
// and named text values such as a filer's name).
// A Table is a plain value; once cached it is shared read-only as TablePtr.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

enum class ColType : std::uint8_t {
  F64,      // double, NaN = missing
  I64,      // nullable 64-bit integer
  Text,     // nullable UTF-8 text
  Bool,     // nullable boolean (stored as 0/1 in i64)
  Date,     // nullable calendar date: days since 1970-01-01 (in i64)
  Instant,  // nullable UTC instant: microseconds since the epoch (in i64)
  Json,     // nullable JSON text (in str)
};

const char* col_type_name(ColType t);

struct Column {
  std::string name;
  ColType type = ColType::F64;
  std::vector<double> f64;        // F64
  std::vector<std::int64_t> i64;  // I64, Bool, Date, Instant
  std::vector<std::string> str;   // Text, Json
  std::vector<std::uint8_t> valid;  // all but F64: 1 present, 0 missing

  Column() = default;
  Column(std::string n, ColType t) : name(std::move(n)), type(t) {}

  std::size_t size() const;
  bool is_null(std::size_t row) const;
  void reserve(std::size_t n);
  void resize(std::size_t n);  // new cells are missing

  void push_null();
  void push(double v);                // F64 (and I64/Bool/Date/Instant: NaN becomes null)
  void push_int(std::int64_t v);      // I64, Bool, Date, Instant (F64: converted)
  void push_text(std::string v);      // Text, Json
  void push_bool(bool v) { push_int(v ? 1 : 0); }

  // Value as a double: F64 as is; integer kinds converted; missing or text is NaN.
  double number(std::size_t row) const;
  std::optional<std::int64_t> integer(std::size_t row) const;
  // Text kinds: the text, or nullopt when missing; other kinds nullopt.
  std::optional<std::string_view> text(std::size_t row) const;

  static Column of_f64(std::string name, std::vector<double> values);
  static Column of_i64(std::string name, std::vector<std::int64_t> values);
  static Column of_text(std::string name, std::vector<std::string> values);
};

class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Column> cols);

  std::size_t rows() const { return cols_.empty() ? 0 : cols_.front().size(); }
  std::size_t num_cols() const { return cols_.size(); }
  bool empty() const { return rows() == 0; }

  const std::vector<Column>& columns() const { return cols_; }
  std::vector<Column>& columns() { return cols_; }
  std::vector<std::string> column_names() const;

  bool has(std::string_view name) const { return find(name) != nullptr; }
  const Column* find(std::string_view name) const;
  Column* find(std::string_view name);
  // Throws std::out_of_range for an unknown column.
  const Column& col(std::string_view name) const;
  Column& col(std::string_view name);

  // Adds or replaces a column; a column of another length than the table's
  // rows (when the table has columns) throws std::invalid_argument.
  Column& set(Column c);
  Column& add(std::string name, ColType type);  // an all-missing column of the table's length
  void drop(std::string_view name);

  // A new table with the given rows (in the given order).
  Table take(const std::vector<std::size_t>& rows) const;
  // A new table with only these columns (missing ones skipped), in this order.
  Table select(const std::vector<std::string>& names) const;

  // Attributes travel with the rows.
  std::optional<std::int64_t> as_of_us;          // UTC microseconds
  std::map<std::string, std::string> attrs;      // other named values

 private:
  std::vector<Column> cols_;
};

using TablePtr = std::shared_ptr<const Table>;

inline double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace qx
