// Yahoo Finance headlines: the RSS 2.0 feed of one ticker. The XML reader
// expands no entities beyond the predefined ones and never reaches the network.
#include <pugixml.hpp>

#include <cstdlib>

#include "core/base/tz.h"
#include "data/providers/news.h"
#include "data/providers/provider_wire.h"
#include "data/text.h"

namespace qx::news {
namespace {

constexpr std::string_view kSource = "yahoo.rss_headline";

std::optional<int> month_of(std::string_view m) {
  static constexpr std::string_view names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m.size() >= 3 && m.substr(0, 3) == names[i]) return i + 1;
  }
  return std::nullopt;
}

std::optional<int> zone_minutes(std::string_view z) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    for (char ch : z.substr(1)) {
      if (ch < '0' || ch > '9') return std::nullopt;
    }
    int v = (z[1] - '0') * 600 + (z[2] - '0') * 60 + (z[3] - '0') * 10 + (z[4] - '0');
    return z[0] == '-' ? -v : v;
  }
  static constexpr std::pair<std::string_view, int> named[] = {
      {"GMT", 0},       {"UT", 0},        {"UTC", 0},       {"Z", 0},         {"EST", -300},
      {"EDT", -240},    {"CST", -360},    {"CDT", -300},    {"MST", -420},    {"MDT", -360},
      {"PST", -480},    {"PDT", -420}};
  for (auto [n, v] : named) {
    if (z == n) return v;
  }
  return std::nullopt;
}

}  // namespace

// "Thu, 16 Oct 2026 12:00:00 +0000" (the weekday and the seconds optional).
std::optional<SysTime> parse_rfc822(std::string_view text) {
  text = data::trim_text(text);
  if (auto comma = text.find(','); comma != std::string_view::npos) text = data::trim_text(text.substr(comma + 1));
  std::vector<std::string_view> parts;
  for (auto p : data::split_fields(text, ' ')) {
    if (!p.empty()) parts.push_back(p);
  }
  if (parts.size() != 5) return std::nullopt;
  int day = std::atoi(std::string(parts[0]).c_str());
  auto month = month_of(parts[1]);
  int year = std::atoi(std::string(parts[2]).c_str());
  if (year < 100) year += year < 70 ? 2000 : 1900;
  auto hms = data::split_fields(parts[3], ':');
  if (!month || day < 1 || hms.size() < 2 || hms.size() > 3) return std::nullopt;
  int h = std::atoi(std::string(hms[0]).c_str()), m = std::atoi(std::string(hms[1]).c_str());
  int s = hms.size() == 3 ? std::atoi(std::string(hms[2]).c_str()) : 0;
  auto zone = zone_minutes(parts[4]);
  auto local = tz::make_local(year, unsigned(*month), unsigned(day), unsigned(h), unsigned(m), unsigned(s));
  if (!zone || !local) return std::nullopt;
  return SysTime(local->time_since_epoch()) - std::chrono::minutes(*zone);
}

Table yahoo_rss(std::string_view body) {
  Table out = empty_stock_news();
  if (data::trim_text(body).empty()) return out;
  pugi::xml_document doc;
  auto ok = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!ok) wire::parse_fail(kSource, "body", "feed that is not well-formed XML");
  auto channel = doc.child("rss").child("channel");
  auto& c = out.columns();
  auto field = [](const pugi::xml_node& item, const char* name) -> std::optional<std::string> {
    auto v = data::trim_text(item.child(name).text().as_string());
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  for (auto item : channel.children("item")) {
    auto when = field(item, "pubDate");
    auto t = when ? parse_rfc822(*when) : std::nullopt;
    if (!t) continue;
    c[0].push_text(wire::china_text(*t));
    c[1].push_text(field(item, "title").value_or(""));
    auto desc = field(item, "description");
    if (desc) {
      c[2].push_text(*desc);
    } else {
      c[2].push_null();
    }
    c[3].push_text("Yahoo Finance");
    auto link = field(item, "link");
    if (link) {
      c[4].push_text(*link);
    } else {
      c[4].push_null();
    }
    c[5].push_null();
  }
  return out;
}

}  // namespace qx::news
