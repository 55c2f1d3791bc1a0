#include "services/ai/pack.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "core/app/envelope.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/numbers.h"
#include "core/base/tz.h"
#include "services/ai/guard.h"
#include "services/ai/util.h"

namespace qx::ai {
namespace {

const log::Logger pack_log("quibex.ai.pack");

std::string lookup(const std::map<std::string_view, std::string_view>& table, std::string_view key, bool raw) {
  auto it = table.find(key);
  if (it != table.end()) return std::string(it->second);
  return raw ? std::string(key) : std::string();
}

bool missing(std::optional<double> v) { return !v || !std::isfinite(*v); }

// Fixed decimals, correctly rounded (printf rounds the binary value exactly).
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  if (s.starts_with('-') && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string china_minutes(SysTime t) {
  const auto local = tz::to_local(t, tz::Zone::Shanghai);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return iso_date(static_cast<std::int32_t>(day.time_since_epoch().count())) + " " + buf;
}

std::size_t section_size(const PackSection& s) { return utf8_length(render_section(s)) + 2; }

}  // namespace

std::string market_label(std::string_view market) {
  static const std::map<std::string_view, std::string_view> t = {{"cn", "A 股"}, {"hk", "港股"}, {"us", "美股"}};
  return lookup(t, market, true);
}
std::string period_label(std::string_view period) {
  static const std::map<std::string_view, std::string_view> t = {
      {"1d", "日线"}, {"1w", "周线"}, {"1M", "月线"}, {"60m", "60 分钟"}};
  return lookup(t, period, true);
}
std::string bias_label(std::string_view bias) {
  static const std::map<std::string_view, std::string_view> t = {
      {"bull", "偏多"}, {"bear", "偏空"}, {"neutral", "中性"}, {"watch", "观察"}, {"absent", "无"}};
  return lookup(t, bias, false);
}
std::string level_label(std::string_view level) {
  static const std::map<std::string_view, std::string_view> t = {{"strong_bull", "强烈偏多"},
                                                                 {"bull", "偏多"},
                                                                 {"neutral", "中性"},
                                                                 {"bear", "偏空"},
                                                                 {"strong_bear", "强烈偏空"}};
  return lookup(t, level, false);
}
std::string event_type_word(std::string_view type) {
  static const std::map<std::string_view, std::string_view> t = {
      {"earnings", "财报"}, {"unlock", "解禁"}, {"dividend", "分红"}, {"ipo", "新股"}, {"macro", "宏观"}};
  return lookup(t, type, true);
}

MoneyUnit money_unit(std::string_view market) {
  if (market == "us") return {1e6, "百万美元", 1};
  if (market == "hk") return {1e8, "亿港元", 2};
  return {1e8, "亿元", 2};
}

std::string fmt_price(std::optional<double> v) {
  if (missing(v)) return {};
  std::string s = fixed(*v, 3);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

std::string fmt_pct(std::optional<double> v, bool sign) {
  if (missing(v)) return {};
  std::string s = fixed(*v, 2);
  return sign && !s.starts_with('-') ? "+" + s : s;
}

std::string fmt_money(std::optional<double> v, std::string_view market) {
  if (missing(v)) return {};
  const MoneyUnit u = money_unit(market);
  return fixed(*v / u.divisor, u.decimals);
}

std::string fmt_ratio(std::optional<double> v) { return missing(v) ? std::string() : fixed(*v, 4); }

std::string fmt_value(std::optional<double> v, std::string_view kind, std::string_view market) {
  if (missing(v)) return {};
  if (kind == "price") return fmt_price(v);
  if (kind == "pct") return fmt_pct(v);
  if (kind == "pct_signed") return fmt_pct(v, true);
  if (kind == "money") return fmt_money(v, market);
  if (kind == "ratio") return fmt_ratio(v);
  if (kind == "int") return fixed(round_half_even(*v, 0), 0);
  return dump_json(Json(*v));
}

std::string or_none(const std::string& text, std::string_view unit) {
  return text.empty() ? std::string("无数据") : text + std::string(unit);
}

std::string csv(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  auto cell = [](std::string v) {
    for (char& c : v)
      if (c == '\n' || c == '\r') c = ' ';
    if (v.find_first_of(",\"") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cell(cells[i]);
    return out;
  };
  std::string out = line(header);
  for (const auto& r : rows) out += "\n" + line(r);
  return out;
}

std::string bullets(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [k, v] : items) out += (out.empty() ? "" : "\n") + std::string("- ") + k + "：" + v;
  return out;
}

std::string cut(std::string_view text, std::size_t n) {
  const std::string t = trim(text);
  if (utf8_length(t) <= n) return t;
  return std::string(utf8_prefix(t, n == 0 ? 0 : n - 1)) + "…";
}

std::string as_of_text(std::optional<SysTime> t) { return t ? china_minutes(*t) : std::string(); }

std::string as_of_text(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() == 10 && parse_iso_date(text)) return std::string(text);
  if (text.find('T') != std::string_view::npos)
    if (auto z = ZonedTime::parse(text)) return china_minutes(z->instant);
  return std::string(utf8_prefix(text, 16));
}

std::string ts_date(std::int64_t ms) {
  return iso_date(tz::china_date(SysTime(std::chrono::milliseconds(ms))));
}

std::string date_text(std::int32_t day) { return iso_date(day); }

MetaInfo meta_info(const Meta& meta) {
  MetaInfo m;
  if (meta.as_of) m.as_of = china_minutes(meta.as_of->instant);
  m.stale = meta.stale;
  return m;
}

std::string render_section(const PackSection& s) {
  std::string head = "### " + s.title;
  if (!s.note) {
    if (s.as_of && !s.as_of->empty()) head += "（截至 " + *s.as_of + "）";
    if (s.stale) head += "（缓存数据，可能不是最新）";
  }
  std::string body;
  if (s.note) body = "暂不可用：" + *s.note;
  else if (!s.external.empty()) body = wrap_external(s.external, s.body);
  else body = s.body;
  return head + "\n" + body;
}

RenderedPack render_pack(const std::vector<PackSection>& sections, std::size_t budget) {
  std::vector<bool> kept(sections.size(), true);
  std::size_t size = 0;
  for (const auto& s : sections) size += section_size(s);
  for (int priority : {3, 2}) {
    for (std::size_t i = sections.size(); i-- > 0;) {
      if (size <= budget) break;
      if (!kept[i] || sections[i].priority != priority) continue;
      kept[i] = false;
      size -= section_size(sections[i]);
    }
  }
  RenderedPack out;
  std::vector<std::string> dropped2, dropped3;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const PackSection& s = sections[i];
    if (!kept[i]) {
      (s.priority == 3 ? dropped3 : dropped2).push_back(s.title);
      continue;
    }
    out.text += (out.text.empty() ? "" : "\n\n") + render_section(s);
    if (s.stale && !s.note) out.stale_titles.push_back(s.title);
  }
  if (!dropped2.empty() || !dropped3.empty()) {
    std::string titles;
    for (const auto* group : {&dropped2, &dropped3})
      for (const auto& t : *group) titles += (titles.empty() ? "" : "、") + t;
    out.text += "\n\n以下数据因长度限制省略：" + titles;
  }
  return out;
}

PackSection unavailable(std::string key, std::string title, std::string note, int priority) {
  PackSection s;
  s.key = std::move(key);
  s.title = std::move(title);
  s.priority = priority;
  s.note = std::move(note);
  return s;
}

PackSection safe(std::string key, std::string title, const std::function<PackSection()>& build, int priority) {
  try {
    PackSection s = build();
    s.priority = priority;
    return s;
  } catch (const QxError& e) {
    return unavailable(std::move(key), std::move(title), e.message(), priority);
  } catch (const std::exception& e) {
    pack_log.exception("pack section " + key + " failed", e);
    return unavailable(std::move(key), std::move(title), std::string(kUnavailable), priority);
  }
}

std::vector<PackSection> safe_many(std::string key, std::string title,
                                   const std::function<std::vector<PackSection>()>& build) {
  try {
    return build();
  } catch (const QxError& e) {
    return {unavailable(std::move(key), std::move(title), e.message())};
  } catch (const std::exception& e) {
    pack_log.exception("pack section " + key + " failed", e);
    return {unavailable(std::move(key), std::move(title), std::string(kUnavailable))};
  }
}

}  // namespace qx::ai
