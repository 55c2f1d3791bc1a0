// Tonghuashun's money flow by industry and by concept (HTML table pages,
// paged) and Sina's sector quotes (one assignment answer in GBK).
//
// The flow pages answer their table only to requests carrying the header
// hexin-v, a token the site's own page script computes for each request in
// the browser; without it the site answers 401/403 or a page of script in
// place of the table. This build does not compute that token, so such an
// answer fails the attempt with its own text naming the reason, and the
// router moves on to the capability's next source.
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/flows_fx.h"
#include "data/providers/misc_support.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::flows {

namespace {

constexpr std::string_view kIndustry = "ths.stock_fund_flow_industry";
constexpr std::string_view kConcept = "ths.stock_fund_flow_concept";
constexpr std::string_view kSina = "sina.stock_sector_spot";
// More pages than any list has had; a page count above it is cut.
constexpr int kMaxPages = 30;

constexpr std::array<std::string_view, 11> kInstantCols = {"序号", "行业", "行业指数", "行业-涨跌幅", "流入资金",
                                                           "流出资金", "净额", "公司家数", "领涨股", "领涨股-涨跌幅",
                                                           "当前价"};
constexpr std::array<std::string_view, 8> kWindowCols = {"序号",     "行业",     "公司家数", "行业指数",
                                                         "阶段涨跌幅", "流入资金", "流出资金", "净额"};
constexpr std::array<std::string_view, 13> kSinaCols = {"label",  "板块",     "公司家数",   "平均价格",   "涨跌额",
                                                        "涨跌幅", "总成交量", "总成交额",   "股票代码",   "个股-涨跌幅",
                                                        "个股-当前价", "个股-涨跌额", "股票名称"};

template <std::size_t N>
Table text_table(const std::array<std::string_view, N>& names) {
  std::vector<Column> cols;
  for (auto n : names) cols.emplace_back(std::string(n), ColType::Text);
  return Table(std::move(cols));
}

// A number written with a trailing "%" (the multi-day windows write the change so).
double percent_text(std::optional<std::string_view> cell) {
  if (!cell) return nan_value();
  auto t = data::trim_text(*cell);
  if (!t.empty() && t.back() == '%') t.remove_suffix(1);
  return data::to_num(t);
}

std::string_view period_list(const Json& params, std::string_view source) {
  auto period = misc::text_at(params, "period").value_or("1d");
  for (const auto& [p, list] : THS_PERIOD)
    if (p == period) return list;
  throw not_applicable_error(std::string(source) + ": no such list: period " + period);
}

// The page's text: the flow pages are GBK unless they say otherwise.
std::string page_text(const data::Response& r) {
  std::string type(r.header("content-type"));
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.find("utf-8") != std::string::npos) return r.body;
  return data::decode_gbk(r.body);
}

// The failure of a flow page the site refused for want of its hexin-v token.
ProviderError hexin_refusal(std::string_view source, std::string_view how) {
  return ProviderError(
      "SiteRefused", std::string(source) + ": " + std::string(THS_HEXIN_REFUSAL) + "（" + std::string(how) + "）");
}

RawAnswer fetch_flow(std::string_view source, std::string_view board, const Json& params, const FetchContext& ctx) {
  const std::string_view list = period_list(params, source);
  const bool instant = list == "即时";
  std::string window;
  if (!instant) window = std::string(list.substr(0, list.find("日")));
  auto path = [&](int page) {
    std::string p = "/funds/" + std::string(board) + "/";
    if (instant) p += "field/tradezdf/";
    else p += "board/" + window + "/field/tradezdf/";
    return p + "order/desc/page/" + std::to_string(page) + "/ajax/1/free/1/";
  };
  Table all;
  int pages = 1;
  for (int page = 1; page <= pages; ++page) {
    auto options = misc::options_for(ctx, page == 1);
    options.headers = {{"Referer", data::endpoint_url("ths.data", "/funds/" + std::string(board) + "/")},
                       {"X-Requested-With", "XMLHttpRequest"}};
    data::Response r;
    try {
      r = misc::fetch(source, "ths", "GET", data::endpoint_url("ths.data", path(page)), options);
    } catch (const data::HttpStatusError& e) {
      if (e.status() == 401 || e.status() == 403) throw hexin_refusal(source, "HTTP " + std::to_string(e.status()));
      throw;
    }
    auto fp = ths_flow_page(source, page_text(r), instant);
    if (page == 1) {
      pages = std::min(fp.pages, kMaxPages);
      all = std::move(fp.raw);
    } else {
      for (std::size_t c = 0; c < all.num_cols(); ++c)
        for (auto& s : fp.raw.columns()[c].str) all.columns()[c].push_text(std::move(s));
    }
  }
  return all;
}

}  // namespace

FlowPage ths_flow_page(std::string_view source, std::string_view html, bool instant) {
  FlowPage out;
  const std::size_t width = instant ? kInstantCols.size() : kWindowCols.size();
  out.raw = instant ? text_table(kInstantCols) : text_table(kWindowCols);
  bool header = false;
  for (const auto& table : misc::read_html_tables(source, html)) {
    for (const auto& row : table.rows) {
      if (row.size() >= 2 && row[1].find("行业") != std::string::npos) header = true;
      if (row.size() != width) continue;
      // Data rows start with their place in the list.
      if (!std::isfinite(data::to_num(row[0]))) continue;
      for (std::size_t c = 0; c < width; ++c) out.raw.columns()[c].push_text(row[c]);
    }
  }
  if (!header && out.raw.empty()) {
    // The site's answer to a request without its token: a page of script
    // that computes the token in a browser and asks again.
    if (html.find("<script") != std::string_view::npos || html.find("<SCRIPT") != std::string_view::npos)
      throw hexin_refusal(source, "页面只有脚本，没有资金流表格");
    misc::parse_fail(source, "行业", "no flow table of the expected shape in the page");
  }
  auto info = html.find("page_info");
  if (info != std::string_view::npos) {
    auto gt = html.find('>', info);
    auto slash = gt == std::string_view::npos ? gt : html.find('/', gt);
    auto lt = slash == std::string_view::npos ? slash : html.find('<', slash);
    if (lt != std::string_view::npos) {
      double n = data::to_num(html.substr(slash + 1, lt - slash - 1));
      if (std::isfinite(n) && n >= 1) out.pages = static_cast<int>(n);
    }
  }
  return out;
}

Table flow_from_raw(const Table& raw) {
  Table out = data::empty_table(FLOW_COLUMNS);
  out.columns()[0] = Column("name", ColType::Text);
  out.columns()[6] = Column("leader", ColType::Text);
  if (raw.empty() || !raw.has("行业")) return out;
  const Column* change = raw.find("行业-涨跌幅");
  if (!change) change = raw.find("阶段涨跌幅");
  auto col = [&](std::string_view n) { return raw.find(n); };
  const Column *name = col("行业"), *in = col("流入资金"), *outc = col("流出资金"), *net = col("净额"),
               *count = col("公司家数"), *leader = col("领涨股"), *lchg = col("领涨股-涨跌幅");
  auto number = [](const Column* c, std::size_t i) {
    if (!c) return nan_value();
    return c->type == ColType::Text ? percent_text(c->text(i)) : c->number(i);
  };
  auto& o = out.columns();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    double n = number(net, i);
    if (!std::isfinite(n)) continue;
    auto nm = name->text(i);
    if (nm) o[0].push_text(std::string(*nm));
    else o[0].push_null();
    o[1].push(number(change, i));
    o[2].push(number(in, i) * 1e8);
    o[3].push(number(outc, i) * 1e8);
    o[4].push(n * 1e8);
    o[5].push(number(count, i));
    auto ld = leader ? leader->text(i) : std::nullopt;
    if (ld) o[6].push_text(std::string(*ld));
    else o[6].push_null();
    o[7].push(number(lchg, i));
  }
  return out;
}

RawAnswer fetch_industry_flow(const Json& params, const FetchContext& ctx) {
  return fetch_flow(kIndustry, "hyzjl", params, ctx);
}
RawAnswer fetch_concept_flow(const Json& params, const FetchContext& ctx) {
  return fetch_flow(kConcept, "gnzjl", params, ctx);
}

std::optional<Table> normalize_flow(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  return flow_from_raw(t ? *t : Table());
}

// ---- Sina sectors ----------------------------------------------------------------

Table sina_sector_raw(std::string_view text) {
  Json obj = misc::parse_wrapped_body(kSina, text);
  if (!obj.is_object()) misc::parse_fail(kSina, "body", "the answer holds no object of sectors");
  Table t = text_table(kSinaCols);
  for (const auto& [key, value] : obj.items()) {
    auto line = misc::text(value);
    if (!line) misc::parse_fail(kSina, key, "a sector entry that is not text");
    auto fields = data::split_fields(*line, ',');
    if (fields.size() < kSinaCols.size())
      misc::parse_fail(kSina, "股票名称", "a sector entry with " + std::to_string(fields.size()) + " fields");
    for (std::size_t c = 0; c < kSinaCols.size(); ++c) t.columns()[c].push_text(std::string(fields[c]));
  }
  return t;
}

Table sectors_from_raw(const Table& raw) {
  Table out = data::empty_table(SECTOR_COLUMNS);
  for (auto n : {0, 1, 5, 6}) out.columns()[n] = Column(out.columns()[n].name, ColType::Text);
  if (raw.empty() || !raw.has("板块")) return out;
  auto text_col = [&](std::string_view n, std::size_t i) -> std::optional<std::string> {
    const Column* c = raw.find(n);
    auto v = c ? c->text(i) : std::nullopt;
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  auto num_col = [&](std::string_view n, std::size_t i) {
    const Column* c = raw.find(n);
    if (!c) return nan_value();
    auto v = c->text(i);
    return v ? data::to_num(*v) : c->number(i);
  };
  auto put = [](Column& c, std::optional<std::string> v) {
    if (v) c.push_text(std::move(*v));
    else c.push_null();
  };
  auto& o = out.columns();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    put(o[0], text_col("label", i));
    put(o[1], text_col("板块", i));
    o[2].push(num_col("公司家数", i));
    o[3].push(num_col("涨跌幅", i));
    o[4].push(num_col("总成交额", i));
    put(o[5], text_col("股票名称", i));
    std::optional<std::string> sym;
    if (auto code = text_col("股票代码", i)) {
      try {
        sym = data::from_prefixed(*code);
      } catch (const std::invalid_argument&) {
      }
    }
    put(o[6], sym);
    o[7].push(num_col("个股-涨跌幅", i));
  }
  return out;
}

RawAnswer fetch_sina_sectors(const Json& params, const FetchContext& ctx) {
  auto kind = misc::text_at(params, "kind").value_or("industry");
  std::string_view group;
  for (const auto& [k, g] : SINA_KIND)
    if (k == kind) group = g;
  if (group.empty()) throw not_applicable_error(std::string(kSina) + ": no such kind: " + kind);
  auto options = misc::options_for(ctx, true);
  std::string url;
  if (group == "新浪行业") {
    url = data::endpoint_url("sina.vip", "/q/view/newSinaHy.php");
  } else {
    url = data::endpoint_url("sina.money", "/q/view/newFLJK.php");
    options.params = {{"param", "class"}};
  }
  auto r = misc::fetch(kSina, "sina", "GET", url, options);
  return sina_sector_raw(data::decode_gbk(r.body));
}

std::optional<Table> normalize_sina_sectors(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  return sectors_from_raw(t ? *t : Table());
}

}  // namespace qx::flows
