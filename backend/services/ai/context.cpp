/*
 * Builds the text that tells the model when and from where a question is asked. now_text gives the
 * clock and market line, page_context puts it at the head of the page details, and
 * chat_user_content adds instructions, selection and message to form the single text block of a
 * turn. Outside text is wrapped or escaped part by part, and secrets are scrubbed once over the
 * joined result. The time is passed in, so all parts of one message agree on it.
 */
#include "services/ai/util.h"
#include "services/ai/context.h"

#include <cstdio>

#include "core/app/envelope.h"
#include "core/app/runtime.h"
#include "core/base/tz.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "services/ai/guard.h"
#include "services/ai/prompts.h"

namespace qx::ai {
namespace {

// Works on the minutes since local midnight: 612 gives 10:12.
std::string hhmm(tz::LocalTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(t - day).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return buf;
}

// Any phase besides the three named reads as closed. now_text asks only on trading days and writes
// its own word for the others.
std::string phase_word(Phase p) {
  switch (p) {
    case Phase::pre: return "盘前";
    case Phase::open: return "交易中";
    case Phase::lunch: return "午间休市";
    default: return "已收盘";
  }
}

// A page key missing from the table is shown unchanged.
std::string page_label(const std::string& page) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"market", "市场"}, {"chart", "图表"},        {"stock", "个股"}, {"screener", "找股"},  {"strategy", "策略"},
      {"opportunities", "机会"}, {"news", "资讯"}, {"mine", "我的"},  {"sources", "数据源"}, {"settings", "设置"}};
  for (const auto& [k, v] : kLabels)
    if (page == k) return v;
  return page;
}

}  // namespace

std::string now_text(SysTime now) {
  const tz::LocalTime cn = tz::to_local(now, tz::Zone::Shanghai);
  const std::int32_t day = tz::china_date(now);
  int y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  static const char* kWeek[] = {"一", "二", "三", "四", "五", "六", "日"};
  // Monday is index 0. Day 0 gives (0 + 7 + 3) % 7 = 3, the fourth name; the added 7 keeps days
  // before 1970 from giving a negative index.
  const int weekday = ((day % 7) + 7 + 3) % 7;  // 1970-01-01 was a Thursday
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u ", y, m, d);
  std::string out = std::string(date) + hhmm(cn) + "（北京时间，周" + kWeek[weekday] + "）；";
  static const std::pair<const char*, const char*> kMarkets[] = {{"cn", "A 股"}, {"hk", "港股"}, {"us", "美股"}};
  bool first = true;
  for (const auto& [market, label] : kMarkets) {
    const auto zone = *tz::zone_of_market(market);
    // The trading day is judged by the market's own date: at 10:12 in Beijing on the 5th, New York
    // is still on the 4th.
    const bool trading = is_trading_day(market, tz::local_date(now, zone));
    out += std::string(first ? "" : "，") + label + (trading ? phase_word(market_phase(market, now)) : "休市");
    first = false;
  }
  out += "（纽约时间 " + hhmm(tz::to_local(now, tz::Zone::NewYork)) + "）";
  return out;
}

std::string page_context(Runtime& rt, const Json& context, SysTime now) {
  std::vector<std::string> lines;
  lines.push_back("当前时间：" + now_text(now));
  lines.push_back("页面：" + page_label(str_at(context, "page")));
  if (const std::string sym = str_at(context, "symbol"); !sym.empty()) {
    std::string name;
    // The name is a nicety: if the lookup throws or finds nothing, the line carries the bare
    // symbol and the turn goes on.
    try {
      if (rt.securities)
        if (auto row = rt.securities->get(sym); row && row->name) name = *row->name;
    } catch (const std::exception&) {
    }
    lines.push_back("标的：" + sym + (name.empty() ? "" : " " + name));
  }
  if (const std::string p = str_at(context, "period"); !p.empty()) lines.push_back("周期：" + p);
  // The type is tested first because get would throw on a value that is not a number.
  if (context.is_object() && context.contains("strategy_id") && context["strategy_id"].is_number_integer())
    lines.push_back("策略：ID " + std::to_string(context["strategy_id"].get<std::int64_t>()));
  if (const std::string r = str_at(context, "run_id"); !r.empty()) lines.push_back("回测：" + r);
  if (const std::string pm = str_at(context, "pm_market_id"); !pm.empty()) lines.push_back("预测市场：" + pm);
  if (const std::string v = str_at(context, "variety"); !v.empty()) lines.push_back("期货品种：" + v);
  std::string out = "<page_context>\n";
  for (const auto& l : lines) out += l + "\n";
  return out + "</page_context>";
}

// The user's message comes last, after the context and instructions it is to be read with.
Json chat_user_content(Runtime& rt, const Json& request, const std::string& task, bool structured, SysTime now,
                       const std::vector<std::string>& extra_secrets) {
  const Json context = request.value("context", Json::object());
  std::vector<std::string> parts;
  parts.push_back(page_context(rt, context, now));
  if (structured) {
    // Trailing whitespace is removed so that exactly one newline stands before the closing tag.
    std::string f(read_prompt("followup_structured.md"));
    while (!f.empty() && std::isspace(static_cast<unsigned char>(f.back()))) f.pop_back();
    parts.push_back("<task name=\"" + task + "_followup\">\n" + f + "\n</task>");
  }
  // Cut before wrapping, so the limit cannot remove the closing part of the wrapper.
  if (const std::string sel = str_at(context, "selection"); !sel.empty())
    parts.push_back(wrap_external("user_selection", utf8_prefix(sel, 4000)));
  // An empty part becomes a blank line between the context and the message once the parts are
  // joined.
  parts.push_back("");
  parts.push_back(escape_tags(str_at(request, "message")));
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
  // Scrubbing the joined text covers page details, selection and message alike.
  return Json::array({{{"type", "text"}, {"text", scrub_secrets(text, extra_secrets)}}});
}

}  // namespace qx::ai
