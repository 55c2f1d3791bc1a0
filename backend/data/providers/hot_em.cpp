// Eastmoney's popularity ranking and one stock's rank history. The ranking
// service gives ranks and prefixed codes only; the names come from one quote
// request for the listed codes.
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/hot.h"
#include "data/providers/misc_support.h"
#include "data/symbols.h"

namespace qx::hot {

namespace {

constexpr std::string_view kRank = "em.stock_hot_rank_em";
constexpr std::string_view kHist = "em.stock_hot_rank_detail_em";
// The ranking service's fixed application ids (the portal's own page sends these).
constexpr std::string_view kAppId = "appId01";
constexpr std::string_view kGlobalId = "786e4c21-70dc-435a-93bb-38";
constexpr int kRankSize = 100;
// Token of the public quote list service (the portal's web pages send it).
constexpr std::string_view kQuoteUt = "f057cbcbce2a86e2866ab8877db1d059";

Table raw_table(std::initializer_list<std::pair<std::string_view, ColType>> cols) {
  std::vector<Column> out;
  for (const auto& [n, t] : cols) out.emplace_back(std::string(n), t);
  return Table(std::move(out));
}

std::string secid(std::string_view prefixed) {
  // SH codes are market 1, Shenzhen and Beijing market 0.
  std::string code(prefixed.substr(2));
  return (prefixed[0] == 'S' && prefixed[1] == 'H') || (prefixed[0] == 's' && prefixed[1] == 'h') ? "1." + code
                                                                                                 : "0." + code;
}

}  // namespace

Table em_rank_raw(std::string_view list_body, std::string_view names_body) {
  Json list = misc::parse_body(kRank, list_body);
  const Json& data = misc::member(list, "data");
  if (!data.is_array()) misc::parse_fail(kRank, "data", "missing from the ranking answer");
  std::map<std::string, std::string> names;
  if (!names_body.empty()) {
    Json quotes = misc::parse_body(kRank, names_body);
    const Json& diff = misc::member(misc::member(quotes, "data"), "diff");
    auto one = [&](const Json& q) {
      auto code = misc::text_at(q, "f12");
      auto name = misc::text_at(q, "f14");
      if (code && name) names[*code] = *name;
    };
    if (diff.is_array()) for (const auto& q : diff) one(q);
    else if (diff.is_object()) for (const auto& [k, q] : diff.items()) one(q);
  }
  Table t = raw_table({{"当前排名", ColType::F64}, {"代码", ColType::Text}, {"股票名称", ColType::Text}});
  auto& c = t.columns();
  for (const auto& item : data) {
    auto sc = misc::text_at(item, "sc");
    if (!sc) misc::parse_fail(kRank, "sc", "missing in a ranking item");
    c[0].push(misc::num_at(item, "rk"));
    c[1].push_text(*sc);
    auto it = sc->size() > 2 ? names.find(sc->substr(2)) : names.end();
    if (it != names.end()) c[2].push_text(it->second);
    else c[2].push_null();
  }
  return t;
}

Table em_hist_raw(std::string_view body) {
  Json answer = misc::parse_body(kHist, body);
  if (!answer.is_object() || !answer.contains("data")) misc::parse_fail(kHist, "data", "missing from the answer");
  Table t = raw_table({{"时间", ColType::Text}, {"排名", ColType::F64}});
  const Json& data = answer["data"];
  if (!data.is_array()) return t;  // null: no history for the stock
  for (const auto& item : data) {
    auto when = misc::text_at(item, "calcTime");
    if (when) t.columns()[0].push_text(*when);
    else t.columns()[0].push_null();
    t.columns()[1].push(misc::num_at(item, "rank"));
  }
  return t;
}

RawAnswer fetch_hot_rank(const Json&, const FetchContext& ctx) {
  auto options = misc::options_for(ctx, true);
  data::set_json_body(options, Json{{"appId", kAppId},
                                    {"globalId", kGlobalId},
                                    {"marketType", ""},
                                    {"pageNo", 1},
                                    {"pageSize", kRankSize}});
  auto list = misc::fetch(kRank, "em", "POST", data::endpoint_url("em.emappdata", "/stockrank/getAllCurrentList"),
                          options);
  // The codes of the list, for the one quote request that gives their names.
  Json parsed = misc::parse_body(kRank, list.body);
  std::string secids;
  if (const Json& data = misc::member(parsed, "data"); data.is_array()) {
    for (const auto& item : data) {
      auto sc = misc::text_at(item, "sc");
      if (sc && sc->size() == 8) secids += (secids.empty() ? "" : ",") + secid(*sc);
    }
  }
  std::string names;
  if (!secids.empty()) {
    auto q = misc::options_for(ctx, false);
    q.params = {{"ut", std::string(kQuoteUt)}, {"fltt", "2"},   {"invt", "2"},
                {"fields", "f12,f14"},         {"secids", secids}};
    names = misc::fetch(kRank, "em", "GET", data::endpoint_url("em.push2", "/api/qt/ulist.np/get"), q).body;
  }
  return em_rank_raw(list.body, names);
}

RawAnswer fetch_hot_hist(const Json& params, const FetchContext& ctx) {
  auto symbol = misc::text_at(params, "symbol");
  if (!symbol || !data::is_valid_symbol(*symbol) || data::market_of(*symbol) != "cn")
    throw not_applicable_error("em.stock_hot_rank_detail_em needs a mainland symbol");
  auto parts = data::split_symbol(*symbol);
  auto options = misc::options_for(ctx, true);
  data::set_json_body(options, Json{{"appId", kAppId},
                                    {"globalId", kGlobalId},
                                    {"marketType", ""},
                                    {"srcSecurityCode", parts.prefix + parts.code},
                                    // The window of the rank page's own request: about a year
                                    // of days (without it the service answers some 120 days).
                                    {"yearType", "5"}});
  auto r = misc::fetch(kHist, "em", "POST", data::endpoint_url("em.emappdata", "/stockrank/getHisList"), options);
  return em_hist_raw(r.body);
}

Table hot_rank_from_raw(const Table& raw) {
  Table t = empty_hot();
  if (raw.empty()) return t;
  for (const char* col : {"当前排名", "代码"})
    if (!raw.has(col)) misc::parse_fail(kRank, col, "missing column");
  Column rank = data::to_num(raw.col("当前排名"));
  const Column& code = raw.col("代码");
  const Column* name = raw.find("股票名称");
  auto& c = t.columns();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto sym = code.text(i) ? prefixed_symbol(*code.text(i)) : std::nullopt;
    if (!sym || !std::isfinite(rank.f64[i])) continue;
    c[0].push(rank.f64[i]);
    c[1].push_text(*sym);
    auto n = name ? name->text(i) : std::nullopt;
    if (n) c[2].push_text(std::string(*n));
    else c[2].push_null();
    c[3].push(nan_value());
    c[4].push(nan_value());
    c[5].push(nan_value());
  }
  return t;
}

Table hot_hist_from_raw(const Table& raw) {
  Table t(std::vector<Column>{Column("date", ColType::Date), Column("rank", ColType::F64)});
  if (raw.empty()) return t;
  for (const char* col : {"时间", "排名"})
    if (!raw.has(col)) misc::parse_fail(kHist, col, "missing column");
  Column dates = data::to_date_series(raw.col("时间"));
  Column rank = data::to_num(raw.col("排名"));
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < raw.rows(); ++i)
    if (!dates.is_null(i)) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return dates.i64[a] < dates.i64[b]; });
  for (auto i : order) {
    t.columns()[0].push_int(dates.i64[i]);
    t.columns()[1].push(rank.f64[i]);
  }
  return t;
}

std::optional<Table> normalize_hot_rank(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  return t ? hot_rank_from_raw(*t) : empty_hot();
}

std::optional<Table> normalize_hot_hist(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  return hot_hist_from_raw(t ? *t : Table());
}

}  // namespace qx::hot
