// Dated corporate events of the Eastmoney data centre: the earnings
// disclosure schedule of a report period, restricted-share unlocks in a date
// range, the whole market's dividend plans of a report period and the
// new-share subscription list.
#include <cmath>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "data/normalize.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"

namespace qx::prov {

namespace {

constexpr std::string_view kYysj = "em.stock_yysj_em";
constexpr std::string_view kUnlocks = "em.stock_restricted_release_detail_em";
constexpr std::string_view kFhps = "em.stock_fhps_em";
constexpr std::string_view kIpo = "em.stock_xgsglb_em";

DcRequest web_request(std::string_view impl, std::string report, std::span<const WireField> fields) {
  DcRequest r;
  r.impl = impl;
  r.source = "em";
  r.report = std::move(report);
  r.params = {{"columns", columns_of(fields)}, {"source", "WEB"}, {"client", "WEB"}};
  return r;
}

// ---- earnings schedule ---------------------------------------------------------------

constexpr WireField kYysjFields[] = {
    {"SECURITY_CODE", "股票代码", Raw::Text, true},
    {"SECURITY_NAME_ABBR", "股票简称", Raw::Text},
    {"FIRST_APPOINT_DATE", "首次预约时间", Raw::Text},
    {"FIRST_CHANGE_DATE", "一次变更日期", Raw::Text},
    {"SECOND_CHANGE_DATE", "二次变更日期", Raw::Text},
    {"THIRD_CHANGE_DATE", "三次变更日期", Raw::Text},
    {"ACTUAL_PUBLISH_DATE", "实际披露时间", Raw::Text},
};

RawAnswer fetch_yysj(const Json& params, const FetchContext& ctx) {
  auto period = iso_of_date8(date8_param(kYysj, params, "period"));
  auto r = web_request(kYysj, "RPT_PUBLIC_BS_APPOIN", kYysjFields);
  r.params.push_back({"sortColumns", "FIRST_APPOINT_DATE,SECURITY_CODE"});
  r.params.push_back({"sortTypes", "1,1"});
  // The group 沪深A股: Shanghai and Shenzhen A shares, Beijing left out.
  r.params.push_back({"filter", "(SECURITY_TYPE_CODE in (\"058001001\",\"058001008\"))"
                                "(TRADE_MARKET_CODE!=\"069001017\")(REPORT_DATE='" + period + "')"});
  return dc_fetch(r, kYysjFields, ctx);
}

constexpr OutCol kYysjOut[] = {{"symbol", Out::Text}, {"name", Out::Text},    {"first_date", Out::Date},
                               {"change1", Out::Date}, {"change2", Out::Date}, {"change3", Out::Date},
                               {"actual_date", Out::Date}};

std::optional<Table> normalize_yysj(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(t, {{"股票代码", "code"}, {"股票简称", "name"}, {"首次预约时间", "first_date"},
                                         {"一次变更日期", "change1"}, {"二次变更日期", "change2"},
                                         {"三次变更日期", "change3"}, {"实际披露时间", "actual_date"}});
  out.set(cn_symbol_column(out.col("code")));
  return drop_null(typed(std::move(out), kYysjOut), "symbol");
}

// ---- unlocks ---------------------------------------------------------------------------

constexpr WireField kUnlockFields[] = {
    {"SECURITY_CODE", "股票代码", Raw::Text, true},
    {"SECURITY_NAME_ABBR", "股票简称", Raw::Text},
    {"FREE_DATE", "解禁时间", Raw::Text, true},
    {"FREE_SHARES_TYPE", "限售股类型", Raw::Text},
    {"CURRENT_FREE_SHARES", "解禁数量"},
    {"FREE_RATIO", "占解禁前流通市值比例"},
};

RawAnswer fetch_unlocks(const Json& params, const FetchContext& ctx) {
  auto start = iso_of_date8(date8_param(kUnlocks, params, "start"));
  auto end = iso_of_date8(date8_param(kUnlocks, params, "end"));
  auto r = web_request(kUnlocks, "RPT_LIFT_STAGE", kUnlockFields);
  r.params.push_back({"sortColumns", "FREE_DATE,CURRENT_FREE_SHARES"});
  r.params.push_back({"sortTypes", "1,1"});
  r.params.push_back({"filter", "(FREE_DATE>='" + start + "')(FREE_DATE<='" + end + "')"});
  return dc_fetch(r, kUnlockFields, ctx);
}

constexpr OutCol kUnlockOut[] = {{"symbol", Out::Text},      {"name", Out::Text},   {"date", Out::Date},
                                 {"holder_type", Out::Text}, {"shares", Out::Num},  {"ratio_pct", Out::Num}};

std::optional<Table> normalize_unlocks(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(t, {{"股票代码", "code"}, {"股票简称", "name"}, {"解禁时间", "date"},
                                         {"限售股类型", "holder_type"}, {"解禁数量", "shares"},
                                         {"占解禁前流通市值比例", "ratio_pct"}});
  out.set(cn_symbol_column(out.col("code")));
  auto typed_t = typed(std::move(out), kUnlockOut);
  for (auto& v : typed_t.col("shares").f64) v *= 1e4;  // the site counts in 10,000 shares
  for (auto& v : typed_t.col("ratio_pct").f64) v *= 100.0;
  return drop_null(drop_null(std::move(typed_t), "symbol"), "date");
}

// ---- dividend plans of every stock -------------------------------------------------------

constexpr WireField kFhpsFields[] = {
    {"SECURITY_CODE", "代码", Raw::Text, true},
    {"SECURITY_NAME_ABBR", "名称", Raw::Text},
    {"EX_DIVIDEND_DATE", "除权除息日", Raw::Text},
    {"EQUITY_RECORD_DATE", "股权登记日", Raw::Text},
    {"PRETAX_BONUS_RMB", "现金分红-现金分红比例"},
    {"BONUS_IT_RATIO", "送转股份-送转总比例"},
    {"ASSIGN_PROGRESS", "方案进度", Raw::Text},
};

RawAnswer fetch_fhps(const Json& params, const FetchContext& ctx) {
  auto period = iso_of_date8(date8_param(kFhps, params, "period"));
  auto r = web_request(kFhps, "RPT_SHAREBONUS_DET", kFhpsFields);
  r.params.push_back({"sortColumns", "PLAN_NOTICE_DATE"});
  r.params.push_back({"sortTypes", "-1"});
  r.params.push_back({"quoteColumns", ""});
  r.params.push_back({"filter", "(REPORT_DATE='" + period + "')"});
  return dc_fetch(r, kFhpsFields, ctx);
}

constexpr OutCol kFhpsOut[] = {{"symbol", Out::Text},      {"name", Out::Text},         {"ex_date", Out::Date},
                               {"record_date", Out::Date}, {"plan", Out::Text},         {"cash_per_share", Out::Num},
                               {"progress", Out::Text}};

std::optional<Table> normalize_fhps(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(t, {{"代码", "code"}, {"名称", "name"}, {"除权除息日", "ex_date"},
                                         {"股权登记日", "record_date"}, {"现金分红-现金分红比例", "cash10"},
                                         {"送转股份-送转总比例", "bonus10"}, {"方案进度", "progress"}});
  out.set(cn_symbol_column(out.col("code")));
  const auto cash = convert(out.col("cash10"), Out::Num);
  const auto bonus = convert(out.col("bonus10"), Out::Num);
  Column plan("plan", ColType::Text);
  Column per_share("cash_per_share", ColType::F64);
  for (std::size_t i = 0; i < out.rows(); ++i) {
    double c = cash.f64[i];
    double b = bonus.f64[i];
    std::string p = "10";
    bool any = false;
    if (!std::isnan(b) && b > 0) {
      p += "送转" + short_num(b) + "股";
      any = true;
    }
    if (!std::isnan(c) && c > 0) {
      p += "派" + short_num(c) + "元";
      any = true;
    }
    if (any) plan.push_text(std::move(p)); else plan.push_null();
    per_share.push(c / 10.0);
  }
  out.set(std::move(plan));
  out.set(std::move(per_share));
  return drop_null(typed(std::move(out), kFhpsOut), "symbol");
}

// ---- new shares ----------------------------------------------------------------------------

constexpr WireField kIpoFields[] = {
    {"SECURITY_CODE", "股票代码", Raw::Text, true},
    {"SECURITY_NAME", "股票简称", Raw::Text},
    {"APPLY_DATE", "申购日期", Raw::Text, true},
    {"ISSUE_PRICE", "发行价格"},
    {"TRADE_MARKET", "板块", Raw::Text},
    {"LISTING_DATE", "上市日期", Raw::Text},
};

RawAnswer fetch_ipo(const Json&, const FetchContext& ctx) {
  auto r = web_request(kIpo, "RPTA_APP_IPOAPPLY", kIpoFields);
  r.params.push_back({"sortColumns", "APPLY_DATE,SECURITY_CODE"});
  r.params.push_back({"sortTypes", "-1,-1"});
  // The group 全部股票: every board.
  r.params.push_back({"filter", "(APPLY_DATE>'2010-01-01')"});
  return dc_fetch(r, kIpoFields, ctx);
}

constexpr OutCol kIpoOut[] = {{"code", Out::Text},        {"name", Out::Text},  {"apply_date", Out::Date},
                              {"issue_price", Out::Num},  {"board", Out::Text}, {"listing_date", Out::Date}};

std::optional<Table> normalize_ipo(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(t, {{"股票代码", "code"}, {"股票简称", "name"}, {"申购日期", "apply_date"},
                                         {"发行价格", "issue_price"}, {"板块", "board"}, {"上市日期", "listing_date"}});
  auto codes = convert(out.col("code"), Out::Text);
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (!codes.is_null(i)) codes.str[i] = pad6(codes.str[i]);
  out.set(std::move(codes));
  return drop_null(typed(std::move(out), kIpoOut), "apply_date");
}

}  // namespace

void bind_events_em() {
  bind_impl(kYysj, fetch_yysj, normalize_yysj);
  bind_impl(kUnlocks, fetch_unlocks, normalize_unlocks);
  bind_impl(kFhps, fetch_fhps, normalize_fhps);
  bind_impl(kIpo, fetch_ipo, normalize_ipo);
}

}  // namespace qx::prov
