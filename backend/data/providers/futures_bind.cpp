// Requests of the futures implementations and their binding to the registry.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/base/tz.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/futures.h"
#include "data/providers/provider_wire.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx {
namespace futures {
namespace {

constexpr std::string_view kSinaReferer = "https://finance.sina.com.cn/";

data::RequestOptions sina_options(const FetchContext& ctx) {
  auto o = wire::request_options(ctx, false);
  o.headers = {{"Referer", std::string(kSinaReferer)}};
  return o;
}

std::vector<std::string> code_list(const Json& params) {
  std::vector<std::string> codes;
  if (params.is_object() && params.contains("codes") && params["codes"].is_array()) {
    for (const auto& c : params["codes"]) {
      auto t = wire::text(c);
      if (t && !t->empty()) codes.push_back(*t);
    }
  }
  return codes;
}

// The code of a "CF:" symbol; other symbols are refused before any request.
std::string cf_code(const Json& params, std::string_view impl) {
  auto s = wire::text_at(params, "symbol");
  if (!s) throw not_applicable_error(std::string(impl) + " needs a symbol");
  try {
    if (data::market_of(*s) != "cf") throw std::invalid_argument(std::string(impl) + " does not serve " + *s);
    return data::code_of(*s);
  } catch (const std::invalid_argument& e) {
    throw not_applicable_error(e.what());
  }
}

RawAnswer fetch_main_spot(const Json& params, const FetchContext& ctx) {
  auto codes = code_list(params);
  if (codes.empty()) throw not_applicable_error("sina.futures_zh_spot: no codes");
  std::string market = wire::text_at(params, "market").value_or("CF");
  std::string path = "/list=";
  for (std::size_t i = 0; i < codes.size(); ++i) path += (i ? "," : "") + sina_future_code(codes[i]);
  SysTime now = data::now_utc();
  auto resp = data::get("sina", data::endpoint_url("sina.hq", path), sina_options(ctx));
  Table raw = main_spot_raw(data::decode_gbk(resp.body), market);
  raw.as_of_us = to_micros(now);
  return raw;
}

RawAnswer fetch_contracts(const Json& params, const FetchContext& ctx) {
  std::string name = wire::text_at(params, "sina_name").value_or("");
  std::string node = sina_variety_node(name);
  if (node.empty()) throw not_applicable_error("sina.futures_zh_realtime: unknown variety '" + name + "'");
  auto o = sina_options(ctx);
  o.params = {{"page", "1"}, {"num", "80"}, {"sort", "position"}, {"asc", "0"}, {"node", node}, {"base", "futures"}};
  auto resp = data::get("sina", data::endpoint_url("sina.vip", "/quotes_service/api/json_v2.php/Market_Center.getHQFuturesData"), o);
  // This list answers UTF-8, unlike the quote lines.
  return contracts_raw(wire::parse_body("sina.futures_zh_realtime", resp.body));
}

RawAnswer fetch_daily(const Json& params, const FetchContext& ctx) {
  std::string code = cf_code(params, "sina.futures_zh_daily_sina");
  auto o = sina_options(ctx);
  std::string day = yyyymmdd(tz::china_date(data::now_utc()));
  o.params = {{"symbol", code}, {"_", day}};
  auto resp = data::get("sina", data::endpoint_url("sina.stock2", "/futures/api/jsonp.php/var%20_" + code + day +
                                                                      "=/InnerFuturesNewService.getDailyKLine"),
                        o);
  return daily_raw(wire::parse_jsonp("sina.futures_zh_daily_sina", resp.body));
}

RawAnswer fetch_minute(const Json& params, const FetchContext& ctx) {
  std::string code = cf_code(params, "sina.futures_zh_minute_sina");
  double period = wire::num_at(params, "period");
  if (std::isnan(period)) period = 1;
  auto o = sina_options(ctx);
  o.params = {{"symbol", code}, {"type", std::to_string(static_cast<long long>(period))}};
  auto resp = data::get("sina", data::endpoint_url("sina.stock2", "/futures/api/jsonp.php/=/InnerFuturesNewService.getFewMinLine"), o);
  return minute_raw(wire::parse_jsonp("sina.futures_zh_minute_sina", resp.body));
}

RawAnswer fetch_fees(const Json&, const FetchContext& ctx) {
  auto resp = data::get("misc_cn", data::endpoint_url("misc_cn.fees", "/fees.html"), wire::request_options(ctx, false));
  return fees_raw(resp.body);
}

RawAnswer fetch_basis(const Json& params, const FetchContext& ctx) {
  auto d = wire::text_at(params, "date");
  auto day = d ? data::as_date(*d) : std::nullopt;
  if (!day) throw not_applicable_error("misc_cn.futures_spot_price needs a date");
  auto resp = data::get("misc_cn", data::endpoint_url("misc_cn.spot_price", "/sf/day-" + iso_date(*day) + ".html"),
                        wire::request_options(ctx, false));
  return basis_raw(resp.body, yyyymmdd(*day));
}

}  // namespace
}  // namespace futures

void bind_futures_providers() {
  using namespace futures;
  bind_impl("sina.futures_zh_spot", fetch_main_spot, [](const RawAnswer& raw, const Json& params) -> std::optional<Table> {
    const Table& t = wire::raw_table("sina.futures_zh_spot", raw);
    SysTime at = t.as_of_us ? from_micros(*t.as_of_us) : data::now_utc();
    return main_spot(t, code_list(params), at);
  });
  bind_impl("sina.futures_zh_realtime", fetch_contracts, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return contracts(wire::raw_table("sina.futures_zh_realtime", raw));
  });
  bind_impl("sina.futures_zh_daily_sina", fetch_daily, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return main_daily(wire::raw_table("sina.futures_zh_daily_sina", raw));
  });
  bind_impl("sina.futures_zh_minute_sina", fetch_minute, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return minute_bars(wire::raw_table("sina.futures_zh_minute_sina", raw));
  });
  bind_impl("misc_cn.futures_fees_info", fetch_fees, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return fees(wire::raw_table("misc_cn.futures_fees_info", raw));
  });
  bind_impl("misc_cn.futures_spot_price", fetch_basis, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return basis(wire::raw_table("misc_cn.futures_spot_price", raw));
  });
}

}  // namespace qx
