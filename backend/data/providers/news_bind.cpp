// Requests of the news implementations and their binding to the registry.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/base/tz.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/news.h"
#include "data/providers/provider_wire.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx {
namespace news {

std::optional<SysTime> parse_rfc822(std::string_view text);

namespace {

constexpr int kCninfoMaxPages = 20;

Json get_json(std::string_view source, std::string_view group, std::string_view endpoint, const std::string& path,
              data::HeaderList query, const FetchContext& ctx, bool jsonp = false, bool limit = false) {
  auto o = wire::request_options(ctx, limit);
  o.params = std::move(query);
  auto resp = data::get(group, data::endpoint_url(endpoint, path), o);
  return jsonp ? wire::parse_jsonp(source, resp.body) : wire::parse_body(source, resp.body);
}

std::string now_ms() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            data::now_utc().time_since_epoch())
                            .count());
}

// The code after the colon of a symbol of the allowed markets; anything else
// is refused before any request.
std::string stock_code(const Json& params, std::string_view impl, std::initializer_list<std::string_view> markets) {
  auto s = wire::text_at(params, "symbol");
  if (!s) throw not_applicable_error(std::string(impl) + " needs a symbol");
  try {
    auto market = data::market_of(*s);
    auto prefix = data::exchange_of(*s);
    bool ok = std::find(markets.begin(), markets.end(), market) != markets.end() && !data::is_index_prefix(prefix);
    if (!ok) throw std::invalid_argument(std::string(impl) + " does not serve " + *s);
    return data::code_of(*s);
  } catch (const std::invalid_argument& e) {
    throw not_applicable_error(e.what());
  }
}

Table raw_of(std::string_view id, const RawAnswer& raw) { return wire::raw_table(id, raw); }

// ---- flash wires ----

// The news pipeline polls the wire every half minute to two minutes; in a
// burst one page may not reach back to the previous poll, so older pages
// follow while the oldest item read is younger than this horizon (a few at
// most).
constexpr std::chrono::minutes kClsHorizon{15};
constexpr int kClsMaxPages = 5;

RawAnswer fetch_cls(const Json& params, const FetchContext& ctx) {
  std::string channel = wire::text_at(params, "symbol").value_or("全部");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(data::now_utc().time_since_epoch()).count();
  const std::int64_t horizon = now - std::chrono::duration_cast<std::chrono::seconds>(kClsHorizon).count();
  std::int64_t last_time = now;
  Json items = Json::array();
  std::set<std::string> seen;
  for (int page = 0; page < kClsMaxPages; ++page) {
    auto o = wire::request_options(ctx, page > 0);
    o.params = cls_query(last_time);
    o.headers = {{"Referer", "https://www.cls.cn/"}};
    auto resp = data::get("cls", data::endpoint_url("cls", "/v1/roll/get_roll_list"), o);
    Json answer = wire::parse_body(CLS_LAYOUT.source, resp.body);
    const Json& roll = cls_roll(answer);
    std::int64_t oldest = last_time;
    for (const auto& item : roll) {
      // Pages meet at the boundary second: an item seen on the page before is kept once.
      if (auto id = wire::text_at(item, "id"); id && !seen.insert(*id).second) continue;
      double ctime = wire::num_at(item, "ctime");
      if (ctime > 0 && ctime < double(oldest)) oldest = static_cast<std::int64_t>(ctime);
      items.push_back(item);
    }
    if (roll.size() < std::size_t(CLS_PAGE_SIZE) || oldest >= last_time || oldest <= horizon) break;
    last_time = oldest;
  }
  return cls_items_raw(items, channel);
}

RawAnswer fetch_em_flash(const Json&, const FetchContext& ctx) {
  Json j = get_json(EM_FLASH_LAYOUT.source, "em", "em.np", "/comm/web/getFastNewsList",
                    {{"client", "web"}, {"biz", "web_724"}, {"fastColumn", "102"}, {"sortEnd", ""},
                     {"pageSize", "200"}, {"req_trace", now_ms()}},
                    ctx);
  return em_flash_raw(j);
}

RawAnswer fetch_sina_flash(const Json&, const FetchContext& ctx) {
  Json j = get_json(SINA_FLASH_LAYOUT.source, "sina", "sina.zhibo", "/api/zhibo/feed",
                    {{"page", "1"}, {"page_size", "20"}, {"zhibo_id", "152"}, {"tag_id", "0"}, {"dire", "f"},
                     {"dpc", "1"}, {"pagesize", "20"}, {"type", "1"}},
                    ctx);
  return sina_flash_raw(j);
}

RawAnswer fetch_ths_flash(const Json&, const FetchContext& ctx) {
  auto o = wire::request_options(ctx, false);
  o.params = {{"page", "1"}, {"tag", ""}, {"track", "website"}};
  o.headers = {{"Referer", "https://news.10jqka.com.cn/realtimenews.html"}};
  auto resp = data::get("ths", data::endpoint_url("ths.news", "/tapp/news/push/stock"), o);
  return ths_flash_raw(wire::parse_body(THS_LAYOUT.source, resp.body));
}

RawAnswer fetch_futu_flash(const Json&, const FetchContext& ctx) {
  Json j = get_json(FUTU_LAYOUT.source, "futu", "futu.news", "/news-site-api/main/get-flash-list",
                    {{"pageSize", "50"}}, ctx);
  return futu_flash_raw(j);
}

// A plain request of its own: its own User-Agent, 10 s, outside the shared
// per-source sessions (a throw-away client).
RawAnswer fetch_wscn(const Json& params, const FetchContext& ctx) {
  std::string limit = wire::text_at(params, "limit").value_or("30");
  auto o = wire::request_options(ctx, false);
  o.params = {{"channel", "global-channel"}, {"limit", limit}};
  o.headers = {{"User-Agent", std::string(WSCN_UA)}};
  o.timeout = data::Timeouts(std::chrono::seconds(10));
  data::HttpClient own("wscn");
  auto resp = own.send("GET", data::endpoint_url("wscn", "/apiv1/content/lives"), o);
  if (resp.status >= 400) throw data::HttpStatusError(resp.status, data::url_without_query(resp.url), resp.body);
  return std::make_shared<const Json>(wire::parse_body("wscn.lives", resp.body));
}

// ---- per-stock lists ----

RawAnswer fetch_stock_news(const Json& params, const FetchContext& ctx) {
  std::string code = stock_code(params, "em.stock_news_em", {"cn", "hk"});
  Json inner = {{"uid", ""},
                {"keyword", code},
                {"type", Json::array({"cmsArticleWebOld"})},
                {"client", "web"},
                {"clientType", "web"},
                {"clientVersion", "curr"},
                {"param",
                 {{"cmsArticleWebOld",
                   {{"searchScope", "default"}, {"sort", "default"}, {"pageIndex", 1}, {"pageSize", 100},
                    {"preTag", "<em>"}, {"postTag", "</em>"}}}}}};
  Json j = get_json("em.stock_news_em", "em", "em.search", "/search/jsonp",
                    {{"cb", "jQuery_news"}, {"param", inner.dump()}, {"_", now_ms()}}, ctx, true);
  return em_stock_news_raw(j);
}

RawAnswer fetch_notices(const Json& params, const FetchContext& ctx) {
  constexpr std::string_view id = "cninfo.stock_zh_a_disclosure_report_cninfo";
  std::string code = stock_code(params, id, {"cn"});
  int days = 180;
  if (double d = wire::num_at(params, "days"); std::isfinite(d) && d >= 0) days = int(d);
  auto [from, to] = notices_window(tz::china_date(data::now_utc()), days);

  // The announcement query wants the company's organisation id beside its code.
  Json stocks = get_json(id, "cninfo", "cninfo", "/new/data/szse_stock.json", {}, ctx);
  if (!stocks.is_object() || !stocks.contains("stockList") || !stocks["stockList"].is_array())
    wire::parse_fail(id, "stockList");
  std::string org;
  for (const auto& s : stocks["stockList"]) {
    if (wire::text_at(s, "code") == code) org = wire::text_at(s, "orgId").value_or("");
  }
  if (org.empty()) return Table();  // cninfo lists no such company: nothing to show

  Table all;
  for (int page = 1; page <= kCninfoMaxPages; ++page) {
    auto o = wire::request_options(ctx, true);
    o.body = "pageNum=" + std::to_string(page) + "&pageSize=30&column=szse&tabName=fulltext&plate=&stock=" + code +
             "%2C" + org + "&searchkey=&secid=&category=&trade=&seDate=" + iso_date(from) + "~" + iso_date(to) +
             "&sortName=&sortType=&isHLtitle=true";
    o.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
    auto resp = data::post("cninfo", data::endpoint_url("cninfo", "/new/hisAnnouncement/query"), o);
    Json j = wire::parse_body(id, resp.body);
    Table part = cninfo_raw(j);
    if (all.num_cols() == 0) {
      all = std::move(part);
    } else {
      for (std::size_t c = 0; c < all.num_cols(); ++c) {
        auto& dst = all.columns()[c];
        const auto& src = part.columns()[c];
        for (std::size_t r = 0; r < src.size(); ++r) {
          if (auto v = src.text(r)) {
            dst.push_text(std::string(*v));
          } else {
            dst.push_null();
          }
        }
      }
    }
    // The answer counts announcements, not pages (30 to a page).
    double total = wire::num_at(j, "totalAnnouncement");
    if (std::isnan(total)) wire::parse_fail(id, "totalAnnouncement");
    if (part.empty() || !(total > page * 30.0)) break;
  }
  return all;
}

RawAnswer fetch_reports(const Json& params, const FetchContext& ctx) {
  std::string code = stock_code(params, "em.stock_research_report_em", {"cn"});
  std::int32_t today = tz::china_date(data::now_utc());
  Json j = get_json("em.stock_research_report_em", "em", "em.reportapi", "/report/list",
                    {{"industryCode", "*"}, {"pageSize", "5000"}, {"industry", "*"}, {"rating", "*"},
                     {"ratingChange", "*"}, {"beginTime", "2000-01-01"}, {"endTime", iso_date(today + 366)},
                     {"pageNo", "1"}, {"fields", ""}, {"qType", "0"}, {"orgCode", ""}, {"code", code},
                     {"rcode", ""}, {"p", "1"}, {"pageNum", "1"}, {"pageNumber", "1"}, {"_", now_ms()}},
                    ctx);
  return em_reports_raw(j);
}

RawAnswer fetch_rss(const Json& params, const FetchContext& ctx) {
  auto s = wire::text_at(params, "symbol");
  if (!s) throw not_applicable_error("yahoo.rss_headline needs a symbol");
  std::string ticker;
  try {
    auto market = data::market_of(*s);
    if (market != "us" && market != "hk") throw std::invalid_argument("no headlines for " + *s);
    ticker = data::to_yahoo(*s);
  } catch (const std::invalid_argument& e) {
    throw not_applicable_error(e.what());
  }
  auto o = wire::request_options(ctx, false);
  o.params = {{"s", ticker}, {"region", "US"}, {"lang", "en-US"}};
  return data::get("yahoo", data::endpoint_url("yahoo.feeds", "/rss/2.0/headline"), o).body;
}

NormalizeFn flash_norm(const FlashLayout& layout) {
  return [&layout](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return flash_from_raw(raw_of(layout.source, raw), layout);
  };
}

}  // namespace
}  // namespace news

void bind_news_providers() {
  using namespace news;
  bind_impl("cls.stock_info_global_cls", fetch_cls, flash_norm(CLS_LAYOUT));
  bind_impl("em.stock_info_global_em", fetch_em_flash, flash_norm(EM_FLASH_LAYOUT));
  bind_impl("sina.stock_info_global_sina", fetch_sina_flash, flash_norm(SINA_FLASH_LAYOUT));
  bind_impl("ths.stock_info_global_ths", fetch_ths_flash, flash_norm(THS_LAYOUT));
  bind_impl("futu.stock_info_global_futu", fetch_futu_flash, flash_norm(FUTU_LAYOUT));
  bind_impl("wscn.lives", fetch_wscn, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    const auto* j = std::get_if<std::shared_ptr<const Json>>(&raw);
    if (!j || !*j) wire::parse_fail("wscn.lives", "answer", "not JSON");
    return wscn_flash(**j);
  });
  bind_impl("em.stock_news_em", fetch_stock_news, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return stock_news_from_raw(raw_of("em.stock_news_em", raw));
  });
  bind_impl("cninfo.stock_zh_a_disclosure_report_cninfo", fetch_notices,
            [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
              return notices_from_raw(raw_of("cninfo.stock_zh_a_disclosure_report_cninfo", raw));
            });
  bind_impl("em.stock_research_report_em", fetch_reports, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return reports_from_raw(raw_of("em.stock_research_report_em", raw));
  });
  bind_impl("yahoo.rss_headline", fetch_rss, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    if (std::holds_alternative<std::monostate>(raw)) return empty_stock_news();
    return yahoo_rss(wire::raw_text("yahoo.rss_headline", raw));
  });
}

}  // namespace qx
