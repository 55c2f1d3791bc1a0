// Shareholder data of the Eastmoney portal: the holder-count history of one
// stock and the ten largest float holders of one stock (data-centre report
// and company-page service), and the ten largest float holders of every stock
// for one report period (a data-centre report of tens of thousands of rows,
// read page by page under its own rate-limit group em_dc).
#include <cmath>
#include <string>
#include <vector>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::prov {

namespace {

constexpr std::string_view kCount = "em.stock_zh_a_gdhs_detail_em";
constexpr std::string_view kTop10 = "em.stock_gdfx_free_top_10_em";
constexpr std::string_view kAll = "em.stock_gdfx_free_holding_analyse_em";

constexpr WireField kCountFields[] = {
    {"END_DATE", "股东户数统计截止日", Raw::Text, true},
    {"HOLDER_NUM", "股东户数-本次"},
    {"PRE_HOLDER_NUM", "股东户数-上次"},
    {"HOLDER_NUM_RATIO", "股东户数-增减比例"},
    {"AVG_HOLD_NUM", "户均持股数量"},
    {"AVG_MARKET_CAP", "户均持股市值"},
    {"HOLD_NOTICE_DATE", "股东户数公告日期", Raw::Text},
};

constexpr WireField kTop10Fields[] = {
    {"HOLDER_NAME", "股东名称", Raw::Text, true},
    {"HOLDER_TYPE", "股东性质", Raw::Text},
    {"HOLD_NUM", "持股数"},
    {"HOLD_NUM_CHANGE", "增减", Raw::Text},
    {"CHANGE_RATIO", "变动比率"},
};

constexpr WireField kAllFields[] = {
    {"END_DATE", "报告期", Raw::Text, true},
    {"SECURITY_CODE", "股票代码", Raw::Text, true},
    {"HOLDER_NAME", "股东名称", Raw::Text, true},
    {"HOLDER_TYPE", "股东类型", Raw::Text},
    {"HOLD_NUM", "期末持股-数量"},
    {"XZCHANGE", "期末持股-数量变化"},
    {"CHANGE_RATIO", "期末持股-数量变化比例"},
    {"HOLDNUM_CHANGE_NAME", "期末持股-持股变动", Raw::Text},
    {"HOLDER_MARKET_CAP", "期末持股-流通市值"},
    {"UPDATE_DATE", "公告日", Raw::Text},
};

// ---- holder counts -------------------------------------------------------------

RawAnswer fetch_count(const Json& params, const FetchContext& ctx) {
  auto code = data::code_of(cn_symbol_param(kCount, params));
  DcRequest r;
  r.impl = kCount;
  r.source = "em";
  r.report = "RPT_HOLDERNUM_DET";
  r.params = {{"sortColumns", "END_DATE"}, {"sortTypes", "-1"}, {"columns", columns_of(kCountFields)},
              {"source", "WEB"}, {"client", "WEB"}, {"filter", "(SECURITY_CODE=\"" + code + "\")"}};
  return dc_fetch(r, kCountFields, ctx);
}

constexpr OutCol kCountOut[] = {{"end_date", Out::Date},  {"holders", Out::Num}, {"holders_prev", Out::Num},
                                {"holders_change_pct", Out::Num}, {"avg_shares", Out::Num}, {"avg_mv", Out::Num},
                                {"announce_date", Out::Date}};

std::optional<Table> normalize_count(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(
      t, {{"股东户数统计截止日", "end_date"}, {"股东户数-本次", "holders"}, {"股东户数-上次", "holders_prev"},
          {"股东户数-增减比例", "holders_change_pct"}, {"户均持股数量", "avg_shares"}, {"户均持股市值", "avg_mv"},
          {"股东户数公告日期", "announce_date"}});
  constexpr std::string_view keys[] = {"end_date"};
  return first_per_key(sort_by(drop_null(typed(std::move(out), kCountOut), "end_date"), "end_date"), keys);
}

// ---- float holders of one stock --------------------------------------------------

RawAnswer fetch_top10(const Json& params, const FetchContext& ctx) {
  auto symbol = cn_symbol_param(kTop10, params);
  // The company pages name a stock by its exchange and code run together in
  // upper case (SH600519).
  auto parts = data::split_symbol(symbol);
  std::string code = std::string(parts.prefix) + std::string(parts.code);
  auto d8 = date8_param(kTop10, params, "report_date");
  auto o = call_options(ctx, false);
  o.params = {{"code", code}, {"date", iso_of_date8(d8)}};
  o.headers = {{"Referer", "https://emweb.securities.eastmoney.com/"}};
  auto body = data::get("em", data::endpoint_url("em.emweb", "/PC_HSF10/ShareholderResearch/PageSDLTGD"), o).body;
  auto doc = parse_wire_json(kTop10, body);
  if (!doc.is_object()) throw parse_error(kTop10, "the answer is not an object");
  auto rows = doc.find("sdltgd");
  if (rows == doc.end()) throw missing_field(kTop10, "sdltgd");
  RawTableBuilder b(kTop10, kTop10Fields);
  b.append(*rows);
  auto t = b.finish();
  t.attrs["report_date"] = d8;
  return t;
}

constexpr OutCol kTop10Out[] = {{"report_date", Out::Date}, {"holder_name", Out::Text}, {"holder_type", Out::Text},
                                {"shares", Out::Num},       {"change_shares", Out::Num}, {"change_pct", Out::Num},
                                {"change_type", Out::Text}, {"float_mv", Out::Num}};

// The direction of a change: the site's own word where the change is not a
// number ("新进", "不变"), else 增加, 减少 or 不变 by sign; null when missing.
Column change_type_of(const Column& raw_text) {
  Column out("change_type", ColType::Text);
  for (std::size_t i = 0; i < raw_text.size(); ++i) {
    auto t = raw_text.text(i);
    if (!t || data::is_na_text(*t)) {
      out.push_null();
      continue;
    }
    double v = data::to_num(*t);
    if (std::isnan(v)) out.push_text(std::string(data::trim_text(*t)));
    else out.push_text(v > 0 ? "增加" : v < 0 ? "减少" : "不变");
  }
  return out;
}

// Holder names trimmed; a name that is blank counts as missing.
Column holder_names(const Column& raw) {
  Column out("holder_name", ColType::Text);
  const auto names = convert(raw, Out::Text);
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto t = names.text(i);
    auto trimmed = t ? data::trim_text(*t) : std::string_view{};
    if (trimmed.empty()) out.push_null(); else out.push_text(std::string(trimmed));
  }
  return out;
}

std::optional<Table> normalize_top10(const RawAnswer& raw, const Json& params) {
  const auto& t = std::get<Table>(raw);
  std::string d8 = t.attrs.count("report_date") ? t.attrs.at("report_date") : date8_param(kTop10, params, "report_date");
  auto out = data::rename_and_select(t, {{"股东名称", "holder_name"}, {"股东性质", "holder_type"}, {"持股数", "shares"},
                                         {"增减", "change_raw"}, {"变动比率", "change_pct"}});
  const auto raw_change = convert(out.col("change_raw"), Out::Text);
  Column changes = data::to_num(raw_change);
  changes.name = "change_shares";
  out.set(std::move(changes));
  out.set(change_type_of(raw_change));
  Column rd("report_date", ColType::Date);
  auto day = data::as_date(d8);
  for (std::size_t i = 0; i < out.rows(); ++i) {
    if (day) rd.push_int(*day); else rd.push_null();
  }
  out.set(std::move(rd));
  out.set(holder_names(out.col("holder_name")));
  return drop_null(typed(std::move(out), kTop10Out), "holder_name");
}

// ---- float holders of every stock ------------------------------------------------

RawAnswer fetch_all(const Json& params, const FetchContext& ctx) {
  auto d8 = date8_param(kAll, params, "report_date");
  DcRequest r;
  r.impl = kAll;
  r.source = "em_dc";
  r.report = "RPT_F10_EH_FREEHOLDERS";
  // A period holds some 55,000 rows: 110 pages of 500, past the data centre's
  // last page. This report honours pages of 1,000 rows (55 pages).
  r.page_size = 1000;
  r.params = {{"sortColumns", "UPDATE_DATE,SECURITY_CODE,HOLDER_RANK"}, {"sortTypes", "-1,1,1"},
              {"columns", columns_of(kAllFields)}, {"source", "WEB"}, {"client", "WEB"},
              {"filter", "(END_DATE='" + iso_of_date8(d8) + "')"}};
  return dc_fetch(r, kAllFields, ctx);
}

constexpr OutCol kAllOut[] = {{"report_date", Out::Date}, {"symbol", Out::Text},      {"holder_name", Out::Text},
                              {"holder_type", Out::Text}, {"shares", Out::Num},       {"change_shares", Out::Num},
                              {"change_pct", Out::Num},   {"change_type", Out::Text}, {"float_mv", Out::Num},
                              {"announce_date", Out::Date}};

std::optional<Table> normalize_all(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty() || !t.has("股东名称")) return empty_of(kAllOut);
  auto out = data::rename_and_select(
      t, {{"报告期", "report_date"}, {"股票代码", "code"}, {"股东名称", "holder_name"}, {"股东类型", "holder_type"},
          {"期末持股-数量", "shares"}, {"期末持股-数量变化", "change_shares"}, {"期末持股-数量变化比例", "change_pct"},
          {"期末持股-持股变动", "change_type"}, {"期末持股-流通市值", "float_mv"}, {"公告日", "announce_date"}});
  const auto codes = convert(out.col("code"), Out::Text);
  Column sym("symbol", ColType::Text);
  sym.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    auto c = codes.text(i);
    std::optional<std::string> s;
    if (c) s = strict_cn_symbol(*c);
    if (s) sym.push_text(std::move(*s)); else sym.push_null();
  }
  out.set(std::move(sym));
  out.set(holder_names(out.col("holder_name")));
  return drop_null(drop_null(drop_null(typed(std::move(out), kAllOut), "symbol"), "holder_name"), "report_date");
}

}  // namespace

void bind_flow_holders() {
  bind_impl(kCount, fetch_count, normalize_count);
  bind_impl(kTop10, fetch_top10, normalize_top10);
  bind_impl(kAll, fetch_all, normalize_all);
}

}  // namespace qx::prov
