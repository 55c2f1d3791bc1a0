// The economic calendar of one day (data releases) from Baidu's finance
// calendar service: Result.calendarInfo is a list of days, each with its
// event count (`total`) and one page of its events (`list`).
#include <string>
#include <vector>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/text.h"

namespace qx::prov {

namespace {

constexpr std::string_view kMacro = "baidu.news_economic_baidu";

constexpr WireField kEventFields[] = {
    {"date", "日期", Raw::Text},          {"time", "时间", Raw::Text},
    {"country", "国家", Raw::Text},       {"region", "地区", Raw::Text},
    {"title", "事件", Raw::Text, true},   {"pubVal", "公布", Raw::Text},
    {"indicateVal", "预期", Raw::Text},   {"formerVal", "前值", Raw::Text},
    {"star", "重要性", Raw::Text},
};

// The calendar pages its events (100 to a page); the day's entry counts them.
constexpr int kPageSize = 100;
constexpr int kMaxPages = 20;

// The entry of `day` in one answer's Result.calendarInfo (null when the day
// has none). ParseError when the envelope is not the calendar's.
const WireJson* day_entry(const WireJson& doc, const std::string& day) {
  if (!doc.is_object()) throw parse_error(kMacro, "the answer is not an object");
  if (auto code = doc.find("ResultCode"); code != doc.end() && json_text(*code).value_or("") != "0")
    throw ProviderError("SiteError", std::string(kMacro) + ": the site answered ResultCode " +
                                         json_text(*code).value_or("?"));
  auto result = doc.find("Result");
  if (result == doc.end() || !result->is_object()) throw missing_field(kMacro, "Result");
  auto info = result->find("calendarInfo");
  if (info == result->end() || !info->is_array()) throw missing_field(kMacro, "Result.calendarInfo");
  for (const auto& d : *info) {
    if (d.is_object() && json_text(d.value("date", WireJson())).value_or("") == day) return &d;
  }
  return nullptr;
}

// The service admits browsers only: it refuses other clients with 403 (it
// wants the session cookies its calendar page hands out and a browser's TLS
// handshake). Say so, rather than a bare status, so the failure is read right.
data::Response calendar_page(const data::RequestOptions& o) {
  try {
    return data::get("baidu", data::endpoint_url("baidu.finance", "/sapi/v1/financecalendar"), o);
  } catch (const data::HttpStatusError& e) {
    if (e.status() != 403) throw;
    throw ProviderError("SiteError", std::string(kMacro) +
                                         ": the calendar service refused the request (HTTP 403); it admits browser "
                                         "sessions only (calendar-page cookies, browser TLS handshake)");
  }
}

RawAnswer fetch_macro(const Json& params, const FetchContext& ctx) {
  auto day = iso_of_date8(date8_param(kMacro, params, "date"));
  RawTableBuilder b(kMacro, kEventFields);
  for (int page = 0; page < kMaxPages; ++page) {
    auto o = call_options(ctx, page > 0);
    o.params = {{"start_date", day}, {"end_date", day}, {"pn", std::to_string(page)},
                {"rn", std::to_string(kPageSize)}, {"cate", "economic_data"}, {"finClientType", "pc"}};
    o.headers = {{"Accept", "application/vnd.finance-web.v1+json"},
                 {"Origin", "https://gushitong.baidu.com"},
                 {"Referer", "https://gushitong.baidu.com/"}};
    auto resp = calendar_page(o);
    const auto doc = parse_wire_json(kMacro, resp.body);
    const WireJson* entry = day_entry(doc, day);
    if (!entry) break;  // a day without releases
    auto list = entry->find("list");
    if (list == entry->end() || list->is_null()) break;
    if (!list->is_array()) throw parse_error(kMacro, "Result.calendarInfo.list is not a list");
    // An event without its own date takes its day's.
    WireJson rows = *list;
    for (auto& r : rows)
      if (r.is_object() && !r.contains("date")) r["date"] = day;
    b.append(rows);
    double total = json_num(entry->value("total", WireJson()));
    if (list->empty() || !(total > double(b.rows()))) break;
  }
  return b.finish();
}

constexpr OutCol kMacroOut[] = {{"date", Out::Date},     {"time", Out::Text},     {"region", Out::Text},
                                {"event", Out::Text},    {"actual", Out::Num},    {"forecast", Out::Num},
                                {"previous", Out::Num},  {"importance", Out::Num}};

std::optional<Table> normalize_macro(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) return empty_of(kMacroOut);
  // Events name their country; older answers only a region.
  const char* region_col = "地区";
  if (t.has("国家")) {
    const auto& country = t.col("国家");
    for (std::size_t i = 0; i < country.size(); ++i)
      if (!country.is_null(i)) region_col = "国家";
  }
  auto out = data::rename_and_select(t, {{"日期", "date"}, {"时间", "time"}, {region_col, "region"}, {"事件", "event"},
                                         {"公布", "actual"}, {"预期", "forecast"}, {"前值", "previous"},
                                         {"重要性", "importance"}});
  auto time = convert(out.col("time"), Out::Text);
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (time.is_null(i)) continue;
    auto v = std::string(data::trim_text(time.str[i]));
    if (v.empty()) {
      time.valid[i] = 0;
      time.str[i].clear();
    } else {
      time.str[i] = v.substr(0, 5);
    }
  }
  out.set(std::move(time));
  // An event without a title is no event.
  auto event = convert(out.col("event"), Out::Text);
  for (std::size_t i = 0; i < event.size(); ++i)
    if (!event.is_null(i) && data::trim_text(event.str[i]).empty()) {
      event.valid[i] = 0;
      event.str[i].clear();
    }
  out.set(std::move(event));
  return drop_null(drop_null(typed(std::move(out), kMacroOut), "date"), "event");
}

}  // namespace

void bind_events_baidu() { bind_impl(kMacro, fetch_macro, normalize_macro); }

}  // namespace qx::prov
