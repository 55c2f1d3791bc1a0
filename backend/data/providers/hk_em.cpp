// A Hong Kong stock's company data from the Eastmoney data centre: financial
// indicators by report period, company and security profile, southbound
// Stock Connect holdings, and the dividend history. Each is a data-centre
// report (flow_dc.h) filtered by the stock's five-digit code.
#include <cmath>
#include <string>
#include <vector>

#include "data/normalize.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::prov {

namespace {

constexpr std::string_view kFin = "em.stock_financial_hk_analysis_indicator_em";
constexpr std::string_view kCompany = "em.stock_hk_company_profile_em";
constexpr std::string_view kSouth = "em.stock_hsgt_individual_em";
constexpr std::string_view kDiv = "em.stock_hk_dividend_payout_em";

std::string hk_code(std::string_view impl, const Json& params) {
  return data::code_of(hk_symbol_param(impl, params));
}

DcRequest securities_request(std::string_view impl, std::string report) {
  DcRequest r;
  r.impl = impl;
  r.source = "em";
  r.endpoint = "em.datacenter_api";
  r.path = "/securities/api/data/v1/get";
  r.report = std::move(report);
  return r;
}

// ---- financial indicators -------------------------------------------------------

constexpr WireField kFinFields[] = {
    {"REPORT_DATE", "REPORT_DATE", Raw::Text, true},
    {"OPERATE_INCOME", "OPERATE_INCOME"},
    {"OPERATE_INCOME_YOY", "OPERATE_INCOME_YOY"},
    {"HOLDER_PROFIT", "HOLDER_PROFIT"},
    {"HOLDER_PROFIT_YOY", "HOLDER_PROFIT_YOY"},
    {"GROSS_PROFIT_RATIO", "GROSS_PROFIT_RATIO"},
    {"NET_PROFIT_RATIO", "NET_PROFIT_RATIO"},
    {"ROE_AVG", "ROE_AVG"},
    {"ROA", "ROA"},
    {"DEBT_ASSET_RATIO", "DEBT_ASSET_RATIO"},
    {"CURRENT_RATIO", "CURRENT_RATIO"},
    {"BASIC_EPS", "BASIC_EPS"},
    {"BPS", "BPS"},
    {"PER_NETCASH_OPERATE", "PER_NETCASH_OPERATE"},
    {"CURRENCY", "CURRENCY", Raw::Text},
};

RawAnswer fetch_fin(const Json& params, const FetchContext& ctx) {
  auto code = hk_code(kFin, params);
  auto r = securities_request(kFin, "RPT_HKF10_FN_MAININDICATOR");
  r.params = {{"columns", "HKF10_FN_MAININDICATOR"}, {"quoteColumns", ""},
              {"filter", "(SECUCODE=\"" + code + ".HK\")"}, {"sortTypes", "-1"},
              {"sortColumns", "STD_REPORT_DATE"}, {"source", "F10"}, {"client", "PC"}};
  return dc_fetch(r, kFinFields, ctx);
}

constexpr OutCol kFinOut[] = {
    {"period", Out::Date},         {"revenue", Out::Num},          {"revenue_yoy_pct", Out::Num},
    {"net_profit", Out::Num},      {"net_profit_yoy_pct", Out::Num}, {"gross_margin_pct", Out::Num},
    {"net_margin_pct", Out::Num},  {"roe_pct", Out::Num},          {"roa_pct", Out::Num},
    {"debt_ratio_pct", Out::Num},  {"current_ratio", Out::Num},    {"eps", Out::Num},
    {"bvps", Out::Num},            {"ocfps", Out::Num},            {"currency", Out::Text}};

std::optional<std::string> currency_code(std::string_view name) {
  auto t = data::trim_text(name);
  if (t == "人民币") return "CNY";
  if (t == "港元" || t == "港币") return "HKD";
  if (t == "美元") return "USD";
  return std::nullopt;
}

std::optional<Table> normalize_fin(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) return empty_of(kFinOut);
  auto out = data::rename_and_select(
      t, {{"REPORT_DATE", "period"}, {"OPERATE_INCOME", "revenue"}, {"OPERATE_INCOME_YOY", "revenue_yoy_pct"},
          {"HOLDER_PROFIT", "net_profit"}, {"HOLDER_PROFIT_YOY", "net_profit_yoy_pct"},
          {"GROSS_PROFIT_RATIO", "gross_margin_pct"}, {"NET_PROFIT_RATIO", "net_margin_pct"}, {"ROE_AVG", "roe_pct"},
          {"ROA", "roa_pct"}, {"DEBT_ASSET_RATIO", "debt_ratio_pct"}, {"CURRENT_RATIO", "current_ratio"},
          {"BASIC_EPS", "eps"}, {"BPS", "bvps"}, {"PER_NETCASH_OPERATE", "ocfps"}, {"CURRENCY", "currency_raw"}});
  const auto raw_cur = convert(out.col("currency_raw"), Out::Text);
  Column cur("currency", ColType::Text);
  for (std::size_t i = 0; i < raw_cur.size(); ++i) {
    auto v = raw_cur.text(i);
    auto code = v ? currency_code(*v) : std::nullopt;
    if (code) cur.push_text(*code); else cur.push_null();
  }
  out.set(std::move(cur));
  return sort_by(drop_null(typed(std::move(out), kFinOut), "period"), "period");
}

// ---- company -----------------------------------------------------------------------

constexpr WireField kOrgFields[] = {
    {"ORG_NAME", "公司名称", Raw::Text},       {"ORG_EN_ABBR", "英文名称", Raw::Text},
    {"BELONG_INDUSTRY", "所属行业", Raw::Text}, {"CHAIRMAN", "董事长", Raw::Text},
    {"EMP_NUM", "员工人数", Raw::Text},         {"ORG_WEB", "公司网址", Raw::Text},
    {"FOUND_DATE", "公司成立日期", Raw::Text},  {"REG_PLACE", "注册地", Raw::Text},
    {"ACCOUNT_FIRM", "核数师", Raw::Text},      {"ORG_PROFILE", "公司介绍", Raw::Text},
};
constexpr WireField kSecFields[] = {
    {"LISTING_DATE", "上市日期", Raw::Text},          {"BOARD", "板块", Raw::Text},
    {"SECURITY_TYPE", "证券类型", Raw::Text},         {"TRADE_UNIT", "每手股数", Raw::Text},
    {"GANGGUTONGBIAODIHU", "是否沪港通标的", Raw::Text}, {"GANGGUTONGBIAODISHEN", "是否深港通标的", Raw::Text},
};

RawAnswer fetch_company(const Json& params, const FetchContext& ctx) {
  auto code = hk_code(kCompany, params);
  auto filter = "(SECUCODE=\"" + code + ".HK\")";
  auto org_r = securities_request(kCompany, "RPT_HKF10_INFO_ORGPROFILE");
  org_r.params = {{"columns", "ALL"}, {"quoteColumns", ""}, {"filter", filter}, {"source", "F10"}, {"client", "PC"}};
  auto org = dc_fetch(org_r, kOrgFields, ctx);
  auto sec_r = securities_request(kCompany, "RPT_HKF10_INFO_SECURITYINFO");
  sec_r.params = org_r.params;
  sec_r.first_paced = false;
  auto sec = dc_fetch(sec_r, kSecFields, ctx);
  // One row: the first row of each profile (a missing one gives no fields).
  if (org.empty() && sec.empty()) return Table{};
  std::vector<Column> cols;
  for (const auto* src : {&org, &sec}) {
    for (const auto& c : src->columns()) {
      Column one(c.name, ColType::Text);
      if (!src->empty() && !c.is_null(0)) one.push_text(c.str[0]); else one.push_null();
      cols.push_back(std::move(one));
    }
  }
  return Table(std::move(cols));
}

std::optional<Table> normalize_company(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) {
    constexpr OutCol only_name[] = {{"name", Out::Text}};
    return empty_of(only_name);
  }
  auto text_of = [&](std::string_view site) -> std::optional<std::string> {
    const auto* c = t.find(site);
    if (!c) return std::nullopt;
    auto v = c->text(0);
    if (!v) return std::nullopt;
    auto trimmed = data::trim_text(*v);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  std::vector<Column> cols;
  auto add_text = [&](std::string name, std::string_view site) {
    Column c(std::move(name), ColType::Text);
    if (auto v = text_of(site)) c.push_text(*v); else c.push_null();
    cols.push_back(std::move(c));
  };
  auto add_int = [&](std::string name, std::string_view site) {
    Column c(std::move(name), ColType::I64);
    auto v = text_of(site);
    double n = v ? data::parse_cn_value(*v) : nan_value();
    if (std::isnan(n)) c.push_null(); else c.push_int(static_cast<std::int64_t>(std::llround(n)));
    cols.push_back(std::move(c));
  };
  auto add_bool = [&](std::string name, std::string_view site) {
    Column c(std::move(name), ColType::Bool);
    auto v = text_of(site);
    c.push_bool(v && *v == "是");
    cols.push_back(std::move(c));
  };
  add_text("name", "公司名称");
  add_text("name_en", "英文名称");
  add_text("industry", "所属行业");
  add_text("chairman", "董事长");
  add_int("employees", "员工人数");
  add_text("website", "公司网址");
  add_text("founded", "公司成立日期");
  add_text("domicile", "注册地");
  add_text("auditor", "核数师");
  add_text("intro", "公司介绍");
  {
    Column c("listing_date", ColType::Date);
    auto v = text_of("上市日期");
    auto d = v ? data::as_date(*v) : std::nullopt;
    if (d) c.push_int(*d); else c.push_null();
    cols.push_back(std::move(c));
  }
  add_text("board", "板块");
  add_text("security_type", "证券类型");
  add_int("lot_size", "每手股数");
  add_bool("sh_connect", "是否沪港通标的");
  add_bool("sz_connect", "是否深港通标的");
  return Table(std::move(cols));
}

// ---- southbound holdings -------------------------------------------------------------

constexpr WireField kSouthFields[] = {
    {"TRADE_DATE", "持股日期", Raw::Text, true},
    {"CLOSE_PRICE", "当日收盘价"},
    {"HOLD_SHARES", "持股数量"},
    {"HOLD_MARKET_CAP", "持股市值"},
    {"A_SHARES_RATIO", "持股数量占A股百分比"},
    {"HOLD_MARKETCAP_CHG1", "持股市值变化-1日"},
    {"HOLD_MARKETCAP_CHG5", "持股市值变化-5日"},
    {"HOLD_MARKETCAP_CHG10", "持股市值变化-10日"},
};

RawAnswer fetch_south(const Json& params, const FetchContext& ctx) {
  auto code = hk_code(kSouth, params);
  DcRequest r;
  r.impl = kSouth;
  r.source = "em";
  r.report = "RPT_MUTUAL_HOLDSTOCKNORTH_STA";
  r.params = {{"sortColumns", "TRADE_DATE"}, {"sortTypes", "-1"}, {"columns", "ALL"}, {"source", "WEB"},
              {"client", "WEB"}, {"filter", "(SECURITY_CODE=\"" + code + "\")(MUTUAL_TYPE in (\"002\",\"004\"))"}};
  return dc_fetch(r, kSouthFields, ctx);
}

constexpr OutCol kSouthOut[] = {{"date", Out::Date},          {"close", Out::Num},         {"hold_shares", Out::Num},
                                {"hold_value", Out::Num},     {"hold_pct", Out::Num},      {"chg_value_1d", Out::Num},
                                {"chg_value_5d", Out::Num},   {"chg_value_10d", Out::Num}};

std::optional<Table> normalize_south(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(
      t, {{"持股日期", "date"}, {"当日收盘价", "close"}, {"持股数量", "hold_shares"}, {"持股市值", "hold_value"},
          {"持股数量占A股百分比", "hold_pct"}, {"持股市值变化-1日", "chg_value_1d"},
          {"持股市值变化-5日", "chg_value_5d"}, {"持股市值变化-10日", "chg_value_10d"}});
  return sort_by(drop_null(typed(std::move(out), kSouthOut), "date"), "date");
}

// ---- dividends ---------------------------------------------------------------------------

constexpr WireField kDivFields[] = {
    {"YEAR", "财政年度", Raw::Text, true},
    {"PLAN_EXPLAIN", "分红方案", Raw::Text},
    {"REPORT_TYPE", "分配类型", Raw::Text},
    {"EX_DIVIDEND_DATE", "除净日", Raw::Text},
    {"DIVIDEND_DATE", "发放日", Raw::Text},
};

RawAnswer fetch_div(const Json& params, const FetchContext& ctx) {
  auto code = hk_code(kDiv, params);
  auto r = securities_request(kDiv, "RPT_HKF10_MAIN_DIVBASIC");
  r.params = {{"columns", "SECURITY_CODE,UPDATE_DATE,REPORT_TYPE,EX_DIVIDEND_DATE,DIVIDEND_DATE,TRANSFER_END_DATE,"
                          "YEAR,PLAN_EXPLAIN,IS_BFP"},
              {"quoteColumns", ""}, {"filter", "(SECURITY_CODE=\"" + code + "\")(IS_BFP=\"0\")"},
              {"sortTypes", "-1"}, {"sortColumns", "NOTICE_DATE"}, {"source", "F10"}, {"client", "PC"}};
  return dc_fetch(r, kDivFields, ctx);
}

constexpr OutCol kDivOut[] = {{"year", Out::Text}, {"plan", Out::Text}, {"kind", Out::Text},
                              {"ex_date", Out::Date}, {"pay_date", Out::Date}};

std::optional<Table> normalize_div(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(t, {{"财政年度", "year"}, {"分红方案", "plan"}, {"分配类型", "kind"},
                                         {"除净日", "ex_date"}, {"发放日", "pay_date"}});
  return typed(std::move(out), kDivOut);
}

}  // namespace

}  // namespace qx::prov

namespace qx {

void bind_hkco_providers() {
  bind_impl(prov::kFin, prov::fetch_fin, prov::normalize_fin);
  bind_impl(prov::kCompany, prov::fetch_company, prov::normalize_company);
  bind_impl(prov::kSouth, prov::fetch_south, prov::normalize_south);
  bind_impl(prov::kDiv, prov::fetch_div, prov::normalize_div);
}

}  // namespace qx
