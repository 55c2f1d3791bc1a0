// One A-share's financial abstract by report period from the Tonghuashun
// company pages. The finance page carries its data as JSON inside a hidden
// paragraph (<p id="main">): "title" names the line items (a name, or a list
// of the name and its unit) and "report" holds one list per item, the first
// being the report periods. Values are text with Chinese unit suffixes.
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

constexpr std::string_view kAbstract = "ths.stock_financial_abstract_ths";

bool gbk_declared(const data::Response& resp) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto ct = lower(resp.header("content-type"));
  if (ct.find("gbk") != std::string::npos || ct.find("gb2312") != std::string::npos ||
      ct.find("gb18030") != std::string::npos)
    return true;
  auto head = lower(std::string_view(resp.body).substr(0, 2048));
  return head.find("charset=gbk") != std::string::npos || head.find("charset=gb2312") != std::string::npos ||
         head.find("charset=\"gbk\"") != std::string::npos;
}

RawAnswer fetch_abstract(const Json& params, const FetchContext& ctx) {
  auto code = data::code_of(cn_symbol_param(kAbstract, params));
  auto o = call_options(ctx, false);
  o.headers = {{"Referer", "https://basic.10jqka.com.cn/"}};
  auto resp = data::get("ths", data::endpoint_url("ths.basic", "/new/" + code + "/finance.html"), o);
  std::string text = resp.body;
  if (gbk_declared(resp)) {
    text = data::decode_gbk(resp.body);
    if (text.find("\xEF\xBF\xBD") != std::string::npos)
      throw parse_error(kAbstract, "the page is not valid GBK text");
  }
  auto at = text.find("id=\"main\"");
  if (at == std::string::npos) throw missing_field(kAbstract, "<p id=\"main\">");
  auto open = text.find('>', at);
  auto close = text.find("</p>", open);
  if (open == std::string::npos || close == std::string::npos) throw parse_error(kAbstract, "unterminated data paragraph");
  auto doc = parse_wire_json(kAbstract, std::string_view(text).substr(open + 1, close - open - 1));
  if (!doc.is_object()) throw parse_error(kAbstract, "the data paragraph is not an object");
  auto title = doc.find("title");
  auto report = doc.find("report");
  if (title == doc.end() || !title->is_array()) throw missing_field(kAbstract, "title");
  if (report == doc.end() || !report->is_array()) throw missing_field(kAbstract, "report");
  if (report->empty()) return Table{};
  if (title->size() != report->size()) throw parse_error(kAbstract, "title and report differ in length");
  const auto& periods = (*report)[0];
  if (!periods.is_array()) throw missing_field(kAbstract, "报告期");
  std::vector<Column> cols;
  for (std::size_t i = 0; i < title->size(); ++i) {
    const auto& tt = (*title)[i];
    std::string name;
    if (tt.is_string()) name = tt.get<std::string>();
    else if (tt.is_array() && !tt.empty() && tt[0].is_string()) name = tt[0].get<std::string>();
    if (i == 0) name = "报告期";
    Column c(name, ColType::Text);
    const auto& values = (*report)[i];
    if (!values.is_array() || values.size() != periods.size())
      throw parse_error(kAbstract, "the values of " + name + " do not match the periods");
    for (const auto& v : values) {
      if (auto s = json_text(v)) c.push_text(std::move(*s)); else c.push_null();
    }
    cols.push_back(std::move(c));
  }
  return Table(std::move(cols));
}

constexpr OutCol kAbstractOut[] = {
    {"period", Out::Date},       {"revenue", Out::Num},         {"revenue_yoy_pct", Out::Num},
    {"net_profit", Out::Num},    {"net_profit_yoy_pct", Out::Num}, {"deducted_net_profit", Out::Num},
    {"gross_margin_pct", Out::Num}, {"net_margin_pct", Out::Num}, {"roe_pct", Out::Num},
    {"debt_ratio_pct", Out::Num}, {"eps", Out::Num},             {"bvps", Out::Num},
    {"ocfps", Out::Num}};

std::optional<Table> normalize_abstract(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) return empty_of(kAbstractOut);
  auto out = data::rename_and_select(
      t, {{"报告期", "period"}, {"营业总收入", "revenue"}, {"营业总收入同比增长率", "revenue_yoy_pct"},
          {"净利润", "net_profit"}, {"净利润同比增长率", "net_profit_yoy_pct"}, {"扣非净利润", "deducted_net_profit"},
          {"销售毛利率", "gross_margin_pct"}, {"销售净利率", "net_margin_pct"}, {"净资产收益率", "roe_pct"},
          {"资产负债率", "debt_ratio_pct"}, {"基本每股收益", "eps"}, {"每股净资产", "bvps"},
          {"每股经营现金流", "ocfps"}});
  for (auto& c : out.columns()) {
    if (c.name == "period") continue;
    auto name = c.name;
    c = data::parse_cn_values(c);
    c.name = name;
  }
  return sort_by(drop_null(typed(std::move(out), kAbstractOut), "period"), "period");
}

}  // namespace

void bind_fin_ths() { bind_impl(kAbstract, fetch_abstract, normalize_abstract); }

}  // namespace qx::prov
