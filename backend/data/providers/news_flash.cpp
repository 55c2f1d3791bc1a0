// The five flash wires read through their sites' list services (CLS,
// Eastmoney, Sina, Tonghuashun, Futu) and the normalisation they share.
#include <nlohmann/json.hpp>

#include "core/base/digest.h"
#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/providers/news.h"
#include "data/providers/provider_wire.h"
#include "data/text.h"

namespace qx::news {

const FlashLayout CLS_LAYOUT{"cls.stock_info_global_cls", "发布时间", "发布日期", "标题", "内容", ""};
const FlashLayout EM_FLASH_LAYOUT{"em.stock_info_global_em", "发布时间", "", "标题", "摘要", "链接"};
const FlashLayout SINA_FLASH_LAYOUT{"sina.stock_info_global_sina", "时间", "", "", "内容", ""};
const FlashLayout THS_LAYOUT{"ths.stock_info_global_ths", "发布时间", "", "标题", "内容", "链接"};
const FlashLayout FUTU_LAYOUT{"futu.stock_info_global_futu", "发布时间", "", "标题", "内容", "链接"};

namespace {

void push_opt(Column& c, std::optional<std::string> v) {
  if (v) {
    c.push_text(std::move(*v));
  } else {
    c.push_null();
  }
}

// The list at a path of members; ParseError naming the path when it is missing.
const Json& list_at(std::string_view source, const Json& answer, std::initializer_list<std::string_view> path,
                    std::string_view field) {
  const Json* cur = &answer;
  for (auto key : path) {
    if (!cur->is_object()) wire::parse_fail(source, field);
    auto it = cur->find(key);
    if (it == cur->end()) wire::parse_fail(source, field);
    cur = &*it;
  }
  if (cur->is_null()) {
    static const Json empty = Json::array();
    return empty;  // the site's "nothing now"
  }
  if (!cur->is_array()) wire::parse_fail(source, field, "not a list");
  return *cur;
}

// Epoch seconds (number or text) as a China wall-clock text "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> epoch_to_china_local(const Json& v) {
  double s = wire::num(v);
  if (!(s > 0)) return std::nullopt;
  auto t = SysTime(std::chrono::seconds(static_cast<std::int64_t>(s)));
  std::string iso = wire::china_text(t);  // 2026-10-16T14:03:05+08:00
  return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

Table text_table(std::vector<std::string> names) {
  std::vector<Column> cols;
  for (auto& n : names) cols.emplace_back(std::move(n), ColType::Text);
  return Table(std::move(cols));
}

}  // namespace

Table empty_flash() {
  return Table({Column("published_at", ColType::Text), Column("title", ColType::Text),
                Column("content", ColType::Text), Column("url", ColType::Text)});
}

Table flash_from_raw(const Table& raw, const FlashLayout& l) {
  Table out = empty_flash();
  if (raw.empty()) return out;
  std::vector<std::string> needed{std::string(l.time)};
  if (!l.date.empty()) needed.emplace_back(l.date);
  wire::require_columns(l.source, raw, needed);
  auto& c = out.columns();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto time = wire::cell(raw, l.time, i);
    if (!time) continue;
    std::string when(*time);
    if (!l.date.empty()) {
      auto date = wire::cell(raw, l.date, i);
      if (!date) continue;
      when = std::string(data::trim_text(*date)) + " " + std::string(data::trim_text(*time));
    }
    auto published = wire::china_text_from_local(when);
    if (!published) continue;
    c[0].push_text(std::move(*published));
    push_opt(c[1], l.title.empty() ? std::nullopt : wire::nonblank(wire::cell(raw, l.title, i)));
    auto content = wire::cell(raw, l.content, i);
    c[2].push_text(content ? std::string(*content) : std::string());
    push_opt(c[3], l.url.empty() ? std::nullopt : wire::nonblank(wire::cell(raw, l.url, i)));
  }
  return out;
}

const Json& cls_roll(const Json& answer) {
  const std::string_view src = CLS_LAYOUT.source;
  if (!answer.is_object() || !answer.contains("errno")) wire::parse_fail(src, "errno");
  const Json& err = answer["errno"];
  if (!(wire::num(err) == 0)) {
    auto msg = wire::text_at(answer, "msg");
    throw ProviderError("SiteError", std::string(src) + ": the site answered errno " + wire::text(err).value_or("?") +
                                         (msg ? " (" + *msg + ")" : std::string()));
  }
  return list_at(src, answer, {"data", "roll_data"}, "data.roll_data");
}

Table cls_raw(const Json& answer, std::string_view channel) { return cls_items_raw(cls_roll(answer), channel); }

Table cls_items_raw(const Json& items, std::string_view channel) {
  Table t = text_table({"标题", "内容", "发布日期", "发布时间"});
  auto& c = t.columns();
  bool important_only = channel == "重点";
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    if (important_only) {
      auto level = wire::text_at(item, "level").value_or("");
      if (level != "A" && level != "B") continue;
    }
    if (!item.contains("ctime")) wire::parse_fail(CLS_LAYOUT.source, "ctime");
    auto local = epoch_to_china_local(item["ctime"]);
    push_opt(c[0], wire::text_at(item, "title"));
    push_opt(c[1], wire::text_at(item, "content"));
    if (local) {
      c[2].push_text(local->substr(0, 10));
      c[3].push_text(local->substr(11));
    } else {
      c[2].push_null();
      c[3].push_null();
    }
  }
  return t;
}

Table em_flash_raw(const Json& answer) {
  const Json& items = list_at(EM_FLASH_LAYOUT.source, answer, {"data", "fastNewsList"}, "data.fastNewsList");
  Table t = wire::objects_to_table(items, {{"title", "标题"}, {"summary", "摘要"}, {"showTime", "发布时间"}, {"code", "code"}});
  Column link("链接", ColType::Text);
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto code = t.col("code").text(i);
    push_opt(link, code ? std::optional<std::string>("https://finance.eastmoney.com/a/" + std::string(*code) + ".html")
                        : std::nullopt);
  }
  t.drop("code");
  t.set(std::move(link));
  for (const auto& item : items) {
    if (item.is_object() && !item.contains("showTime")) wire::parse_fail(EM_FLASH_LAYOUT.source, "showTime");
  }
  return t;
}

Table sina_flash_raw(const Json& answer) {
  const Json& items =
      list_at(SINA_FLASH_LAYOUT.source, answer, {"result", "data", "feed", "list"}, "result.data.feed.list");
  for (const auto& item : items) {
    if (item.is_object() && !item.contains("create_time")) wire::parse_fail(SINA_FLASH_LAYOUT.source, "create_time");
  }
  return wire::objects_to_table(items, {{"create_time", "时间"}, {"rich_text", "内容"}});
}

Table ths_flash_raw(const Json& answer) {
  const Json& items = list_at(THS_LAYOUT.source, answer, {"data", "list"}, "data.list");
  Table t = text_table({"标题", "内容", "发布时间", "链接"});
  auto& c = t.columns();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    // rtime is the release time the site shows; ctime the creation.
    const char* when = item.contains("rtime") ? "rtime" : "ctime";
    if (!item.contains(when)) wire::parse_fail(THS_LAYOUT.source, "rtime");
    push_opt(c[0], wire::text_at(item, "title"));
    push_opt(c[1], wire::text_at(item, "digest"));
    push_opt(c[2], epoch_to_china_local(item[when]));
    push_opt(c[3], wire::text_at(item, "url"));
  }
  return t;
}

Table futu_flash_raw(const Json& answer) {
  const Json& items = list_at(FUTU_LAYOUT.source, answer, {"data", "data", "news"}, "data.data.news");
  Table t = text_table({"标题", "内容", "发布时间", "链接"});
  auto& c = t.columns();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    if (!item.contains("time")) wire::parse_fail(FUTU_LAYOUT.source, "time");
    push_opt(c[0], wire::text_at(item, "title"));
    push_opt(c[1], wire::text_at(item, "content"));
    push_opt(c[2], epoch_to_china_local(item["time"]));
    push_opt(c[3], wire::text_at(item, "detailUrl"));
  }
  return t;
}

Table wscn_flash(const Json& answer) {
  const Json& items = list_at("wscn.lives", answer, {"data", "items"}, "data.items");
  Table out = empty_flash();
  auto& c = out.columns();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    double secs = wire::num_at(item, "display_time");
    if (!(secs > 0)) continue;
    c[0].push_text(wire::china_text(SysTime(std::chrono::seconds(static_cast<std::int64_t>(secs)))));
    push_opt(c[1], wire::nonblank(wire::text_at(item, "title")));
    c[2].push_text(wire::text_at(item, "content_text").value_or(""));
    push_opt(c[3], wire::text_at(item, "uri"));
  }
  return out;
}

std::string cls_sign(std::string_view sorted_query) {
  return hex_digest("md5", hex_digest("sha1", sorted_query));
}

data::HeaderList cls_query(std::int64_t last_time) {
  // Keys in sorted order: the signature covers the query text as sent.
  data::HeaderList q = {{"app", "CailianpressWeb"}, {"category", ""},       {"last_time", std::to_string(last_time)},
                        {"os", "web"},              {"refresh_type", "1"}, {"rn", std::to_string(CLS_PAGE_SIZE)},
                        {"sv", "8.4.6"}};
  std::string text;
  for (const auto& [k, v] : q) text += (text.empty() ? "" : "&") + k + "=" + v;
  q.emplace_back("sign", cls_sign(text));
  return q;
}

}  // namespace qx::news
