// The margin-trading detail of one day from the two mainland exchanges:
// Shanghai's query service (JSON, paged by pageHelp, amounts in yuan and
// quantities in shares) and Shenzhen's report service (a JSON list of report
// tabs; the detail is the second tab, paged by tab2PAGENO). Shenzhen states
// each column's unit in its label (metadata.cols, as "融资余额<br>(亿元)"):
// every value is scaled by its label to yuan and shares, and a label whose
// unit is not known fails the fetch. Shanghai first, then Shenzhen; Beijing
// is not read. Codes are not classified, so funds and every other listed
// security stay.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/flow.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/text.h"

namespace qx::prov {

namespace {

constexpr std::string_view kMargin = "exchanges.stock_margin_detail";
constexpr std::string_view kMarginSh = "exchanges.stock_margin_detail (Shanghai)";
constexpr std::string_view kMarginSz = "exchanges.stock_margin_detail (Shenzhen)";

constexpr WireField kSseFields[] = {
    {"stockCode", "标的证券代码", Raw::Text, true},
    {"rzye", "融资余额"},
    {"rzmre", "融资买入额"},
    {"rzche", "融资偿还额"},
    {"rqyl", "融券余量"},
    {"rqmcl", "融券卖出量"},
    {"rqchl", "融券偿还量"},
};

// The numbers come as text with thousands separators ("4,567.89"); they are
// read as text and scaled by their column's unit once the labels are known.
// Every field but the code (the key) is such a number.
constexpr WireField kSzseFields[] = {
    {"zqdm", "证券代码", Raw::Text, true},
    {"jrrzmr", "融资买入额", Raw::Text},
    {"jrrzye", "融资余额", Raw::Text},
    {"jrrjmc", "融券卖出量", Raw::Text},
    {"jrrjyl", "融券余量", Raw::Text},
    {"jrrzrjye", "融资融券余额", Raw::Text},
};

long long int_of(const WireJson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return -1;
  double v = json_num(*it);
  return std::isnan(v) ? -1 : static_cast<long long>(v);
}

Table fetch_sse(const std::string& d8, const FetchContext& ctx) {
  RawTableBuilder b(kMargin, kSseFields);
  const int page_size = 5000;
  long long total = -1;
  for (int page = 1; page <= 100; ++page) {
    if (ctx.cancelled()) throw data::FetchError("Cancelled", std::string(kMargin) + ": the call was cancelled");
    auto o = call_options(ctx, page > 1);
    auto p = std::to_string(page);
    o.params = {{"isPagination", "true"}, {"tabType", "mxtype"}, {"detailsDate", d8}, {"stockCode", ""},
                {"beginDate", ""}, {"endDate", ""}, {"pageHelp.pageSize", std::to_string(page_size)},
                {"pageHelp.pageNo", p}, {"pageHelp.beginPage", p}, {"pageHelp.cacheSize", "1"},
                {"pageHelp.endPage", p}};
    o.headers = {{"Referer", "https://www.sse.com.cn/"}};
    auto resp = data::get("exchanges", data::endpoint_url("sse.query", "/marketdata/tradedata/queryMargin.do"), o);
    auto doc = parse_wire_json(kMarginSh, resp.body);
    if (!doc.is_object()) throw parse_error(kMargin, "the Shanghai answer is not an object");
    auto res = doc.find("result");
    if (res == doc.end()) throw missing_field(kMargin, "result (Shanghai)");
    if (page == 1) {
      if (auto ph = doc.find("pageHelp"); ph != doc.end() && ph->is_object()) total = int_of(*ph, "total");
    }
    auto before = b.rows();
    b.append(*res);
    if (total < 0 || static_cast<long long>(b.rows()) >= total) break;
    if (b.rows() == before)
      throw parse_error(kMargin, "read " + std::to_string(b.rows()) + " Shanghai rows of " + std::to_string(total));
  }
  return b.finish();
}

// Shenzhen writes some cells as HTML (a code inside a link) and numbers with
// thousands separators.
std::string strip_tags(std::string_view s) {
  std::string out;
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return out;
}

// The factor from a Shenzhen column's unit to yuan (money) or shares: the
// unit is the text in the label's last parentheses, as "亿元" or "万股/万份"
// (each alternative of a quantity must agree). Throws ParseError naming the
// label when it holds no unit or one not listed here.
double szse_unit_factor(std::string_view field, std::string_view label, bool money) {
  auto fail = [&] {
    return parse_error(kMarginSz, "unknown unit in the label \"" + std::string(label) + "\" of " + std::string(field));
  };
  std::string text = strip_tags(label);
  for (std::string_view wide : {"（", "）"}) {
    for (auto at = text.find(wide); at != std::string::npos; at = text.find(wide))
      text.replace(at, wide.size(), wide == "（" ? "(" : ")");
  }
  auto open = text.rfind('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) throw fail();
  std::string_view unit = data::trim_text(std::string_view(text).substr(open + 1, close - open - 1));
  constexpr std::pair<std::string_view, double> kScale[] = {{"", 1.0}, {"千", 1e3}, {"万", 1e4}, {"百万", 1e6}, {"亿", 1e8}};
  constexpr std::string_view kMoney[] = {"元"};
  constexpr std::string_view kQuantity[] = {"股", "份"};
  const auto bases = money ? std::span<const std::string_view>(kMoney) : std::span<const std::string_view>(kQuantity);
  double factor = -1;
  while (true) {
    auto slash = unit.find('/');
    auto part = data::trim_text(unit.substr(0, slash));
    double f = -1;
    for (auto base : bases)
      if (part.size() >= base.size() && part.substr(part.size() - base.size()) == base)
        for (auto [prefix, scale] : kScale)
          if (part.substr(0, part.size() - base.size()) == prefix) f = scale;
    if (f < 0 || (factor >= 0 && f != factor)) throw fail();
    factor = f;
    if (slash == std::string_view::npos) break;
    unit = unit.substr(slash + 1);
  }
  return factor;
}

Table fetch_szse(const std::string& d8, const FetchContext& ctx) {
  RawTableBuilder b(kMargin, kSzseFields);
  std::vector<double> scale;  // per field of kSzseFields, from the first page's labels
  long long pages = 1;
  long long total = -1;
  for (long long page = 1; page <= pages; ++page) {
    if (ctx.cancelled()) throw data::FetchError("Cancelled", std::string(kMargin) + ": the call was cancelled");
    auto o = call_options(ctx, true);
    o.params = {{"SHOWTYPE", "JSON"}, {"CATALOGID", "1837_xxpl"}, {"TABKEY", "tab2"},
                {"txtDate", iso_of_date8(d8)}, {"tab2PAGENO", std::to_string(page)}};
    o.headers = {{"Referer", "https://www.szse.cn/disclosure/margin/margin/index.html"}};
    auto resp = data::get("exchanges", data::endpoint_url("szse", "/api/report/ShowReport/data"), o);
    auto doc = parse_wire_json(kMarginSz, resp.body);
    if (!doc.is_array() || doc.size() < 2 || !doc[1].is_object())
      throw missing_field(kMargin, "the detail tab (Shenzhen)");
    const auto& tab = doc[1];
    if (page == 1) {
      auto md = tab.find("metadata");
      if (md == tab.end() || !md->is_object()) throw missing_field(kMargin, "metadata (Shenzhen)");
      pages = std::max(1LL, int_of(*md, "pagecount"));
      total = int_of(*md, "recordcount");
      auto labels = md->find("cols");
      if (labels == md->end() || !labels->is_object()) throw missing_field(kMargin, "metadata.cols (Shenzhen)");
      for (const auto& f : kSzseFields) {
        if (f.key) {
          scale.push_back(1.0);
          continue;
        }
        auto label = labels->find(f.wire);
        if (label == labels->end() || !label->is_string())
          throw missing_field(kMargin, "metadata.cols." + std::string(f.wire) + " (Shenzhen)");
        const bool money = f.site.find("额") != std::string_view::npos;
        scale.push_back(szse_unit_factor(f.wire, label->get<std::string>(), money));
      }
    }
    auto data_it = tab.find("data");
    if (data_it == tab.end()) throw missing_field(kMargin, "data (Shenzhen)");
    b.append(*data_it);
  }
  if (total >= 0 && static_cast<long long>(b.rows()) < total)
    throw parse_error(kMargin, "read " + std::to_string(b.rows()) + " Shenzhen rows of " + std::to_string(total));
  auto t = b.finish();
  auto& code = t.col("证券代码");
  for (std::size_t i = 0; i < code.size(); ++i)
    if (!code.is_null(i)) code.str[i] = strip_tags(code.str[i]);
  for (std::size_t k = 0; k < std::size(kSzseFields); ++k) {
    if (kSzseFields[k].key) continue;
    auto& c = t.col(kSzseFields[k].site);
    auto values = data::parse_cn_values(c);
    values.name = c.name;
    for (auto& v : values.f64) v *= scale[k];
    c = std::move(values);
  }
  return t;
}

RawAnswer fetch_margin(const Json& params, const FetchContext& ctx) {
  auto d8 = date8_param(kMargin, params, "date");
  auto sse = fetch_sse(d8, ctx);
  auto szse = fetch_szse(d8, ctx);
  // Both tables travel in one raw table, Shanghai's columns then Shenzhen's
  // under an "SZ " mark, with the eight-digit date as an attribute.
  std::vector<Column> cols;
  const auto n_sh = sse.rows();
  const auto n_sz = szse.rows();
  Column exch("交易所", ColType::Text);
  for (std::size_t i = 0; i < n_sh; ++i) exch.push_text("SH");
  for (std::size_t i = 0; i < n_sz; ++i) exch.push_text("SZ");
  cols.push_back(std::move(exch));
  for (auto& c : sse.columns()) {
    c.resize(n_sh + n_sz);
    cols.push_back(std::move(c));
  }
  for (auto& c : szse.columns()) {
    Column shifted("SZ " + c.name, c.type);
    shifted.resize(n_sh);
    for (std::size_t i = 0; i < n_sz; ++i) {
      if (c.is_null(i)) shifted.push_null();
      else if (c.type == ColType::Text) shifted.push_text(c.str[i]);
      else shifted.push(c.f64[i]);
    }
    cols.push_back(std::move(shifted));
  }
  Table t(std::move(cols));
  t.attrs["date"] = d8;
  return t;
}

std::optional<Table> normalize_margin(const RawAnswer& raw, const Json& params) {
  const auto& t = std::get<Table>(raw);
  std::string d8 = t.attrs.count("date") ? t.attrs.at("date") : date8_param(kMargin, params, "date");
  auto day = data::as_date(d8);
  const auto& exch = t.col("交易所");
  auto pick = [&](std::string_view sh, std::string_view sz, std::size_t i) -> double {
    const bool is_sh = exch.text(i) == std::string_view("SH");
    std::string name = is_sh ? std::string(sh) : (sz.empty() ? std::string() : "SZ " + std::string(sz));
    if (name.empty()) return nan_value();
    const auto* c = t.find(name);
    return c ? c->number(i) : nan_value();
  };
  std::vector<Column> cols;
  for (auto name : MARGIN_COLUMNS) {
    if (name == "symbol") cols.emplace_back("symbol", ColType::Text);
    else if (name == "date") cols.emplace_back("date", ColType::Date);
    else cols.emplace_back(std::string(name), ColType::F64);
  }
  const auto* sh_code = t.find("标的证券代码");
  const auto* sz_code = t.find("SZ 证券代码");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const bool is_sh = exch.text(i) == std::string_view("SH");
    const auto* code_col = is_sh ? sh_code : sz_code;
    auto code = code_col ? code_col->text(i) : std::nullopt;
    if (!code || data::trim_text(*code).empty()) {
      cols[0].push_null();
    } else {
      cols[0].push_text((is_sh ? "SH:" : "SZ:") + pad6(*code));
    }
    if (day) cols[1].push_int(*day); else cols[1].push_null();
    cols[2].push(pick("融资余额", "融资余额", i));
    cols[3].push(pick("融资买入额", "融资买入额", i));
    cols[4].push(pick("融资偿还额", "", i));
    cols[5].push(pick("融券余量", "融券余量", i));
    cols[6].push(pick("融券卖出量", "融券卖出量", i));
    cols[7].push(pick("融券偿还量", "", i));
    cols[8].push(pick("", "融资融券余额", i));
  }
  return drop_null(Table(std::move(cols)), "symbol");
}

}  // namespace

void bind_flow_margin() { bind_impl(kMargin, fetch_margin, normalize_margin); }

}  // namespace qx::prov
