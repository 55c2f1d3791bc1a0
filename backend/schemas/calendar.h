// Records of the event calendar route (/api/v1/calendar): the query and one
// event as answered. Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/envelope.h"
#include "core/app/schema.h"

namespace qx::schemas {

struct CalendarEvent {
  std::string id;
  std::string type;
  IsoDate date;
  std::optional<std::string> time;
  std::optional<std::string> symbol;
  std::optional<std::string> name;
  std::string title;
  std::optional<std::int64_t> importance;
  schema::AnyJson payload;  // object or null
  std::string source;
};
QX_RECORD(CalendarEvent, id, type, date, time, symbol, name, title, importance, payload, source)

struct CalendarQuery {
  std::optional<IsoDate> start;
  std::optional<IsoDate> end;
  std::optional<std::string> types;
  std::string scope = "key";
  std::string market = "all";
  static void rules(schema::Rules<CalendarQuery>& r) {
    r(&CalendarQuery::start).doc("开始日期，默认今天（北京时间）");
    r(&CalendarQuery::end).doc("结束日期，默认开始日期后 14 天");
    r(&CalendarQuery::types).doc("事件类型，逗号分隔：earnings、unlock、dividend、ipo、macro");
    r(&CalendarQuery::scope).one_of({"key", "watchlist", "all"}).with_default();
    r(&CalendarQuery::market).one_of({"cn", "us", "all"}).with_default();
  }
};
QX_RECORD(CalendarQuery, start, end, types, scope, market)

}  // namespace qx::schemas
