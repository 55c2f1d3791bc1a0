#include "core/app/envelope.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/numbers.h"
#include "core/base/tz.h"

namespace qx {

// ---------------------------------------------------------------------------
// ZonedTime

std::string ZonedTime::iso() const {
  std::int64_t us = to_micros(instant) + std::int64_t(offset_s) * 1000000;
  // iso_utc_micros writes the wall-clock fields; its "+00:00" is replaced by our offset.
  std::string text = iso_utc_micros(us);
  text.resize(text.size() - 6);
  std::int32_t off = offset_s;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return text + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::optional<ZonedTime> ZonedTime::parse(std::string_view text) {
  auto instant = parse_iso_time(text);
  if (!instant) return std::nullopt;
  std::int32_t offset = 0;
  if (text.size() >= 6) {
    auto tail = text.substr(text.size() - 6);
    if ((tail[0] == '+' || tail[0] == '-') && tail[3] == ':') {
      int h = (tail[1] - '0') * 10 + (tail[2] - '0');
      int m = (tail[4] - '0') * 10 + (tail[5] - '0');
      offset = (h * 3600 + m * 60) * (tail[0] == '-' ? -1 : 1);
    }
  }
  return ZonedTime{*instant, offset};
}

void write_leaf(Json& out, const ZonedTime& v) { out = v.iso(); }
void write_leaf(schema::TextWriter& w, const ZonedTime& v) { w.text(v.iso()); }

void read_leaf(const Json& in, ZonedTime& out, schema::Reader& r) {
  if (!in.is_string()) {
    r.fail("datetime_type", "应为日期时间");
    return;
  }
  parse_leaf(in.get_ref<const std::string&>(), out, r);
}

void parse_leaf(std::string_view text, ZonedTime& out, schema::Reader& r) {
  auto parsed = ZonedTime::parse(text);
  if (!parsed) {
    r.fail("datetime_from_date_parsing", "应为日期时间");
    return;
  }
  out = *parsed;
}

void schema_leaf(Json& out, const ZonedTime*) { schema::jv::schema_type(out, "string", "date-time"); }

// ---------------------------------------------------------------------------
// IsoDate

std::string IsoDate::iso() const { return iso_date(days); }

std::optional<IsoDate> IsoDate::parse(std::string_view text) {
  auto d = parse_iso_date(text);
  if (!d) return std::nullopt;
  return IsoDate{*d};
}

void write_leaf(Json& out, const IsoDate& v) { out = v.iso(); }
void write_leaf(schema::TextWriter& w, const IsoDate& v) { w.text(v.iso()); }

void read_leaf(const Json& in, IsoDate& out, schema::Reader& r) {
  if (!in.is_string()) {
    r.fail("date_type", "应为日期");
    return;
  }
  parse_leaf(in.get_ref<const std::string&>(), out, r);
}

void parse_leaf(std::string_view text, IsoDate& out, schema::Reader& r) {
  auto parsed = IsoDate::parse(text);
  if (!parsed) {
    r.fail("date_parsing", "应为 YYYY-MM-DD 格式的日期");
    return;
  }
  // A date parameter lies between 1990-01-01 (before any stored market data)
  // and a year after today (a few for the expiry of a listed contract): a far
  // date is a typing slip, and day arithmetic on it would run out of the time
  // range (a year 9999 date read back as 1816).
  if (const auto today = r.today()) {
    const int years = r.date_years_ahead();
    if (parsed->days < days_from_civil(1990, 1, 1) || parsed->days > *today + 366 * years) {
      r.fail("date_out_of_range",
             years == 1 ? std::string("日期应在 1990-01-01 到一年后之间")
                        : "日期应在 1990-01-01 到 " + std::to_string(years) + " 年后之间");
      return;
    }
  }
  out = *parsed;
}

void schema_leaf(Json& out, const IsoDate*) { schema::jv::schema_type(out, "string", "date"); }

// ---------------------------------------------------------------------------
// Meta helpers

PartMeta part_meta_from(std::optional<std::string> source, std::optional<ZonedTime> as_of,
                        std::optional<Delay> delay, bool stale, std::optional<std::string> note) {
  return PartMeta{std::move(source), as_of, delay, stale, std::move(note)};
}

namespace {

struct SessionClose {
  std::string_view market;
  tz::Zone zone;
  int seconds;  // time of day of the last session's end
};

// The end of each market's last session.
constexpr SessionClose kCloses[] = {
    {"cn", tz::Zone::Shanghai, 15 * 3600},
    {"hk", tz::Zone::HongKong, 16 * 3600},
    {"us", tz::Zone::NewYork, 16 * 3600},
    {"jp", tz::Zone::Tokyo, 15 * 3600 + 30 * 60},
    {"kr", tz::Zone::Seoul, 15 * 3600 + 30 * 60},
    {"cf", tz::Zone::Shanghai, 15 * 3600},
    {"cffex", tz::Zone::Shanghai, 15 * 3600},
    {"gf", tz::Zone::NewYork, 23 * 3600 + 59 * 60 + 59},
};

void add_note(std::vector<std::string>& notes, const std::optional<std::string>& note) {
  if (!note || note->empty()) return;
  if (std::find(notes.begin(), notes.end(), *note) == notes.end()) notes.push_back(*note);
}

}  // namespace

std::optional<std::string> join_notes(const std::vector<std::string>& notes) {
  std::optional<std::string> out;
  for (const auto& n : notes) {
    if (n.empty()) continue;
    out = out ? *out + "；" + n : n;
  }
  return out;
}

ZonedTime eod_dt(std::int32_t date, std::string_view market) {
  SessionClose close{"", tz::Zone::Shanghai, 15 * 3600};  // markets without a session table entry
  for (const auto& c : kCloses) {
    if (c.market == market) close = c;
  }
  SysTime at = tz::at_local(date, std::chrono::seconds(close.seconds), close.zone);
  auto offset = tz::utc_offset(at, close.zone);
  return ZonedTime{at, static_cast<std::int32_t>(offset.count())};
}

PartMeta db_meta(std::optional<std::int32_t> last_date, std::string_view market, std::optional<std::string> note) {
  std::optional<ZonedTime> as_of;
  if (last_date) as_of = eod_dt(*last_date, market);
  return PartMeta{"db", as_of, Delay::eod, false, std::move(note)};
}

PartMeta computed_meta(std::optional<ZonedTime> at, std::optional<std::string> note) {
  return PartMeta{"computed", at ? *at : ZonedTime::utc(std::chrono::system_clock::now()), Delay::eod, false,
                  std::move(note)};
}

Meta merge_meta(const NamedMap<PartMeta>& parts, std::optional<std::string> note) {
  Meta meta;
  std::vector<std::string> notes;
  add_note(notes, note);
  for (const auto& [name, part] : parts) {
    if (part.as_of && (!meta.as_of || *part.as_of < *meta.as_of)) meta.as_of = part.as_of;
    if (part.delay && (!meta.delay || delay_order(*part.delay) > delay_order(*meta.delay))) meta.delay = part.delay;
    meta.stale = meta.stale || part.stale;
    add_note(notes, part.note);
  }
  meta.note = join_notes(notes);
  meta.parts = parts;
  return meta;
}

Meta meta_of(const PartMeta& part, std::optional<std::string> note) {
  Meta meta{part.source, part.as_of, part.delay, part.stale, part.note, std::nullopt};
  if (note && !note->empty()) meta.note = part.note && !part.note->empty() ? *part.note + "；" + *note : *note;
  return meta;
}

// ---------------------------------------------------------------------------
// Values fit for JSON

Json clean(const Column& c, std::size_t row) {
  if (c.is_null(row)) return nullptr;
  switch (c.type) {
    case ColType::F64: {
      double v = c.f64[row];
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case ColType::I64: return c.i64[row];
    case ColType::Bool: return c.i64[row] != 0;
    case ColType::Date: return iso_date(static_cast<std::int32_t>(c.i64[row]));
    case ColType::Instant: return iso_utc_micros(c.i64[row]);
    case ColType::Text: return c.str[row];
    case ColType::Json: {
      Json parsed = parse_json(c.str[row]);
      return parsed.is_discarded() ? Json(c.str[row]) : parsed;
    }
  }
  return nullptr;
}

Json clean(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  return value;
}

Json df_records(const Table* table, const std::optional<std::vector<std::string>>& columns) {
  Json out = Json::array();
  if (!table || table->empty()) return out;
  std::vector<const Column*> cols;
  if (columns) {
    for (const auto& name : *columns) {
      if (const Column* c = table->find(name)) cols.push_back(c);
    }
  } else {
    for (const auto& c : table->columns()) cols.push_back(&c);
  }
  std::size_t rows = table->rows();
  out.get_ref<Json::array_t&>().reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    Json obj = Json::object();
    for (const Column* c : cols) obj[c->name] = clean(*c, r);
    out.push_back(std::move(obj));
  }
  return out;
}

Json r6(const Json& value) {
  Json v = clean(value);
  if (!v.is_number()) return nullptr;
  auto rounded = r6(v.get<double>());
  return rounded ? Json(*rounded) : Json(nullptr);
}

Json fnum(const Json& value) {
  Json v = clean(value);
  if (!v.is_number()) return nullptr;
  return v.get<double>();
}

std::vector<std::string> split_list(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (true) {
    auto comma = rest.find(',');
    auto piece = rest.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Json df_records(const Table& table, const std::optional<std::vector<std::string>>& columns) {
  return df_records(&table, columns);
}

Json df_records(const TablePtr& table, const std::optional<std::vector<std::string>>& columns) {
  return df_records(table.get(), columns);
}

}  // namespace qx
