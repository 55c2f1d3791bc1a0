// Shared pieces of the market store's repositories: compile-time SQL
// conditions, the write generations that let caches notice changes without a
// query, and the frame helpers every repository's writes use (checking needed
// columns, dropping repeated keys so the last row wins).
//
// Used by the repositories of this folder only (the generations are read
// through each repository's own generation functions).
// Thread-safety: WriteGenerations may be used from any thread; the frame
// helpers are plain functions.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/table.h"

namespace qx {

// A SQL fragment that can only come from a string literal of the calling
// code, never from outside input: values always travel as parameters.
struct SqlConst {
  template <std::size_t N>
  consteval SqlConst(const char (&s)[N]) : text(s, N - 1) {}
  std::string_view text;
};

// Monotonic counters raised after every committed write. Each raise takes the
// next value of one process-wide sequence, so a value is never seen twice and
// a reader can compare generations of different keys' caches safely. A key
// never written answers 0.
class WriteGenerations {
 public:
  // The whole repository's generation (raised by every write).
  std::uint64_t all() const { return all_.load(std::memory_order_acquire); }
  // The key's generation; 0 when it was never written in this process.
  std::uint64_t of(std::string_view key) const;
  // Raises the repository's generation (and nothing per key).
  void bump();
  // Raises the generation of each key and of the repository.
  void bump(const std::vector<std::string>& keys);
  void bump(std::string_view key);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> keys_;
  std::atomic<std::uint64_t> all_{0};
};

namespace store {

// Throws std::invalid_argument("<what>: frame has no column <name>") for the
// first listed column the frame lacks.
void require_columns(const Table& frame, const std::vector<std::string>& names, std::string_view what);
// A copy with only the rows whose listed columns are all present (F64: not
// NaN).
Table drop_missing(const Table& frame, const std::vector<std::string>& names);
// A copy keeping, for each value of the key columns, only the last row that
// carries it (in the frame's order). DuckDB does not reject a key twice in one
// insert, and which of the two it keeps is not defined.
Table dedupe_last(const Table& frame, const std::vector<std::string>& key);
// Adds each listed column the frame lacks, all missing, with the given type.
void add_missing(Table& frame, const std::vector<std::string>& names, ColType type);
// A column of one repeated text / integer / date value of `rows` rows.
Column text_column(std::string name, std::string_view value, std::size_t rows);
Column int_column(std::string name, ColType type, std::int64_t value, std::size_t rows);
// The distinct texts of a text column, in first-seen order.
std::vector<std::string> distinct_texts(const Column& c);
// A one-column frame `symbol` of the given texts (for registered lists).
Table symbol_frame(const std::vector<std::string>& symbols, std::string_view name = "symbol");

}  // namespace store
}  // namespace qx
