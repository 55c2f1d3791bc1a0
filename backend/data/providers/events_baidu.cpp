// The economic calendar of one day (data releases) from Baidu's finance
// calendar service: Result is a list of days, each with its list of events.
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
    {"date", "日期", Raw::Text},     {"time", "时间", Raw::Text},      {"region", "地区", Raw::Text},
    {"title", "事件", Raw::Text, true}, {"actual", "公布", Raw::Text}, {"expect", "预期", Raw::Text},
    {"former", "前值", Raw::Text},   {"star", "重要性", Raw::Text},
};

RawAnswer fetch_macro(const Json& params, const FetchContext& ctx) {
  auto day = iso_of_date8(date8_param(kMacro, params, "date"));
  auto o = call_options(ctx, false);
  o.params = {{"start_date", day}, {"end_date", day}, {"market", ""}, {"cate", "economic_data"},
              {"finClientType", "pc"}};
  o.headers = {{"Referer", "https://gushitong.baidu.com/"}};
  auto resp = data::get("baidu", data::endpoint_url("baidu.finance", "/api/financecalendar"), o);
  auto doc = parse_wire_json(kMacro, resp.body);
  if (!doc.is_object()) throw parse_error(kMacro, "the answer is not an object");
  auto code = doc.find("ResultCode");
  if (code == doc.end()) throw missing_field(kMacro, "ResultCode");
  if (json_text(*code).value_or("") != "0")
    throw ProviderError("SiteError", std::string(kMacro) + ": the site answered ResultCode " +
                                         json_text(*code).value_or("?"));
  RawTableBuilder b(kMacro, kEventFields);
  auto result = doc.find("Result");
  if (result == doc.end()) throw missing_field(kMacro, "Result");
  if (result->is_array()) {
    for (const auto& d : *result) {
      auto list = d.find("list");
      if (list == d.end() || !list->is_array()) continue;
      // An event without its own date takes its day's.
      WireJson rows = *list;
      auto day_date = d.find("date");
      for (auto& r : rows)
        if (r.is_object() && !r.contains("date") && day_date != d.end()) r["date"] = *day_date;
      b.append(rows);
    }
  }
  return b.finish();
}

constexpr OutCol kMacroOut[] = {{"date", Out::Date},     {"time", Out::Text},     {"region", Out::Text},
                                {"event", Out::Text},    {"actual", Out::Num},    {"forecast", Out::Num},
                                {"previous", Out::Num},  {"importance", Out::Num}};

std::optional<Table> normalize_macro(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) return empty_of(kMacroOut);
  const char* region_col = t.has("国家") ? "国家" : "地区";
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
