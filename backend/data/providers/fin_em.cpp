// A-share report data of the Eastmoney data centre: the results of every
// A-share for one report period, and one stock's dividend plans.
#include <string>
#include <vector>

#include "data/normalize.h"
#include "data/providers/flow.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx::prov {

namespace {

constexpr std::string_view kYjbb = "em.stock_yjbb_em";
constexpr std::string_view kFhpsDetail = "em.stock_fhps_detail_em";

constexpr WireField kYjbbFields[] = {
    {"SECURITY_CODE", "股票代码", Raw::Text, true},
    {"BASIC_EPS", "每股收益"},
    {"TOTAL_OPERATE_INCOME", "营业总收入-营业总收入"},
    {"YSTZ", "营业总收入-同比增长"},
    {"YSHZ", "营业总收入-季度环比增长"},
    {"PARENT_NETPROFIT", "净利润-净利润"},
    {"SJLTZ", "净利润-同比增长"},
    {"SJLHZ", "净利润-季度环比增长"},
    {"BPS", "每股净资产"},
    {"WEIGHTAVG_ROE", "净资产收益率"},
    {"MGJYXJJE", "每股经营现金流量"},
    {"XSMLL", "销售毛利率"},
    {"PUBLISHNAME", "所处行业", Raw::Text},
    {"UPDATE_DATE", "最新公告日期", Raw::Text},
};

std::int32_t required_period(std::string_view impl, const Json& params) {
  auto d = date_param(impl, params, "period");
  if (!d) throw not_applicable_error(std::string(impl) + ": parameter period is required");
  return *d;
}

// ---- period results ----------------------------------------------------------------

RawAnswer fetch_yjbb(const Json& params, const FetchContext& ctx) {
  auto period = required_period(kYjbb, params);
  DcRequest r;
  r.impl = kYjbb;
  r.source = "em";
  r.report = "RPT_LICO_FN_CPD";
  r.params = {{"sortColumns", "UPDATE_DATE,SECURITY_CODE"}, {"sortTypes", "-1,-1"},
              {"columns", columns_of(kYjbbFields)}, {"source", "WEB"}, {"client", "WEB"},
              {"filter", "(REPORTDATE='" + iso_date(period) + "')"}};
  return dc_fetch(r, kYjbbFields, ctx);
}

constexpr OutCol kYjbbOut[] = {
    {"symbol", Out::Text},           {"period", Out::Date},      {"eps", Out::Num},
    {"revenue", Out::Num},           {"revenue_yoy_pct", Out::Num}, {"revenue_qoq_pct", Out::Num},
    {"net_profit", Out::Num},        {"net_profit_yoy_pct", Out::Num}, {"net_profit_qoq_pct", Out::Num},
    {"bvps", Out::Num},              {"roe_pct", Out::Num},      {"ocfps", Out::Num},
    {"gross_margin_pct", Out::Num},  {"industry", Out::Text},    {"announce_date", Out::Date}};

std::optional<Table> normalize_yjbb(const RawAnswer& raw, const Json& params) {
  const auto& t = std::get<Table>(raw);
  auto period = required_period(kYjbb, params);
  auto out = data::rename_and_select(
      t, {{"股票代码", "code"}, {"每股收益", "eps"}, {"营业总收入-营业总收入", "revenue"},
          {"营业总收入-同比增长", "revenue_yoy_pct"}, {"营业总收入-季度环比增长", "revenue_qoq_pct"},
          {"净利润-净利润", "net_profit"}, {"净利润-同比增长", "net_profit_yoy_pct"},
          {"净利润-季度环比增长", "net_profit_qoq_pct"}, {"每股净资产", "bvps"}, {"净资产收益率", "roe_pct"},
          {"每股经营现金流量", "ocfps"}, {"销售毛利率", "gross_margin_pct"}, {"所处行业", "industry"},
          {"最新公告日期", "announce_date"}});
  out.set(cn_symbol_column(out.col("code")));
  Column per("period", ColType::Date);
  per.reserve(out.rows());
  for (std::size_t i = 0; i < out.rows(); ++i) per.push_int(period);
  out.set(std::move(per));
  constexpr std::string_view keys[] = {"symbol"};
  return first_per_key(drop_null(typed(std::move(out), kYjbbOut), "symbol"), keys);
}

// ---- dividend plans of one stock ---------------------------------------------------------

constexpr WireField kFhpsDetailFields[] = {
    {"REPORT_DATE", "报告期", Raw::Text, true},
    {"IMPL_PLAN_PROFILE", "现金分红-现金分红比例描述", Raw::Text},
    {"EX_DIVIDEND_DATE", "除权除息日", Raw::Text},
    {"PRETAX_BONUS_RMB", "现金分红-现金分红比例"},
    {"DIVIDENT_RATIO", "现金分红-股息率"},
    {"ASSIGN_PROGRESS", "方案进度", Raw::Text},
};

RawAnswer fetch_fhps_detail(const Json& params, const FetchContext& ctx) {
  auto code = data::code_of(cn_symbol_param(kFhpsDetail, params));
  DcRequest r;
  r.impl = kFhpsDetail;
  r.source = "em";
  r.report = "RPT_SHAREBONUS_DET";
  r.params = {{"sortColumns", "REPORT_DATE"}, {"sortTypes", "-1"}, {"columns", "ALL"}, {"quoteColumns", ""},
              {"source", "WEB"}, {"client", "WEB"}, {"filter", "(SECURITY_CODE=\"" + code + "\")"}};
  return dc_fetch(r, kFhpsDetailFields, ctx);
}

constexpr OutCol kDividendOut[] = {{"period", Out::Date},         {"plan", Out::Text},
                                   {"ex_date", Out::Date},        {"cash_per_share", Out::Num},
                                   {"dividend_yield_pct", Out::Num}, {"progress", Out::Text}};

std::optional<Table> normalize_fhps_detail(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(t, {{"报告期", "period"}, {"现金分红-现金分红比例描述", "plan"},
                                         {"除权除息日", "ex_date"}, {"现金分红-现金分红比例", "cash_per_share"},
                                         {"现金分红-股息率", "dividend_yield_pct"}, {"方案进度", "progress"}});
  auto typed_t = typed(std::move(out), kDividendOut);
  for (auto& v : typed_t.col("cash_per_share").f64) v /= 10.0;
  for (auto& v : typed_t.col("dividend_yield_pct").f64) v *= 100.0;
  return sort_by(drop_null(std::move(typed_t), "period"), "period");
}

}  // namespace

void bind_fin_em() {
  bind_impl(kYjbb, fetch_yjbb, normalize_yjbb);
  bind_impl(kFhpsDetail, fetch_fhps_detail, normalize_fhps_detail);
}

}  // namespace qx::prov
