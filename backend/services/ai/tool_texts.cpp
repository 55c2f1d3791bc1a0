/*
 * Turns the JSON of analysis results and news items into the plain Chinese text that tools and
 * tasks hand to the model. The public builders read fields through small lookup helpers that
 * answer missing keys with an empty value, so a sparse record gives shorter text, not an error.
 * Each builder appends its sections to a string in a fixed order and keeps no state between calls;
 * tables go through csv, numbers and dates through the shared formatters.
 */
#include "services/ai/tool_texts.h"

#include <algorithm>
#include <map>
#include <vector>

#include "services/ai/pack.h"
#include "services/ai/util.h"

namespace qx::ai {
namespace {

// Gives nullopt for a missing key, a non-number or a non-object, so callers can tell "no value"
// from a real 0 and leave the display to the formatter.
std::optional<double> number_at(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
// Returns a reference to one shared null value when the key is absent, which lets lookups be
// chained without checks between them. Otherwise the reference points into j, so j must outlive
// it.
const Json& at(const Json& j, std::string_view key) {
  static const Json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}
// The heading is written even when the list is missing; entries that are not strings are skipped.
void item_lines(std::string& out, const char* head, const Json& items) {
  out += std::string("\n") + head;
  if (!items.is_array()) return;
  for (const auto& i : items)
    if (i.is_string()) out += "\n- " + i.get<std::string>();
}
std::string level_word(const std::string& level) {
  if (level == "beginner") return "入门";
  if (level == "intermediate") return "中级";
  if (level == "advanced") return "高级";
  return level;
}
std::string point_date(std::int64_t ms) { return ts_date(ms); }

}  // namespace

std::string analysis_type_name(std::string_view type) {
  static const std::map<std::string_view, std::string_view> names = {
      {"ma", "均线系统"},     {"sr", "支撑与阻力"},    {"channel", "趋势通道"},   {"boll", "布林带"},
      {"candle", "K 线形态"}, {"fib", "斐波那契回撤"}, {"vpvr", "成交量分布"},    {"divergence", "背离"},
      {"seq13", "神奇数字 13"}, {"oversold", "超跌首阳"}, {"pattern", "图表形态"}, {"chan", "缠论"}};
  // An unknown type falls through as its own text, so a newly added type still gets a readable, if
  // untranslated, name.
  auto it = names.find(type);
  return std::string(it == names.end() ? type : it->second);
}

std::string analysis_detail(const Json& result, std::string_view /*market*/) {
  const Json& card = at(result, "card");
  const std::string bias = bias_label(str_at(result, "bias"));
  std::string out = "分析：" + str_at(result, "title") + "（难度：" + level_word(str_at(result, "level")) + "）";
  out += "\n方向：" + (bias.empty() ? std::string("无") : bias);
  out += "\n原理：" + str_at(card, "what");
  item_lines(out, "当前读数：", at(card, "reading"));
  item_lines(out, "怎么理解：", at(card, "interpretation"));
  item_lines(out, "局限：", at(card, "limitations"));
  const Json& hist = at(card, "history");
  // Three outcomes: without a history object the section is left out, with an empty horizons list
  // it says the sample is too small, otherwise it prints the table.
  if (hist.is_object()) {
    const Json& hz = at(hist, "horizons");
    if (hz.is_array() && !hz.empty()) {
      std::vector<std::vector<std::string>> rows;
      // Signal rows and baseline rows share one table, told apart by the last column. win_ratio is
      // a fraction and is scaled here (0.55 becomes 55), while the two return fields are already
      // percentages. Entries must be objects, because value() throws on anything else.
      auto add = [&](const Json& list, const char* category) {
        if (!list.is_array()) return;
        for (const auto& h : list)
          rows.push_back({std::to_string(h.value("days", std::int64_t{0})), std::to_string(h.value("n", std::int64_t{0})),
                          fmt_pct(number_at(h, "win_ratio").value_or(0) * 100), fmt_pct(number_at(h, "mean_ret_pct")),
                          fmt_pct(number_at(h, "median_ret_pct")), category});
      };
      add(hz, "信号后");
      add(at(hist, "baseline"), "任意交易日（基准）");
      out += "\n历史表现（信号：" + str_at(hist, "signal") + "，回看 " +
             std::to_string(hist.value("lookback_years", std::int64_t{0})) + " 年）：\n" +
             csv({"持有天数", "样本数", "上涨占比%", "平均收益%", "中位收益%", "类别"}, rows);
    } else {
      out += "\n历史表现：样本不足";
    }
  }
  const Json& events = at(result, "events");
  if (events.is_array() && !events.empty()) {
    std::vector<std::vector<std::string>> rows;
    // Keeps the tail of the array in its given order: 25 events start at index 15. The size test
    // comes first because the subtraction is unsigned and would wrap for fewer than 10.
    for (std::size_t i = events.size() > 10 ? events.size() - 10 : 0; i < events.size(); ++i) {
      const Json& e = events[i];
      rows.push_back({point_date(e.value("timestamp", std::int64_t{0})), str_at(e, "label"), bias_label(str_at(e, "bias")),
                      fmt_price(number_at(e, "price"))});
    }
    out += "\n最近事件：\n" + csv({"日期", "名称", "偏向", "价格"}, rows);
  }
  const Json& inds = at(result, "indicators");
  if (inds.is_array() && !inds.empty()) {
    std::string names;
    for (const auto& i : inds)
      if (i.is_string()) names += (names.empty() ? "" : "、") + i.get<std::string>();
    out += "\n使用的指标：" + names;
  }
  return out;
}

std::string drawings_text(const Json& result) {
  std::vector<std::string> lines;
  const Json& drawings = at(result, "drawings");
  if (!drawings.is_array()) return {};
  for (const auto& d : drawings) {
    // A volume profile carries its levels in data instead of points, so it gets its own line
    // format and skips the general one.
    if (str_at(d, "kind") == "vprofile") {
      const Json& data = at(d, "data");
      lines.push_back("成交量分布：POC " + fmt_price(number_at(data, "poc")) + "，价值区 " +
                      fmt_price(number_at(data, "val")) + "–" + fmt_price(number_at(data, "vah")));
      continue;
    }
    std::string points;
    // A drawing without points yields the shared null here, which iterates zero times and leaves
    // the last column empty.
    for (const auto& p : at(d, "points"))
      points += (points.empty() ? "" : "；") + point_date(p.value("timestamp", std::int64_t{0})) + " " +
                fmt_price(number_at(p, "value"));
    lines.push_back(str_at(d, "kind") + " | " + str_at(d, "role") + " | " + str_at(d, "text") + " | " + points);
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string news_line(const Json& item, std::optional<int> number, std::size_t body_len) {
  std::string head = number ? "[" + std::to_string(*number) + "] " : std::string();
  head += as_of_text(std::string_view(str_at(item, "published_at")));
  std::vector<std::string> sources;
  for (const auto& s : at(item, "sources"))
    if (s.is_string()) sources.push_back(s.get<std::string>());
  // Guarantees at least one entry, since front() below is undefined on an empty vector.
  if (sources.empty()) sources.push_back(str_at(item, "source"));
  // Sorting makes the named source independent of the input order: b, a, c is shown as "a等 3 家".
  std::sort(sources.begin(), sources.end());
  head += " | " + sources.front();
  if (sources.size() > 1) head += "等 " + std::to_string(sources.size()) + " 家";
  head += " | 热度 " + fmt_value(number_at(item, "heat").value_or(0), "int");
  std::string refs;
  for (const auto& s : at(item, "symbols"))
    refs += (refs.empty() ? "" : "、") + str_at(s, "symbol") + " " + str_at(s, "name");
  if (!refs.empty()) head += " | 涉及：" + refs;
  std::string out = head + "\n标题：" + str_at(item, "title");
  // The trim only decides whether there is a body; the text that gets cut is the untrimmed one.
  if (const std::string content = str_at(item, "content"); !trim(content).empty())
    out += "\n摘要：" + cut(content, body_len);
  return out;
}

}  // namespace qx::ai
