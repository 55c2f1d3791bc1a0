// Conversion between the table type and DuckDB's vectors, used by the DuckDB
// wrapper only: results are read chunk by chunk and column by column, frames
// are written as whole data chunks through the appender. No cell goes through
// text on either path (except for nested values, which become JSON text).
// Failures met on either path are thrown here too, typed by DuckDB's kind.
#pragma once
#include <duckdb.h>

#include <string>
#include <vector>

#include "core/base/table.h"

namespace qx::db {

// Reads every chunk of a successful result into a table. Throws DuckError for
// a column type with no table kind, or a HUGEINT outside 64 bits.
Table result_to_table(duckdb_result& result);

// Appends the columns' rows as data chunks; the appender's columns must match
// `cols` in order. Throws DuckError when DuckDB refuses a chunk.
void append_columns(duckdb_appender appender, const std::vector<const Column*>& cols);

// Throw the failure of a result or an appender as DuckError, as
// DuckConstraintError when a constraint refused the write, or as
// DuckFatalError when DuckDB will not go on with the instance; `fallback` is
// the message when DuckDB gives none.
[[noreturn]] void throw_duck_error(std::string message, duckdb_error_type type);
[[noreturn]] void throw_result_error(duckdb_result& result, const std::string& fallback);
[[noreturn]] void throw_appender_error(duckdb_appender appender, const std::string& fallback);

// The DuckDB column type that holds a table column kind.
const char* sql_type_of(ColType type);
// The same as the C API's type id (the appender's column types).
duckdb_type duck_type_of(ColType type);

}  // namespace qx::db
