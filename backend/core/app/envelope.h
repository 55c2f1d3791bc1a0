// The common answer records of the HTTP API and the helpers that fill them.
// Every JSON success answer under /api/v1 is an Envelope (data plus meta);
// meta says where the data came from, how fresh it is and how slow its source
// is. The value sets here are the shared vocabularies of all records.
// Routes and services of every subsystem use these; all are plain values, and
// every function is safe to call from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/schema.h"
#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"

namespace qx {

// ---------------------------------------------------------------------------
// A time with its zone offset, written "2024-01-02T15:00:00+08:00" (the
// fraction only when it is not zero). Comparisons use the instant.
struct ZonedTime {
  SysTime instant{};
  std::int32_t offset_s = 0;  // east of UTC

  std::string iso() const;
  static ZonedTime utc(SysTime t) { return ZonedTime{t, 0}; }
  // ISO 8601 with "Z" or "+hh:mm" (kept), or without zone (taken as UTC).
  static std::optional<ZonedTime> parse(std::string_view text);

  friend bool operator==(const ZonedTime& a, const ZonedTime& b) { return a.instant == b.instant; }
  friend auto operator<=>(const ZonedTime& a, const ZonedTime& b) { return a.instant <=> b.instant; }
};

// Schema leaf hooks of ZonedTime (JSON text, format date-time).
void write_leaf(Json& out, const ZonedTime& v);
void write_leaf(schema::TextWriter& w, const ZonedTime& v);
void read_leaf(const Json& in, ZonedTime& out, schema::Reader& r);
void parse_leaf(std::string_view text, ZonedTime& out, schema::Reader& r);
void schema_leaf(Json& out, const ZonedTime*);
inline std::string label_leaf(const ZonedTime*) { return "datetime"; }

// ---------------------------------------------------------------------------
// A calendar date, written "YYYY-MM-DD"; days since 1970-01-01. Read from
// query or path text by a reader whose dates are bounded (every route's), it
// must lie between 1990-01-01 and the reader's years ahead of today, else
// "date_out_of_range".
struct IsoDate {
  std::int32_t days = 0;

  std::string iso() const;
  static std::optional<IsoDate> parse(std::string_view text);
  friend auto operator<=>(const IsoDate&, const IsoDate&) = default;
};

void write_leaf(Json& out, const IsoDate& v);
void write_leaf(schema::TextWriter& w, const IsoDate& v);
void read_leaf(const Json& in, IsoDate& out, schema::Reader& r);
void parse_leaf(std::string_view text, IsoDate& out, schema::Reader& r);
void schema_leaf(Json& out, const IsoDate*);
inline std::string label_leaf(const IsoDate*) { return "date"; }

// ---------------------------------------------------------------------------
// Value sets. Enumerators are in the order of the texts; the wire form is the
// text (schema::text_of / schema::value_of).

enum class Delay : std::uint8_t { realtime, delayed, eod, periodic };
enum class Market : std::uint8_t { cn, hk, us, cf, gf, crypto, pm, jp, kr };
enum class Period : std::uint8_t { m1, m5, m15, m30, m60, d1, w1, M1 };
enum class Adjust : std::uint8_t { qfq, hfq, none };
enum class Bias : std::uint8_t { bull, bear, neutral, watch };
enum class Phase : std::uint8_t { pre, open, lunch, post, closed };
enum class SecType : std::uint8_t { stock, index, etf, future, commodity };

// Delays from the fastest to the slowest; delay_order gives the position (0..3).
inline constexpr std::array<Delay, 4> DELAY_ORDER = {Delay::realtime, Delay::delayed, Delay::eod, Delay::periodic};
constexpr int delay_order(Delay d) { return static_cast<int>(d); }

}  // namespace qx

namespace qx::schema {
template <> struct ValueSet<Delay> {
  static constexpr std::string_view name = "Delay";
  static constexpr std::array<std::string_view, 4> texts = {"realtime", "delayed", "eod", "periodic"};
};
template <> struct ValueSet<Market> {
  static constexpr std::string_view name = "Market";
  static constexpr std::array<std::string_view, 9> texts = {"cn", "hk", "us", "cf", "gf", "crypto", "pm", "jp", "kr"};
};
template <> struct ValueSet<Period> {
  static constexpr std::string_view name = "Period";
  static constexpr std::array<std::string_view, 8> texts = {"1m", "5m", "15m", "30m", "60m", "1d", "1w", "1M"};
};
template <> struct ValueSet<Adjust> {
  static constexpr std::string_view name = "Adjust";
  static constexpr std::array<std::string_view, 3> texts = {"qfq", "hfq", "none"};
};
template <> struct ValueSet<Bias> {
  static constexpr std::string_view name = "Bias";
  static constexpr std::array<std::string_view, 4> texts = {"bull", "bear", "neutral", "watch"};
};
template <> struct ValueSet<Phase> {
  static constexpr std::string_view name = "Phase";
  static constexpr std::array<std::string_view, 5> texts = {"pre", "open", "lunch", "post", "closed"};
};
template <> struct ValueSet<SecType> {
  static constexpr std::string_view name = "SecType";
  static constexpr std::array<std::string_view, 5> texts = {"stock", "index", "etf", "future", "commodity"};
};
}  // namespace qx::schema

namespace qx {

using schema::NamedMap;

// ---------------------------------------------------------------------------
// Answer records

// Provenance of one part of an answer.
struct PartMeta {
  std::optional<std::string> source;  // implementation id, "db", "computed" or a short source name
  std::optional<ZonedTime> as_of;
  std::optional<Delay> delay;
  bool stale = false;
  std::optional<std::string> note;
  bool operator==(const PartMeta&) const = default;
};
QX_RECORD(PartMeta, source, as_of, delay, stale, note)

struct Meta {
  std::optional<std::string> source;
  std::optional<ZonedTime> as_of;
  std::optional<Delay> delay;
  bool stale = false;
  std::optional<std::string> note;
  std::optional<NamedMap<PartMeta>> parts;
  bool operator==(const Meta&) const = default;
};
QX_RECORD(Meta, source, as_of, delay, stale, note, parts)

template <class T>
struct Envelope {
  T data{};
  Meta meta;  // all null and stale false unless the route gives one
  BOOST_DESCRIBE_CLASS(Envelope, (), (data, meta), (), ())
  friend std::string qx_record_name(const Envelope*) { return "Envelope[" + schema::type_label<T>() + "]"; }
};

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  BOOST_DESCRIBE_CLASS(Page, (), (items, next_cursor), (), ())
  friend std::string qx_record_name(const Page*) { return "Page[" + schema::type_label<T>() + "]"; }
};

struct JobRef {
  std::string job_id;
};
QX_RECORD(JobRef, job_id)

struct Empty {};
QX_RECORD(Empty)

// ---------------------------------------------------------------------------
// Meta helpers (each returns a new record)

PartMeta part_meta_from(std::optional<std::string> source, std::optional<ZonedTime> as_of,
                        std::optional<Delay> delay, bool stale, std::optional<std::string> note = std::nullopt);

// The close of a trading day: the date at the end of the market's last session,
// in the market's own zone (cn/cf/cffex 15:00 China, hk 16:00 Hong Kong, us 16:00
// New York, jp/kr 15:30 Tokyo/Seoul, gf 23:59:59 New York); other markets 15:00
// China. date is in days since 1970-01-01.
ZonedTime eod_dt(std::int32_t date, std::string_view market = "cn");

// source "db", as_of the close of the last date (null without one), delay eod.
PartMeta db_meta(std::optional<std::int32_t> last_date, std::string_view market = "cn",
                 std::optional<std::string> note = std::nullopt);
// source "computed", as_of the given time or now (UTC), delay eod.
PartMeta computed_meta(std::optional<ZonedTime> at = std::nullopt, std::optional<std::string> note = std::nullopt);
// Notes joined with "；" (empties dropped), nullopt when none is left.
std::optional<std::string> join_notes(const std::vector<std::string>& notes);
// The meta of a composite view: earliest as_of, slowest delay, any stale; notes
// (the given one first, then the parts' in map order) without empties and
// repeats, joined with "；"; parts = the map.
Meta merge_meta(const NamedMap<PartMeta>& parts, std::optional<std::string> note = std::nullopt);
// The part's five members and parts null; a non-empty note is appended to the
// part's note with "；".
Meta meta_of(const PartMeta& part, std::optional<std::string> note = std::nullopt);

// ---------------------------------------------------------------------------
// Values fit for JSON

// One cell: missing cells and NaN/infinite numbers give null; f64 a double,
// i64 an integer, bool a boolean, date "YYYY-MM-DD", instant ISO 8601 UTC with
// "+00:00", text as is, JSON columns their parsed value (text when unparsable).
Json clean(const Column& column, std::size_t row);
// A JSON value: NaN and infinities give null; everything else is unchanged
// (lists and objects are not visited).
Json clean(const Json& value);
// One object per row in row order with the listed columns the table has (in
// the list's order; all columns without a list), each cell cleaned. A null or
// empty table gives an empty list.
Json df_records(const Table* table, const std::optional<std::vector<std::string>>& columns = std::nullopt);
Json df_records(const Table& table, const std::optional<std::vector<std::string>>& columns = std::nullopt);
Json df_records(const TablePtr& table, const std::optional<std::vector<std::string>>& columns = std::nullopt);
// clean, then rounded to 6 decimals (half to even on the binary value); null
// and values that are not numbers give null.
Json r6(const Json& value);
// clean, then the number as a double; null and values that are not numbers give null.
Json fnum(const Json& value);

// The text split at commas, pieces trimmed of white space, empty ones dropped;
// null or empty input gives an empty list.
std::vector<std::string> split_list(std::optional<std::string_view> text);

}  // namespace qx
