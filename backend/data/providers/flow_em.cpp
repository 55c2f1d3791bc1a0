// Money flow by order size from the Eastmoney quote hosts: one stock's daily
// history, the ranking of all stocks and the whole market's daily history.
//
// Wire: push2his .../fflow/daykline/get answers data.klines, a list of
// comma-separated lines; push2 clist/get answers data.diff rows keyed by field
// numbers (f12 code, f14 name, f2 price, then the window's flow fields).
#include <string>
#include <vector>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/flow.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::prov {

namespace {

constexpr std::string_view kStockFlow = "em.stock_individual_fund_flow";
constexpr std::string_view kRank = "em.stock_individual_fund_flow_rank";
constexpr std::string_view kMarketFlow = "em.stock_market_fund_flow";

// Site columns of one kline line, in the line's order.
const std::vector<std::string> kStockLine = {
    "日期", "主力净流入-净额", "小单净流入-净额", "中单净流入-净额", "大单净流入-净额", "超大单净流入-净额",
    "主力净流入-净占比", "小单净流入-净占比", "中单净流入-净占比", "大单净流入-净占比", "超大单净流入-净占比",
    "收盘价", "涨跌幅"};
const std::vector<std::string> kMarketLine = {
    "日期", "主力净流入-净额", "小单净流入-净额", "中单净流入-净额", "大单净流入-净额", "超大单净流入-净额",
    "主力净流入-净占比", "小单净流入-净占比", "中单净流入-净占比", "大单净流入-净占比", "超大单净流入-净占比",
    "上证-收盘价", "上证-涨跌幅", "深证-收盘价", "深证-涨跌幅"};

// The klines answer as a raw table with the given site columns (first one the
// date, as text). A line with fewer fields fails.
Table klines_table(std::string_view impl, std::string_view body, const std::vector<std::string>& names) {
  auto doc = parse_wire_json(impl, body);
  if (!doc.is_object()) throw parse_error(impl, "the answer is not an object");
  std::vector<Column> cols;
  cols.emplace_back(names[0], ColType::Text);
  for (std::size_t i = 1; i < names.size(); ++i) cols.emplace_back(names[i], ColType::F64);
  auto data_it = doc.find("data");
  if (data_it == doc.end()) throw missing_field(impl, "data");
  if (!data_it->is_null()) {
    auto kl = data_it->find("klines");
    if (kl == data_it->end() || !kl->is_array()) throw missing_field(impl, "data.klines");
    for (const auto& line : *kl) {
      if (!line.is_string()) throw parse_error(impl, "a kline is not text");
      auto fields = data::split_fields(line.get_ref<const std::string&>(), ',');
      if (fields.size() < names.size())
        throw parse_error(impl, "a kline has " + std::to_string(fields.size()) + " fields, expected " +
                                    std::to_string(names.size()) + " (" + names[0] + " first)");
      cols[0].push_text(std::string(fields[0]));
      for (std::size_t i = 1; i < names.size(); ++i) cols[i].push(data::to_num(fields[i]));
    }
  }
  return Table(std::move(cols));
}

std::string klines_body(std::string_view secid_params_first, std::string_view second, const FetchContext& ctx) {
  auto o = call_options(ctx, false);
  o.params = {{"lmt", "0"}, {"klt", "101"}, {"secid", std::string(secid_params_first)}};
  if (!second.empty()) o.params.push_back({"secid2", std::string(second)});
  o.params.push_back({"fields1", "f1,f2,f3,f7"});
  o.params.push_back({"fields2", "f51,f52,f53,f54,f55,f56,f57,f58,f59,f60,f61,f62,f63,f64,f65"});
  o.params.push_back({"ut", "b2884a393a59ad64002292a3e90d46a5"});
  o.headers = {{"Referer", "https://data.eastmoney.com/"}};
  return data::get("em", data::endpoint_url("em.push2his", "/api/qt/stock/fflow/daykline/get"), o).body;
}

std::vector<std::pair<std::string, std::string>> flow_map(std::string_view prefix, bool with_pct) {
  std::vector<std::pair<std::string, std::string>> m;
  for (auto [name, key] : FLOW_PARTS) {
    m.push_back({std::string(prefix) + std::string(name) + "净流入-净额", std::string(key) + "_net"});
    if (with_pct) m.push_back({std::string(prefix) + std::string(name) + "净流入-净占比", std::string(key) + "_pct"});
  }
  return m;
}

std::vector<OutCol> num_cols(const std::vector<std::pair<std::string, std::string>>& m) {
  std::vector<OutCol> out;
  for (const auto& [s, c] : m) out.push_back({c, Out::Num});
  return out;
}

// ---- stock flow ----------------------------------------------------------------

RawAnswer fetch_stock_flow(const Json& params, const FetchContext& ctx) {
  auto symbol = cn_symbol_param(kStockFlow, params);
  auto body = klines_body(data::to_em_secid(symbol), "", ctx);
  return klines_table(kStockFlow, body, kStockLine);
}

std::optional<Table> normalize_stock_flow(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  std::vector<std::pair<std::string, std::string>> m = {{"日期", "date"}, {"收盘价", "close"}, {"涨跌幅", "change_pct"}};
  for (auto& p : flow_map("", true)) m.push_back(p);
  auto out = data::rename_and_select(t, m);
  std::vector<OutCol> cols;
  for (auto c : FLOW_COLUMNS) cols.push_back({c, c == "date" ? Out::Date : Out::Num});
  return sort_by(drop_null(typed(std::move(out), cols), "date"), "date");
}

// ---- ranking -------------------------------------------------------------------

struct RankWindow {
  std::string_view indicator;
  std::string_view fid;
  // change, main net, main pct, xl net, xl pct, l net, l pct, m net, m pct, s net, s pct
  std::array<std::string_view, 11> fields;
};
// The quote list's field numbers per window.
constexpr std::array<RankWindow, 4> kWindows = {{
    {"今日", "f62", {"f3", "f62", "f184", "f66", "f69", "f72", "f75", "f78", "f81", "f84", "f87"}},
    {"3日", "f267", {"f127", "f267", "f268", "f269", "f270", "f271", "f272", "f273", "f274", "f275", "f276"}},
    {"5日", "f164", {"f109", "f164", "f165", "f166", "f167", "f168", "f169", "f170", "f171", "f172", "f173"}},
    {"10日", "f174", {"f160", "f174", "f175", "f176", "f177", "f178", "f179", "f180", "f181", "f182", "f183"}},
}};

std::string indicator_of(const Json& params) {
  auto ind = text_param(params, "indicator");
  return ind && !ind->empty() ? *ind : std::string("今日");
}

RawAnswer fetch_rank(const Json& params, const FetchContext& ctx) {
  auto indicator = indicator_of(params);
  const RankWindow* w = nullptr;
  for (const auto& x : kWindows)
    if (x.indicator == indicator) w = &x;
  if (!w) throw not_applicable_error(std::string(kRank) + ": unknown indicator " + indicator);
  // Site column names of the window: the indicator in front of the stock-flow names.
  std::vector<std::string> site = {indicator + "涨跌幅"};
  for (auto [name, key] : FLOW_PARTS) {
    site.push_back(indicator + std::string(name) + "净流入-净额");
    site.push_back(indicator + std::string(name) + "净流入-净占比");
  }
  std::vector<WireField> fields = {{"f12", "代码", Raw::Text, true}, {"f14", "名称", Raw::Text}, {"f2", "最新价"}};
  for (std::size_t i = 0; i < 11; ++i) fields.push_back({w->fields[i], site[i]});
  std::string field_list = "f12,f14,f2";
  for (auto f : w->fields) field_list += "," + std::string(f);
  data::HeaderList p = {
      {"fid", std::string(w->fid)},
      {"fs", "m:0 t:6 f:!2,m:0 t:13 f:!2,m:0 t:80 f:!2,m:1 t:2 f:!2,m:1 t:23 f:!2,m:0 t:7 f:!2,m:1 t:3 f:!2"},
      {"fields", field_list}};
  return clist_fetch(kRank, "em", p, fields, ctx);
}

std::optional<Table> normalize_rank(const RawAnswer& raw, const Json& params) {
  const auto& t = std::get<Table>(raw);
  auto indicator = indicator_of(params);
  std::vector<std::pair<std::string, std::string>> m = {
      {"代码", "code"}, {"名称", "name"}, {"最新价", "price"}, {indicator + "涨跌幅", "change_pct"}};
  for (auto& p : flow_map(indicator, true)) m.push_back(p);
  auto out = data::rename_and_select(t, m);
  out.set(cn_symbol_column(out.col("code")));
  std::vector<OutCol> cols = {{"symbol", Out::Text}, {"name", Out::Text}, {"price", Out::Num}, {"change_pct", Out::Num}};
  for (auto c : FLOW_COLUMNS)
    if (c != "date" && c != "close" && c != "change_pct") cols.push_back({c, Out::Num});
  return drop_null(typed(std::move(out), cols), "symbol");
}

// ---- market flow ---------------------------------------------------------------

RawAnswer fetch_market_flow(const Json&, const FetchContext& ctx) {
  auto body = klines_body("1.000001", "0.399001", ctx);
  return klines_table(kMarketFlow, body, kMarketLine);
}

std::optional<Table> normalize_market_flow(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  std::vector<std::pair<std::string, std::string>> m = {
      {"日期", "date"}, {"上证-涨跌幅", "sh_change_pct"}, {"深证-涨跌幅", "sz_change_pct"}};
  const auto parts = flow_map("", false);
  for (const auto& p : parts) m.push_back(p);
  auto out = data::rename_and_select(t, m);
  std::vector<OutCol> cols = {{"date", Out::Date}, {"sh_change_pct", Out::Num}, {"sz_change_pct", Out::Num}};
  for (const auto& c : num_cols(parts)) cols.push_back(c);
  return sort_by(drop_null(typed(std::move(out), cols), "date"), "date");
}

}  // namespace

void bind_flow_em() {
  bind_impl(kStockFlow, fetch_stock_flow, normalize_stock_flow);
  bind_impl(kRank, fetch_rank, normalize_rank);
  bind_impl(kMarketFlow, fetch_market_flow, normalize_market_flow);
}

}  // namespace qx::prov
