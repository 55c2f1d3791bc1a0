/*
 * Copies DuckDB results into table columns and table columns back into DuckDB, and turns DuckDB
 * failures into typed exceptions. On the way in, each result column gets a reader chosen from its
 * logical type, and the fetched chunks are then appended to the columns through those readers;
 * nested cells take a recursive JSON conversion and end up as dumped text. On the way out, one
 * data chunk is filled and appended repeatedly. Both directions share the same conventions: NaN
 * marks a NULL double, the other kinds carry a valid flag, and instants are microseconds.
 */
#include "core/db/duck_convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"
#include "core/db/duck.h"

namespace qx::db {
namespace {

// Owns one logical type handle and destroys it once. Declaring the move operations removes
// copying, so two owners cannot hold the same handle.
struct DuckConvertLogicalType {
  duckdb_logical_type t = nullptr;
  DuckConvertLogicalType() = default;
  explicit DuckConvertLogicalType(duckdb_logical_type x) : t(x) {}
  DuckConvertLogicalType(DuckConvertLogicalType&& o) noexcept : t(o.t) { o.t = nullptr; }
  // Swapping hands the old handle to the source, whose destructor then releases it.
  DuckConvertLogicalType& operator=(DuckConvertLogicalType&& o) noexcept {
    std::swap(t, o.t);
    return *this;
  }
  ~DuckConvertLogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
};

// Releases its chunk at the end of the scope, also when a conversion throws halfway. Pointers into
// the chunk's vectors die with it, so cells must be copied out before then.
struct Chunk {
  duckdb_data_chunk c = nullptr;
  ~Chunk() {
    if (c) duckdb_destroy_data_chunk(&c);
  }
};

// DuckDB keeps strings of up to 12 bytes inside the struct and longer ones behind a pointer. The
// view may therefore point into `s` itself: taking `s` by value would leave a short string
// dangling. Callers copy the view into a std::string while the chunk still lives.
inline std::string_view str_of(const duckdb_string_t& s) {
  const std::uint32_t len = s.value.inlined.length;
  if (len <= 12) return {s.value.inlined.inlined, len};
  return {s.value.pointer.ptr, len};
}

// One bit per row, set when the cell is not NULL; a null mask means that the vector has no NULLs.
// Row 70 is bit 6 of word 1, as 70 >> 6 is 1 and 70 & 63 is 6.
inline bool row_valid(const std::uint64_t* validity, idx_t row) {
  return !validity || (validity[row >> 6] >> (row & 63)) & 1;
}

// Gives the divisor for a decimal scale; scale 0 gives 1, which leaves the value unchanged.
double pow10(int n) {
  double r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

double hugeint_to_double(const duckdb_hugeint& h) {
  return static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower);
}

// The value is upper * 2^64 + lower, so it fits when the upper half merely extends the sign of the
// lower one. For -5, upper is -1 and lower is 2^64 - 5, and the cast gives -5; upper 0 with lower
// 2^63 is one too large and throws.
std::int64_t hugeint_to_i64(const duckdb_hugeint& h) {
  const bool fits = (h.upper == 0 && h.lower <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
                    (h.upper == -1 && h.lower >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()));
  if (!fits) throw DuckError("integer result does not fit in 64 bits");
  return static_cast<std::int64_t>(h.lower);
}

std::string uuid_text(const duckdb_hugeint& h) {
  // DuckDB stores UUIDs with the top bit flipped so that they sort as text.
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  // 32 hex digits, 4 hyphens and the terminating zero. The upper half supplies the first three
  // groups (32, 16 and 16 bits), the lower half the last two (16 and 48 bits).
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(upper >> 32),
                static_cast<unsigned>((upper >> 16) & 0xffff), static_cast<unsigned>(upper & 0xffff),
                static_cast<unsigned>(h.lower >> 48), static_cast<unsigned long long>(h.lower & 0xffffffffffffULL));
  return buf;
}

// The three parts stay separate because a month has no fixed number of days, so they cannot be
// folded into one unit. One month, two days and 500 microseconds give "1 months 2 days 500 us".
std::string interval_text(const duckdb_interval& iv) {
  return std::to_string(iv.months) + " months " + std::to_string(iv.days) + " days " + std::to_string(iv.micros) +
         " us";
}

// Takes microseconds since midnight and adds six fraction digits only when there is a fraction:
// 3661000500 gives "01:01:01.000500". Hours are not wrapped, so the end of the day, 86400000000,
// reads "24:00:00".
std::string time_text(std::int64_t micros) {
  char buf[32];
  const std::int64_t s = micros / 1000000;
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  std::string out = buf;
  if (micros % 1000000) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros % 1000000));
    out += buf;
  }
  return out;
}

// DuckDB allocates the returned text, so it is copied first and then released with duckdb_free. A
// missing entry gives an empty string.
std::string enum_text(duckdb_logical_type lt, std::uint64_t index) {
  char* v = duckdb_enum_dictionary_value(lt, index);
  std::string out = v ? v : "";
  if (v) duckdb_free(v);
  return out;
}

// DuckDB stores enum cells as dictionary indexes in the narrowest unsigned type that suits the
// dictionary size. Reading with another width would pick up bytes of neighbouring rows.
std::uint64_t enum_index(duckdb_logical_type lt, const void* data, idx_t row) {
  switch (duckdb_enum_internal_type(lt)) {
    case DUCKDB_TYPE_UTINYINT: return static_cast<const std::uint8_t*>(data)[row];
    case DUCKDB_TYPE_USMALLINT: return static_cast<const std::uint16_t*>(data)[row];
    default: return static_cast<const std::uint32_t*>(data)[row];
  }
}

// The stored integer is the value times 10^scale, so 12345 with scale 2 gives 123.45. The
// precision of the column decides the storage width, hence the switch on the internal type.
double decimal_value(duckdb_logical_type lt, const void* data, idx_t row) {
  const double scale = pow10(duckdb_decimal_scale(lt));
  switch (duckdb_decimal_internal_type(lt)) {
    case DUCKDB_TYPE_SMALLINT: return static_cast<const std::int16_t*>(data)[row] / scale;
    case DUCKDB_TYPE_INTEGER: return static_cast<const std::int32_t*>(data)[row] / scale;
    case DUCKDB_TYPE_BIGINT: return static_cast<double>(static_cast<const std::int64_t*>(data)[row]) / scale;
    default: return hugeint_to_double(static_cast<const duckdb_hugeint*>(data)[row]) / scale;
  }
}

// One cell of any type as a JSON value; used for nested types only.
Json cell_json(duckdb_vector vec, duckdb_logical_type lt, idx_t row) {
  // `row` indexes this vector, not the result: for nested types the recursion passes positions in
  // the child vector, which has its own validity mask and data.
  const std::uint64_t* validity = duckdb_vector_get_validity(vec);
  // Must come before any read of the data, since the slot under a NULL holds no meaningful value.
  // A NULL list thus becomes JSON null, while an empty one becomes [].
  if (!row_valid(validity, row)) return nullptr;
  const void* data = duckdb_vector_get_data(vec);
  switch (duckdb_get_type_id(lt)) {
    case DUCKDB_TYPE_BOOLEAN: return static_cast<const bool*>(data)[row];
    case DUCKDB_TYPE_TINYINT: return static_cast<const std::int8_t*>(data)[row];
    case DUCKDB_TYPE_SMALLINT: return static_cast<const std::int16_t*>(data)[row];
    case DUCKDB_TYPE_INTEGER: return static_cast<const std::int32_t*>(data)[row];
    case DUCKDB_TYPE_BIGINT: return static_cast<const std::int64_t*>(data)[row];
    case DUCKDB_TYPE_UTINYINT: return static_cast<const std::uint8_t*>(data)[row];
    case DUCKDB_TYPE_USMALLINT: return static_cast<const std::uint16_t*>(data)[row];
    case DUCKDB_TYPE_UINTEGER: return static_cast<const std::uint32_t*>(data)[row];
    case DUCKDB_TYPE_UBIGINT: return static_cast<const std::uint64_t*>(data)[row];
    case DUCKDB_TYPE_HUGEINT: return hugeint_to_double(static_cast<const duckdb_hugeint*>(data)[row]);
    case DUCKDB_TYPE_FLOAT: return static_cast<const float*>(data)[row];
    case DUCKDB_TYPE_DOUBLE: return static_cast<const double*>(data)[row];
    case DUCKDB_TYPE_DECIMAL: return decimal_value(lt, data, row);
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB: return std::string(str_of(static_cast<const duckdb_string_t*>(data)[row]));
    case DUCKDB_TYPE_DATE: return iso_date(static_cast<const std::int32_t*>(data)[row]);
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: return iso_utc_micros(static_cast<const std::int64_t*>(data)[row]);
    // The time formatter takes microseconds, so the other units are scaled first: seconds times
    // 1000000, milliseconds times 1000, nanoseconds divided by 1000.
    case DUCKDB_TYPE_TIMESTAMP_S: return iso_utc_micros(static_cast<const std::int64_t*>(data)[row] * 1000000);
    case DUCKDB_TYPE_TIMESTAMP_MS: return iso_utc_micros(static_cast<const std::int64_t*>(data)[row] * 1000);
    case DUCKDB_TYPE_TIMESTAMP_NS: return iso_utc_micros(static_cast<const std::int64_t*>(data)[row] / 1000);
    case DUCKDB_TYPE_TIME: return time_text(static_cast<const std::int64_t*>(data)[row]);
    case DUCKDB_TYPE_INTERVAL: return interval_text(static_cast<const duckdb_interval*>(data)[row]);
    case DUCKDB_TYPE_UUID: return uuid_text(static_cast<const duckdb_hugeint*>(data)[row]);
    case DUCKDB_TYPE_ENUM: return enum_text(lt, enum_index(lt, data, row));
    // The lists of all rows lie in one child vector, and each row holds only an offset and a
    // length. Offset 3 with length 2 reads child rows 3 and 4.
    case DUCKDB_TYPE_LIST: {
      const auto& e = static_cast<const duckdb_list_entry*>(data)[row];
      duckdb_vector child = duckdb_list_vector_get_child(vec);
      DuckConvertLogicalType ct(duckdb_list_type_child_type(lt));
      Json arr = Json::array();
      for (idx_t k = 0; k < e.length; ++k) arr.push_back(cell_json(child, ct.t, e.offset + k));
      return arr;
    }
    // Arrays have a fixed size and need no entries: row r starts at child position r * n. With n =
    // 3, row 2 covers child rows 6 to 8.
    case DUCKDB_TYPE_ARRAY: {
      const idx_t n = duckdb_array_type_array_size(lt);
      duckdb_vector child = duckdb_array_vector_get_child(vec);
      DuckConvertLogicalType ct(duckdb_array_type_child_type(lt));
      Json arr = Json::array();
      for (idx_t k = 0; k < n; ++k) arr.push_back(cell_json(child, ct.t, row * n + k));
      return arr;
    }
    // Each field has its own child vector that runs parallel to the struct's, so the same `row` is
    // used for every field.
    case DUCKDB_TYPE_STRUCT: {
      Json obj = Json::object();
      const idx_t n = duckdb_struct_type_child_count(lt);
      for (idx_t k = 0; k < n; ++k) {
        char* name = duckdb_struct_type_child_name(lt, k);
        DuckConvertLogicalType ct(duckdb_struct_type_child_type(lt, k));
        obj[name ? name : ""] = cell_json(duckdb_struct_vector_get_child(vec, k), ct.t, row);
        // The field name is allocated by DuckDB for the caller and is released once the member has
        // been stored under it.
        if (name) duckdb_free(name);
      }
      return obj;
    }
    case DUCKDB_TYPE_MAP: {
      // A map is a list of {key, value} structs; keys become JSON member names.
      const auto& e = static_cast<const duckdb_list_entry*>(data)[row];
      duckdb_vector entries = duckdb_list_vector_get_child(vec);
      duckdb_vector keys = duckdb_struct_vector_get_child(entries, 0);
      duckdb_vector vals = duckdb_struct_vector_get_child(entries, 1);
      DuckConvertLogicalType kt(duckdb_map_type_key_type(lt));
      DuckConvertLogicalType vt(duckdb_map_type_value_type(lt));
      Json obj = Json::object();
      for (idx_t k = 0; k < e.length; ++k) {
        Json key = cell_json(keys, kt.t, e.offset + k);
        // A string key is taken as it is, because dumping it would add quotes; other keys use
        // their JSON text, so the integer key 7 becomes the member "7".
        obj[key.is_string() ? key.get<std::string>() : key.dump()] = cell_json(vals, vt.t, e.offset + k);
      }
      return obj;
    }
    default: throw DuckError("unsupported nested value type");
  }
}

// How one result column is read into the table.
enum class Read {
  // Several of these fill the same table kind but differ in storage width or time unit, which is
  // why the table kind alone cannot select the reader: I8 and TsMs both end in the i64 column.
  Bool, I8, I16, I32, I64, U8, U16, U32, U64, Huge, F32, F64, Decimal, Text, Date, Ts, TsS, TsMs, TsNs, Time,
  Interval, Uuid, Enum, Nested
};

// Pairs the chosen reader with the column's logical type. Decimal, Enum and Nested consult the
// type for every cell (scale, dictionary, child types), so it must live until the last chunk has
// been read.
struct ColumnReader {
  Read how;
  DuckConvertLogicalType type;
};

// Yields two results that must match: the reader as the return value and the table kind through
// `kind`. A type outside the cases throws before any chunk is fetched.
ColumnReader reader_for(duckdb_logical_type lt, ColType& kind) {
  const duckdb_type id = duckdb_get_type_id(lt);
  // Sets the kind and passes the reader through, so that each case names both together.
  auto r = [&](Read how, ColType k) {
    kind = k;
    return how;
  };
  Read how;
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: how = r(Read::Bool, ColType::Bool); break;
    case DUCKDB_TYPE_TINYINT: how = r(Read::I8, ColType::I64); break;
    case DUCKDB_TYPE_SMALLINT: how = r(Read::I16, ColType::I64); break;
    case DUCKDB_TYPE_INTEGER: how = r(Read::I32, ColType::I64); break;
    case DUCKDB_TYPE_BIGINT: how = r(Read::I64, ColType::I64); break;
    case DUCKDB_TYPE_UTINYINT: how = r(Read::U8, ColType::I64); break;
    case DUCKDB_TYPE_USMALLINT: how = r(Read::U16, ColType::I64); break;
    case DUCKDB_TYPE_UINTEGER: how = r(Read::U32, ColType::I64); break;
    case DUCKDB_TYPE_UBIGINT: how = r(Read::U64, ColType::I64); break;
    case DUCKDB_TYPE_HUGEINT: how = r(Read::Huge, ColType::I64); break;
    case DUCKDB_TYPE_FLOAT: how = r(Read::F32, ColType::F64); break;
    case DUCKDB_TYPE_DOUBLE: how = r(Read::F64, ColType::F64); break;
    case DUCKDB_TYPE_DECIMAL: how = r(Read::Decimal, ColType::F64); break;
    case DUCKDB_TYPE_VARCHAR: {
      // DuckDB's JSON type is a VARCHAR with the alias "JSON", so the type id alone cannot tell
      // them apart. The alias is null for a plain VARCHAR and must be compared before it is freed.
      char* alias = duckdb_logical_type_get_alias(lt);
      const bool json = alias && std::string_view(alias) == "JSON";
      if (alias) duckdb_free(alias);
      how = r(Read::Text, json ? ColType::Json : ColType::Text);
      break;
    }
    case DUCKDB_TYPE_BLOB: how = r(Read::Text, ColType::Text); break;
    case DUCKDB_TYPE_DATE: how = r(Read::Date, ColType::Date); break;
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: how = r(Read::Ts, ColType::Instant); break;
    case DUCKDB_TYPE_TIMESTAMP_S: how = r(Read::TsS, ColType::Instant); break;
    case DUCKDB_TYPE_TIMESTAMP_MS: how = r(Read::TsMs, ColType::Instant); break;
    case DUCKDB_TYPE_TIMESTAMP_NS: how = r(Read::TsNs, ColType::Instant); break;
    // A top-level TIME stays a number of microseconds since midnight, whereas a TIME inside a
    // nested value is written as clock text.
    case DUCKDB_TYPE_TIME: how = r(Read::Time, ColType::I64); break;
    case DUCKDB_TYPE_INTERVAL: how = r(Read::Interval, ColType::Text); break;
    case DUCKDB_TYPE_UUID: how = r(Read::Uuid, ColType::Text); break;
    case DUCKDB_TYPE_ENUM: how = r(Read::Enum, ColType::Text); break;
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY:
    case DUCKDB_TYPE_STRUCT:
    case DUCKDB_TYPE_MAP: how = r(Read::Nested, ColType::Json); break;
    case DUCKDB_TYPE_SQLNULL: how = r(Read::I32, ColType::I64); break;  // all cells NULL
    default: throw DuckError("unsupported result column type " + std::to_string(static_cast<int>(id)));
  }
  // The type is left empty here; the caller still owns the handle and moves it in afterwards.
  return {how, DuckConvertLogicalType()};
}

// Appends one value and one flag per row, so both arrays keep the same length; a NULL gets 0 as a
// filler. `conv` runs on valid cells only, which matters for hugeint_to_i64: leftover bytes under
// a NULL could otherwise make it throw.
template <class T, class F>
void read_ints(Column& col, const void* data, const std::uint64_t* validity, idx_t n, F&& conv) {
  const T* p = static_cast<const T*>(data);
  for (idx_t i = 0; i < n; ++i) {
    const bool ok = row_valid(validity, i);
    col.i64.push_back(ok ? conv(p[i]) : 0);
    col.valid.push_back(ok ? 1 : 0);
  }
}

// Doubles carry no valid flag: NULL is stored as NaN, and append_columns turns NaN back into NULL.
// A NaN held by DuckDB therefore looks like NULL in the table.
template <class T, class F>
void read_doubles(Column& col, const void* data, const std::uint64_t* validity, idx_t n, F&& conv) {
  const T* p = static_cast<const T*>(data);
  for (idx_t i = 0; i < n; ++i) col.f64.push_back(row_valid(validity, i) ? conv(p[i]) : nan_value());
}

// Hands `text_of` the row index instead of a value, because enum and nested cells need the vector
// or the logical type to be decoded. NULL rows add an empty string to keep the positions aligned.
template <class F>
void read_texts(Column& col, const std::uint64_t* validity, idx_t n, F&& text_of) {
  for (idx_t i = 0; i < n; ++i) {
    if (row_valid(validity, i)) {
      col.str.push_back(text_of(i));
      col.valid.push_back(1);
    } else {
      col.str.emplace_back();
      col.valid.push_back(0);
    }
  }
}

// Appends the `n` cells of one vector to `col`, behind the rows of earlier chunks. The template
// argument of each read must match the vector's storage width, which `rd.how` records.
void read_vector(duckdb_vector vec, idx_t n, const ColumnReader& rd, Column& col) {
  const void* data = duckdb_vector_get_data(vec);
  const std::uint64_t* validity = duckdb_vector_get_validity(vec);
  auto same = [](auto v) { return static_cast<std::int64_t>(v); };
  switch (rd.how) {
    case Read::Bool: read_ints<bool>(col, data, validity, n, same); break;
    case Read::I8: read_ints<std::int8_t>(col, data, validity, n, same); break;
    case Read::I16: read_ints<std::int16_t>(col, data, validity, n, same); break;
    case Read::I32: read_ints<std::int32_t>(col, data, validity, n, same); break;
    case Read::I64: read_ints<std::int64_t>(col, data, validity, n, same); break;
    case Read::U8: read_ints<std::uint8_t>(col, data, validity, n, same); break;
    case Read::U16: read_ints<std::uint16_t>(col, data, validity, n, same); break;
    case Read::U32: read_ints<std::uint32_t>(col, data, validity, n, same); break;
    case Read::U64: read_ints<std::uint64_t>(col, data, validity, n, same); break;
    case Read::Huge: read_ints<duckdb_hugeint>(col, data, validity, n, hugeint_to_i64); break;
    case Read::Date: read_ints<std::int32_t>(col, data, validity, n, same); break;
    case Read::Ts: read_ints<std::int64_t>(col, data, validity, n, same); break;
    // These three bring the other timestamp units to the microseconds of an Instant column: 2
    // seconds become 2000000, 2 milliseconds become 2000, and 2500 nanoseconds become 2.
    case Read::TsS: read_ints<std::int64_t>(col, data, validity, n, [](std::int64_t v) { return v * 1000000; }); break;
    case Read::TsMs: read_ints<std::int64_t>(col, data, validity, n, [](std::int64_t v) { return v * 1000; }); break;
    case Read::TsNs: read_ints<std::int64_t>(col, data, validity, n, [](std::int64_t v) { return v / 1000; }); break;
    case Read::Time: read_ints<std::int64_t>(col, data, validity, n, same); break;
    case Read::F32: read_doubles<float>(col, data, validity, n, [](float v) { return static_cast<double>(v); }); break;
    case Read::F64: read_doubles<double>(col, data, validity, n, [](double v) { return v; }); break;
    // Loops here instead of using read_doubles, since the element type is known only from the
    // logical type and not at compile time.
    case Read::Decimal:
      for (idx_t i = 0; i < n; ++i) {
        col.f64.push_back(row_valid(validity, i) ? decimal_value(rd.type.t, data, i) : nan_value());
      }
      break;
    case Read::Text: {
      const auto* p = static_cast<const duckdb_string_t*>(data);
      read_texts(col, validity, n, [&](idx_t i) { return std::string(str_of(p[i])); });
      break;
    }
    case Read::Interval: {
      const auto* p = static_cast<const duckdb_interval*>(data);
      read_texts(col, validity, n, [&](idx_t i) { return interval_text(p[i]); });
      break;
    }
    case Read::Uuid: {
      const auto* p = static_cast<const duckdb_hugeint*>(data);
      read_texts(col, validity, n, [&](idx_t i) { return uuid_text(p[i]); });
      break;
    }
    case Read::Enum:
      read_texts(col, validity, n, [&](idx_t i) { return enum_text(rd.type.t, enum_index(rd.type.t, data, i)); });
      break;
    case Read::Nested:
      // Passes the vector itself rather than its data pointer, because cell_json has to reach the
      // child vectors.
      read_texts(col, validity, n, [&](idx_t i) { return dump_json(cell_json(vec, rd.type.t, i)); });
      break;
  }
}

}  // namespace

Table result_to_table(duckdb_result& result) {
  const idx_t ncols = duckdb_column_count(&result);
  std::vector<Column> cols;
  // Runs parallel to `cols`: entry j of both describes result column j.
  std::vector<ColumnReader> readers;
  cols.reserve(ncols);
  readers.reserve(ncols);
  const idx_t expected = duckdb_row_count(&result);  // 0 for streaming results
  for (idx_t j = 0; j < ncols; ++j) {
    DuckConvertLogicalType lt(duckdb_column_logical_type(&result, j));
    ColType kind = ColType::F64;
    ColumnReader rd = reader_for(lt.t, kind);
    // Only now can the handle move, as reader_for still needed it. From here the reader owns it.
    rd.type = std::move(lt);
    const char* name = duckdb_column_name(&result, j);
    cols.emplace_back(name ? name : "", kind);
    if (expected) cols.back().reserve(expected);
    readers.push_back(std::move(rd));
  }
  while (true) {
    Chunk ch;
    ch.c = duckdb_fetch_chunk(result);
    // A null chunk means either the end of the rows or a failure, so the error is checked after
    // the loop.
    if (!ch.c) break;
    const idx_t n = duckdb_data_chunk_get_size(ch.c);
    if (n == 0) continue;
    // The cells are copied while `ch` is alive; the chunk is destroyed at the end of each pass.
    for (idx_t j = 0; j < ncols; ++j) read_vector(duckdb_data_chunk_get_vector(ch.c, j), n, readers[j], cols[j]);
  }
  // A streamed result reports a failure met while producing rows here.
  const char* err = duckdb_result_error(&result);
  // Throwing here discards the rows read so far, so a caller never takes a partial table for a
  // full one.
  if (err && *err) throw_result_error(result, err);
  return Table(std::move(cols));
}

// Maps DuckDB's error kind to an exception type, with plain DuckError for whatever no test picks
// out.
void throw_duck_error(std::string message, duckdb_error_type type) {
  if (type == DUCKDB_ERROR_CONSTRAINT) throw DuckConstraintError(std::move(message));
  if (type == DUCKDB_ERROR_INTERRUPT) throw DuckInterrupted(std::move(message));
  // Once invalidated, DuckDB answers every later statement with this text,
  // typed by the statement rather than as fatal.
  if (type == DUCKDB_ERROR_FATAL || type == DUCKDB_ERROR_INTERNAL ||
      message.find("database has been invalidated") != std::string::npos) {
    throw DuckFatalError(std::move(message));
  }
  throw DuckError(std::move(message));
}

void throw_result_error(duckdb_result& result, const std::string& fallback) {
  const char* e = duckdb_result_error(&result);
  throw_duck_error(e && *e ? e : fallback, duckdb_result_error_type(&result));
}

// The error data belongs to the caller and must be destroyed, but the message points into it. The
// text and the type are therefore copied out before the destroy call, and only then is the
// exception thrown.
void throw_appender_error(duckdb_appender appender, const std::string& fallback) {
  duckdb_error_data data = duckdb_appender_error_data(appender);
  const char* e = data ? duckdb_error_data_message(data) : nullptr;
  std::string msg = e && *e ? e : fallback;
  const duckdb_error_type type = data ? duckdb_error_data_error_type(data) : DUCKDB_ERROR_INVALID;
  if (data) duckdb_destroy_error_data(&data);
  throw_duck_error(std::move(msg), type);
}

// Json is stored as plain VARCHAR without the JSON alias, so reader_for reports such a column as
// Text when it is read back.
const char* sql_type_of(ColType type) {
  switch (type) {
    case ColType::F64: return "DOUBLE";
    case ColType::I64: return "BIGINT";
    case ColType::Text: return "VARCHAR";
    case ColType::Bool: return "BOOLEAN";
    case ColType::Date: return "DATE";
    case ColType::Instant: return "TIMESTAMP";
    case ColType::Json: return "VARCHAR";
  }
  return "VARCHAR";
}

// Must agree with sql_type_of kind by kind: a column created with one is filled through chunks
// typed by the other.
duckdb_type duck_type_of(ColType type) {
  switch (type) {
    case ColType::F64: return DUCKDB_TYPE_DOUBLE;
    case ColType::I64: return DUCKDB_TYPE_BIGINT;
    case ColType::Bool: return DUCKDB_TYPE_BOOLEAN;
    case ColType::Date: return DUCKDB_TYPE_DATE;
    case ColType::Instant: return DUCKDB_TYPE_TIMESTAMP;
    case ColType::Text:
    case ColType::Json: return DUCKDB_TYPE_VARCHAR;
  }
  return DUCKDB_TYPE_VARCHAR;
}

// The row count comes from the first column, so the others must be at least as long. Rows may stay
// buffered in the appender after the return; flushing or closing it is up to the caller.
void append_columns(duckdb_appender appender, const std::vector<const Column*>& cols) {
  if (cols.empty()) return;
  const std::size_t rows = cols.front()->size();
  // Keeps the handles alive while `types` lists them as the bare array that the C API expects.
  // Growth of this vector moves the owners but does not change the handle values.
  std::vector<DuckConvertLogicalType> owned;
  std::vector<duckdb_logical_type> types;
  for (const Column* c : cols) {
    owned.emplace_back(duckdb_create_logical_type(duck_type_of(c->type)));
    types.push_back(owned.back().t);
  }
  Chunk ch;
  ch.c = duckdb_create_data_chunk(types.data(), types.size());
  const idx_t cap = duckdb_vector_size();
  // One chunk holds at most `cap` rows. With a vector size of 2048, 5000 rows go out as 2048, 2048
  // and 904.
  for (std::size_t off = 0; off < rows; off += cap) {
    const idx_t n = std::min<idx_t>(cap, rows - off);
    for (std::size_t j = 0; j < cols.size(); ++j) {
      const Column& c = *cols[j];
      duckdb_vector vec = duckdb_data_chunk_get_vector(ch.c, j);
      // A vector may have no validity mask until it is made writable, so this must precede
      // fetching the mask pointer.
      duckdb_vector_ensure_validity_writable(vec);
      std::uint64_t* validity = duckdb_vector_get_validity(vec);
      // Marks all rows valid, and the cases below clear the bits of NULLs. The size is rounded up
      // to whole 64-bit words: 904 rows take 15 words.
      std::memset(validity, 0xff, ((n + 63) / 64) * sizeof(std::uint64_t));
      void* data = duckdb_vector_get_data(vec);
      switch (c.type) {
        case ColType::F64: {
          auto* out = static_cast<double*>(data);
          for (idx_t i = 0; i < n; ++i) {
            const double v = c.f64[off + i];
            if (std::isnan(v)) {
              validity[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
              out[i] = 0;
            } else {
              out[i] = v;
            }
          }
          break;
        }
        case ColType::I64:
        case ColType::Instant: {
          auto* out = static_cast<std::int64_t*>(data);
          // The table's int64 layout matches BIGINT and TIMESTAMP in microseconds, so the block is
          // copied whole, fillers under NULLs included; the mask hides those.
          std::memcpy(out, c.i64.data() + off, n * sizeof(std::int64_t));
          for (idx_t i = 0; i < n; ++i) {
            if (!c.valid[off + i]) validity[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
          }
          break;
        }
        case ColType::Date: {
          auto* out = static_cast<std::int32_t*>(data);
          for (idx_t i = 0; i < n; ++i) {
            // DuckDB stores a DATE as a 32-bit day count, while the table keeps it in its 64-bit
            // array.
            out[i] = static_cast<std::int32_t>(c.i64[off + i]);
            if (!c.valid[off + i]) validity[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
          }
          break;
        }
        case ColType::Bool: {
          auto* out = static_cast<bool*>(data);
          for (idx_t i = 0; i < n; ++i) {
            out[i] = c.i64[off + i] != 0;
            if (!c.valid[off + i]) validity[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
          }
          break;
        }
        case ColType::Text:
        case ColType::Json: {
          for (idx_t i = 0; i < n; ++i) {
            if (!c.valid[off + i]) {
              validity[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
            } else {
              const std::string& s = c.str[off + i];
              // Passing the length keeps strings with embedded zero bytes whole. DuckDB copies the
              // bytes into the vector's own storage.
              duckdb_vector_assign_string_element_len(vec, i, s.data(), s.size());
            }
          }
          break;
        }
      }
    }
    // Tells DuckDB how many rows count, which matters for a last chunk that is only partly filled.
    duckdb_data_chunk_set_size(ch.c, n);
    if (duckdb_append_data_chunk(appender, ch.c) == DuckDBError) throw_appender_error(appender, "append failed");
    // Clears the chunk for the next pass, so a single allocation serves all rows.
    duckdb_data_chunk_reset(ch.c);
  }
}

}  // namespace qx::db
