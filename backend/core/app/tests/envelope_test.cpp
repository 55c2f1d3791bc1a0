// Answer records, meta helpers and the helpers that make values fit for JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/app/envelope.h"

namespace {

using qx::Json;
using qx::PartMeta;

// Dereferences the parse result unchecked, as day() does too, so both take only literals known to
// parse. Text meant to fail goes straight to parse, as the month 13 case below does.
qx::ZonedTime at(const char* iso) { return *qx::ZonedTime::parse(iso); }
std::int32_t day(const char* iso) { return *qx::parse_iso_date(iso); }

// Unset fields are written as explicit nulls, not left out, so a reader can count on each key.
// Here parts is null, whereas a merge of no parts gives an empty object.
TEST(Envelope, DefaultMetaIsAllNull) {
  qx::Envelope<qx::Page<qx::JobRef>> e;
  e.data.items.push_back({"a1"});
  EXPECT_EQ(qx::schema::to_json_text(e),
            R"({"data":{"items":[{"job_id":"a1"}],"next_cursor":null},)"
            R"("meta":{"source":null,"as_of":null,"delay":null,"stale":false,"note":null,"parts":null}})");
  // A type without fields still becomes an object, not null.
  EXPECT_EQ(qx::schema::to_json_text(qx::Empty{}), "{}");
}

// The numeric order is part of the contract, and so is case: 1M and 1m are different periods, and
// QFQ in capitals is not accepted as an adjust value.
TEST(Envelope, ValueSetsKeepTheirOrder) {
  EXPECT_EQ(qx::delay_order(qx::Delay::realtime), 0);
  EXPECT_EQ(qx::delay_order(qx::Delay::periodic), 3);
  EXPECT_EQ(qx::DELAY_ORDER[2], qx::Delay::eod);
  EXPECT_EQ(qx::schema::text_of(qx::Period::M1), "1M");
  EXPECT_EQ(qx::schema::text_of(qx::Period::m1), "1m");
  EXPECT_EQ(qx::schema::value_of<qx::Market>("kr"), qx::Market::kr);
  EXPECT_FALSE(qx::schema::value_of<qx::Adjust>("QFQ").has_value());
}

TEST(ZonedTime, KeepsItsOffset) {
  // Text without an offset is read as UTC, and the blank between date and time comes back as a T.
  EXPECT_EQ(at("2024-01-02 03:04:05").iso(), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(at("2024-01-02T11:00:00+08:00").iso(), "2024-01-02T11:00:00+08:00");
  // A fraction is padded to six digits, while whole seconds are written without one.
  EXPECT_EQ(at("2024-01-02T11:00:00.250-05:30").iso(), "2024-01-02T11:00:00.250000-05:30");
  // Equality ignores the offset: 11:00 at +08:00 is 03:00 UTC.
  EXPECT_EQ(at("2024-01-02T03:00:00Z"), at("2024-01-02T11:00:00+08:00"));  // same instant
  EXPECT_FALSE(qx::ZonedTime::parse("2024-13-02T00:00:00").has_value());
}

TEST(MetaHelpers, EodCloseOfEachMarket) {
  // The expected offset belongs to the date as well as the market: us closes at 16:00 with -05:00
  // in January but -04:00 in July, so a fixed offset per market would fail one of the two rows.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"2024-01-02", "cn", "2024-01-02T15:00:00+08:00"},
      {"2024-01-02", "hk", "2024-01-02T16:00:00+08:00"},
      {"2024-01-02", "us", "2024-01-02T16:00:00-05:00"},
      {"2024-07-01", "us", "2024-07-01T16:00:00-04:00"},  // summer time
      {"2024-07-01", "gf", "2024-07-01T23:59:59-04:00"},
      {"2024-01-02", "jp", "2024-01-02T15:30:00+09:00"},
      {"2024-01-02", "kr", "2024-01-02T15:30:00+09:00"},
      {"2024-01-02", "cffex", "2024-01-02T15:00:00+08:00"},
      {"2024-01-02", "crypto", "2024-01-02T15:00:00+08:00"},
      {"2024-01-02", "pm", "2024-01-02T15:00:00+08:00"},
  };
  for (const auto& [date, market, expected] : cases) {
    EXPECT_EQ(qx::eod_dt(day(date), market).iso(), expected) << market << " " << date;
  }
  // Without a market the result equals the cn row.
  EXPECT_EQ(qx::eod_dt(day("2024-01-02")).iso(), "2024-01-02T15:00:00+08:00");
}

TEST(MetaHelpers, DbAndComputedMeta) {
  // A missing date leaves only as_of null; source and delay are still filled in.
  PartMeta none = qx::db_meta(std::nullopt);
  EXPECT_EQ(qx::schema::to_json_text(none),
            R"({"source":"db","as_of":null,"delay":"eod","stale":false,"note":null})");
  PartMeta us = qx::db_meta(day("2024-07-01"), "us", "n");
  EXPECT_EQ(us.as_of->iso(), "2024-07-01T16:00:00-04:00");
  EXPECT_EQ(us.note, "n");
  PartMeta c = qx::computed_meta(at("2024-01-02T03:04:05+00:00"));
  EXPECT_EQ(c.source, "computed");
  EXPECT_EQ(c.delay, qx::Delay::eod);
  EXPECT_EQ(c.as_of->iso(), "2024-01-02T03:04:05+00:00");
  // The clock is read before the call to give a lower bound, and the second of slack leaves room
  // for as_of being held more coarsely than the system clock.
  auto before = std::chrono::system_clock::now();
  PartMeta now = qx::computed_meta();
  EXPECT_GE(now.as_of->instant, before - std::chrono::seconds(1));
  EXPECT_EQ(now.as_of->offset_s, 0);
  PartMeta p = qx::part_meta_from("sina.spot", at("2024-01-02T10:00:00+08:00"), qx::Delay::realtime, true);
  EXPECT_EQ(p.source, "sina.spot");
  EXPECT_TRUE(p.stale);
}

TEST(MetaHelpers, MergeTakesEarliestSlowestAndJoinsNotes) {
  qx::NamedMap<PartMeta> parts;
  // Quote and bars carry the same note on purpose, news has an empty one, and two parts have no
  // time, so this input covers duplicates and gaps together.
  parts.set("quote", PartMeta{"sina", at("2024-01-02T10:00:00+08:00"), qx::Delay::realtime, false, "延迟"});
  parts.set("bars", PartMeta{"db", at("2024-01-02T09:00:00+08:00"), qx::Delay::eod, true, "延迟"});
  parts.set("news", PartMeta{"x", std::nullopt, std::nullopt, false, ""});
  parts.set("flows", PartMeta{"y", std::nullopt, qx::Delay::delayed, false, "资金"});
  qx::Meta m = qx::merge_meta(parts, "总览");
  EXPECT_FALSE(m.source.has_value());
  // 09:00 from bars beats 10:00 from quote, and the parts without a time don't take part.
  EXPECT_EQ(m.as_of->iso(), "2024-01-02T09:00:00+08:00");
  EXPECT_EQ(m.delay, qx::Delay::eod);
  // One stale part is enough to mark the whole merge stale.
  EXPECT_TRUE(m.stale);
  // The caller's note comes first, then the part notes in insertion order; the repeated one
  // appears once and the empty one adds no separator.
  EXPECT_EQ(m.note, "总览；延迟；资金");
  ASSERT_TRUE(m.parts.has_value());
  EXPECT_EQ(m.parts->items.front().first, "quote");

  qx::Meta empty = qx::merge_meta({});
  EXPECT_EQ(qx::schema::to_json_text(empty),
            R"({"source":null,"as_of":null,"delay":null,"stale":false,"note":null,"parts":{}})");
}

TEST(MetaHelpers, MetaOfAppendsTheNote) {
  PartMeta p{"db", std::nullopt, qx::Delay::eod, false, "旧"};
  // The old note stays in front. A separator is added only when both sides have text, as the cases
  // below show.
  EXPECT_EQ(qx::meta_of(p, "新").note, "旧；新");
  EXPECT_EQ(qx::meta_of(p).note, "旧");
  EXPECT_EQ(qx::meta_of(p, "").note, "旧");
  p.note = std::nullopt;
  EXPECT_EQ(qx::meta_of(p, "新").note, "新");
  EXPECT_FALSE(qx::meta_of(p).parts.has_value());
  EXPECT_EQ(qx::meta_of(p).source, "db");
}

TEST(CleanValues, EveryColumnKind) {
  qx::Table t;
  // JSON has no NaN or infinity, so rows two and three must come out as null even though no valid
  // mask is set here.
  t.set(qx::Column::of_f64("f", {1.5, std::nan(""), std::numeric_limits<double>::infinity()}));
  auto& i = t.add("i", qx::ColType::I64);
  i.i64 = {7, 0, -3};
  // A 0 in valid makes the cell null whatever value is stored. Row two holds 0 in both i and b,
  // but only b is valid there, so i gives null and b gives false.
  i.valid = {1, 0, 1};
  auto& b = t.add("b", qx::ColType::Bool);
  b.i64 = {1, 0, 0};
  b.valid = {1, 1, 0};
  auto& d = t.add("d", qx::ColType::Date);
  d.i64 = {day("2024-01-02"), 0, 0};
  d.valid = {1, 0, 0};
  auto& ts = t.add("ts", qx::ColType::Instant);
  // Instants are microseconds since the epoch: 1704164645 seconds is 03:04:05 UTC on 2024-01-02,
  // and the extra 123456 becomes the fraction.
  ts.i64 = {1704164645000000, 1704164645123456, 0};
  ts.valid = {1, 1, 0};
  t.set(qx::Column::of_text("s", {"中文", "", "x"}));
  auto& j = t.add("j", qx::ColType::Json);
  // Text that parses is embedded as a real object; text that doesn't is kept as a plain string
  // instead of failing the whole record.
  j.str = {R"({"a":1})", "not json", ""};
  j.valid = {1, 1, 0};

  Json all = qx::df_records(t);
  ASSERT_EQ(all.size(), 3u);
  // Comparing the dumped text also pins the key order, which must follow the columns and not the
  // alphabet.
  EXPECT_EQ(all[0].dump(),
            R"({"f":1.5,"i":7,"b":true,"d":"2024-01-02","ts":"2024-01-02T03:04:05+00:00","s":"中文","j":{"a":1}})");
  EXPECT_EQ(all[1].dump(),
            R"({"f":null,"i":null,"b":false,"d":null,"ts":"2024-01-02T03:04:05.123456+00:00","s":"","j":"not json"})");
  EXPECT_EQ(all[2].dump(), R"({"f":null,"i":-3,"b":null,"d":null,"ts":null,"s":"x","j":null})");

  // The list decides both choice and order: s comes before f although the table has f first, and
  // the unknown name is skipped.
  Json some = qx::df_records(t, std::vector<std::string>{"s", "missing", "f"});
  EXPECT_EQ(some[0].dump(), R"({"s":"中文","f":1.5})");

  EXPECT_EQ(qx::df_records(static_cast<const qx::Table*>(nullptr)).dump(), "[]");
  EXPECT_EQ(qx::df_records(qx::Table{}).dump(), "[]");
}

TEST(CleanValues, NumberHelpers) {
  EXPECT_EQ(qx::r6(Json(1.23456789)).get<double>(), 1.234568);
  // The binary value decides: 5e-7 lies just below the half, 2.5e-6 just above.
  EXPECT_EQ(qx::r6(Json(5e-7)).get<double>(), 0.0);
  // Rounding is to six decimals, so this lies between 2e-6 and 3e-6; picking the even neighbour
  // would give 2e-6.
  EXPECT_EQ(qx::r6(Json(2.5e-6)).get<double>(), 3e-6);
  EXPECT_TRUE(qx::r6(Json(std::nan(""))).is_null());
  EXPECT_TRUE(qx::r6(Json(std::numeric_limits<double>::infinity())).is_null());
  EXPECT_TRUE(qx::r6(Json(nullptr)).is_null());
  // An integer must turn into a float so that it prints as 7.0; a numeric string is not converted
  // and gives null.
  Json seven = qx::fnum(Json(7));
  EXPECT_TRUE(seven.is_number_float());
  EXPECT_EQ(seven.dump(), "7.0");
  EXPECT_TRUE(qx::fnum(Json("7")).is_null());
  EXPECT_TRUE(qx::clean(Json(std::nan(""))).is_null());
  EXPECT_EQ(qx::clean(Json::array({1, 2})).dump(), "[1,2]");
}

TEST(CleanValues, SplitList) {
  // Pieces are trimmed of blanks, tabs and newlines, and those left empty are dropped, so a
  // missing list, an empty one and bare commas all give no entries.
  const std::vector<std::pair<std::optional<std::string_view>, std::vector<std::string>>> cases = {
      {std::nullopt, {}},
      {"", {}},
      {" , ,", {}},
      {"a", {"a"}},
      {" a , b,,c ", {"a", "b", "c"}},
      {"CN:600519,\tUS:AAPL\n", {"CN:600519", "US:AAPL"}},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(qx::split_list(in), expected) << (in ? *in : "null");
}

}  // namespace
