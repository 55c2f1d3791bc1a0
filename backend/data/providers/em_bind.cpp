// The Eastmoney implementations: which portal dataset each asks for with which
// arguments, and the binding of each fetch and normaliser pair to its record
// of the registration list.
#include <nlohmann/json.hpp>

#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/providers/em.h"
#include "data/providers/em_site.h"
#include "data/providers/flow_dc.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx {
namespace em {
namespace {

const std::vector<SiteColumn> CODE_TABLE_FIELDS = {{"f12", "code", true}, {"f14", "name", true}};
const std::vector<SiteColumn> ST_FIELDS = {{"f12", "代码", true}, {"f14", "名称", true}};
const std::vector<SiteColumn> SPOT_FIELDS = {
    {"f12", "代码", true}, {"f14", "名称", true}, {"f2", "最新价"},   {"f4", "涨跌额"},      {"f3", "涨跌幅"},
    {"f17", "今开"},       {"f15", "最高"},       {"f16", "最低"},    {"f18", "昨收"},       {"f5", "成交量"},
    {"f6", "成交额"},      {"f8", "换手率"},      {"f10", "量比"},    {"f9", "市盈率-动态"}, {"f23", "市净率"},
    {"f20", "总市值"},     {"f21", "流通市值"},   {"f7", "振幅"},     {"f24", "60日涨跌幅"}, {"f25", "年初至今涨跌幅"}};
const std::vector<SiteColumn> INDEX_SPOT_FIELDS = {
    {"f12", "代码", true}, {"f14", "名称", true}, {"f2", "最新价"}, {"f4", "涨跌额"}, {"f3", "涨跌幅"}, {"f18", "昨收"},
    {"f17", "今开"},       {"f15", "最高"},       {"f16", "最低"},  {"f5", "成交量"}, {"f6", "成交额"}};

#define EM_POOL_FIELDS                                                                                     \
  {"c", "代码", true}, {"n", "名称", true}, {"zdp", "涨跌幅"}, {"p", "最新价"}, {"amount", "成交额"},        \
      {"ltsz", "流通市值"}, {"tshare", "总市值"}, {"hs", "换手率"}
struct PoolSpec {
  std::string_view impl_id;
  std::string_view api;
  std::string_view sort;
  std::vector<SiteColumn> fields;
};
// POOL_FN: the push2ex dataset of each pool, with the members it reads.
const PoolSpec& pool_spec(Pool pool) {
  static const PoolSpec zt{"em.stock_zt_pool_em", "getTopicZTPool", "fbt:asc",
                           {EM_POOL_FIELDS,
                            {"fund", "封板资金"},
                            {"fbt", "首次封板时间", true},
                            {"lbt", "最后封板时间", true},
                            {"zbc", "炸板次数"},
                            {"zttj", "涨停统计", true},
                            {"lbc", "连板数"},
                            {"hybk", "所属行业", true}}};
  static const PoolSpec zb{"em.stock_zt_pool_zbgc_em", "getTopicZBPool", "fbt:asc",
                           {EM_POOL_FIELDS,
                            {"fbt", "首次封板时间", true},
                            {"zbc", "炸板次数"},
                            {"zttj", "涨停统计", true},
                            {"hybk", "所属行业", true}}};
  static const PoolSpec dt{"em.stock_zt_pool_dtgc_em", "getTopicDTPool", "fund:asc",
                           {EM_POOL_FIELDS,
                            {"fund", "封单资金"},
                            {"lbt", "最后封板时间", true},
                            {"days", "连续跌停"},
                            {"oc", "开板次数"},
                            {"hybk", "所属行业", true}}};
  static const PoolSpec prev{"em.stock_zt_pool_previous_em", "getYesterdayZTPool", "zs:desc",
                             {EM_POOL_FIELDS,
                              {"yfbt", "昨日封板时间", true},
                              {"ylbc", "昨日连板数"},
                              {"zttj", "涨停统计", true},
                              {"hybk", "所属行业", true}}};
  switch (pool) {
    case Pool::zt: return zt;
    case Pool::zb: return zb;
    case Pool::dt: return dt;
    case Pool::prev_zt: return prev;
  }
  return zt;
}
#undef EM_POOL_FIELDS

constexpr prov::WireField VALUE_FIELDS[] = {
    {"TRADE_DATE", "数据日期", prov::Raw::Text, true}, {"CLOSE_PRICE", "当日收盘价"},   {"CHANGE_RATE", "当日涨跌幅"},
    {"TOTAL_MARKET_CAP", "总市值"},   {"NOTLIMITED_MARKETCAP_A", "流通市值"}, {"TOTAL_SHARES", "总股本"},
    {"FREE_SHARES_A", "流通股本"},    {"PE_TTM", "PE(TTM)"},        {"PE_LAR", "PE(静)"},
    {"PB_MRQ", "市净率"},             {"PEG_CAR", "PEG值"},         {"PCF_OCF_TTM", "市现率"},
    {"PS_TTM", "市销率"}};

const Table& raw_table(const RawAnswer& raw, std::string_view impl_id) {
  if (const auto* t = std::get_if<Table>(&raw)) return *t;
  throw parse_error(impl_id, "the raw answer is not a table");
}

std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  throw not_applicable_error(std::string("parameter ") + key + " is not text");
}

// An A-share symbol's K-line id ("1.600519"); the code check comes first.
std::string secid_of(const Json& params, std::string_view impl_id) {
  a_share_code(params, "symbol", impl_id);
  return data::to_em_secid(params.at("symbol").get<std::string>());
}

std::string days_ago_digits(int days) {
  std::string iso = iso_date(tz::china_date(data::now_utc()) - days);
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
}

using Fetch = FetchRawFn;
using Norm = std::function<Table(const Table&, const Json&)>;

NormalizeFn wrap(std::string impl_id, Norm norm) {
  return [impl_id = std::move(impl_id), norm = std::move(norm)](const RawAnswer& raw,
                                                                const Json& params) -> std::optional<Table> {
    return norm(raw_table(raw, impl_id), params);
  };
}

void bind_pool(Pool pool) {
  const PoolSpec& spec = pool_spec(pool);
  std::string id(spec.impl_id);
  bind_impl(
      id,
      [&spec](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto date = text_param(params, "date");
        std::string digits = date ? eight_digit_date(*date) : china_today_digits();
        Table t = fetch_pool(spec.impl_id, spec.api, spec.sort, digits, spec.fields, ctx);
        // The pool lists prices in thousandths of a yuan.
        for (double& v : t.col("最新价").f64) v /= 1000;
        return t;
      },
      wrap(id, [pool](const Table& raw, const Json&) { return norm_pool(raw, pool); }));
}

}  // namespace
}  // namespace em

void bind_eastmoney_providers() {
  using namespace em;
  bind_impl(
      "em.stock_info_a_code_name",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        return fetch_clist("em.stock_info_a_code_name", FS_A_SHARES, CODE_TABLE_FIELDS, ctx);
      },
      wrap("em.stock_info_a_code_name", [](const Table& raw, const Json&) { return norm_code_table(raw); }));
  bind_impl(
      "em.stock_zh_a_st_em",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        return fetch_clist("em.stock_zh_a_st_em", FS_ST, ST_FIELDS, ctx);
      },
      wrap("em.stock_zh_a_st_em", [](const Table& raw, const Json&) { return norm_st_list(raw); }));
  bind_impl(
      "em.stock_zh_a_spot_em",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        return fetch_clist("em.stock_zh_a_spot_em", FS_A_SHARES, SPOT_FIELDS, ctx);
      },
      wrap("em.stock_zh_a_spot_em", [](const Table& raw, const Json&) { return norm_spot(raw, data::now_utc()); }));
  bind_impl(
      "em.stock_zh_index_spot_em",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        return fetch_clist("em.stock_zh_index_spot_em", FS_MAIN_INDICES, INDEX_SPOT_FIELDS, ctx);
      },
      wrap("em.stock_zh_index_spot_em",
           [](const Table& raw, const Json&) { return norm_index_spot(raw, data::now_utc()); }));
  bind_impl(
      "em.stock_zh_a_hist",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        std::string secid = secid_of(params, "em.stock_zh_a_hist");
        auto start = text_param(params, "start");
        auto end = text_param(params, "end");
        return fetch_kline("em.stock_zh_a_hist", secid, 101, 0, start ? eight_digit_date(*start) : "19700101",
                           end ? eight_digit_date(*end) : "20500101", "日期", ctx);
      },
      wrap("em.stock_zh_a_hist", [](const Table& raw, const Json&) { return norm_daily(raw, true); }));
  bind_impl(
      "em.stock_zh_a_hist_min_em",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        std::string secid = secid_of(params, "em.stock_zh_a_hist_min_em");
        int period = 1;
        if (auto p = text_param(params, "period")) period = std::atoi(p->c_str());
        if (period != 1 && period != 5 && period != 15 && period != 30 && period != 60)
          throw not_applicable_error("em.stock_zh_a_hist_min_em: period must be 1, 5, 15, 30 or 60 minutes");
        return fetch_kline("em.stock_zh_a_hist_min_em", secid, period, 0, "0", "20500101", "时间", ctx);
      },
      wrap("em.stock_zh_a_hist_min_em", [](const Table& raw, const Json&) { return norm_minute(raw); }));
  bind_impl(
      "em.index_zh_a_hist",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        std::string secid = secid_of(params, "em.index_zh_a_hist");
        return fetch_kline("em.index_zh_a_hist", secid, 101, 0, "19700101", "20500101", "日期", ctx);
      },
      wrap("em.index_zh_a_hist", [](const Table& raw, const Json&) { return norm_daily(raw, false); }));
  for (Pool pool : {Pool::zt, Pool::zb, Pool::dt, Pool::prev_zt}) bind_pool(pool);
  bind_impl(
      "em.stock_cyq_em",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        std::string secid = secid_of(params, "em.stock_cyq_em");
        // 90 output days each need up to 120 days behind them.
        Table bars = fetch_kline("em.stock_cyq_em", secid, 101, 1, days_ago_digits(400), "20500101", "日期", ctx);
        return compute_cyq(bars, 90);
      },
      wrap("em.stock_cyq_em", [](const Table& raw, const Json&) { return norm_cyq(raw); }));
  bind_impl(
      "em.stock_value_em",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        std::string code = a_share_code(params, "symbol", "em.stock_value_em");
        prov::DcRequest r;
        r.impl = "em.stock_value_em";
        r.source = "em";
        r.report = "RPT_VALUEANALYSIS_DET";
        r.params = {{"columns", "ALL"},
                    {"filter", "(SECURITY_CODE=\"" + code + "\")"},
                    {"sortColumns", "TRADE_DATE"},
                    {"sortTypes", "-1"},
                    {"source", "WEB"},
                    {"client", "WEB"}};
        return prov::dc_fetch(r, VALUE_FIELDS, ctx);
      },
      wrap("em.stock_value_em", [](const Table& raw, const Json&) { return norm_value(raw); }));
}

}  // namespace qx
