// Xueqiu's hot lists, Tonghuashun's hot stocks and ApeWisdom's Reddit
// ranking, the shared list helpers, and the family's binding.
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/hot.h"
#include "data/providers/misc_support.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx::hot {

namespace {

constexpr std::string_view kXq = "xueqiu.stock_hot_xq";
constexpr std::string_view kThs = "ths.hot_list";
constexpr std::string_view kApe = "apewisdom.filter";
constexpr int kXqSize = 200;

const XqFunc& xq_func(const Json& params) {
  auto kind = misc::text_at(params, "kind").value_or("follow");
  for (const auto& f : XQ_FUNCS)
    if (f.kind == kind) return f;
  throw not_applicable_error("xueqiu.stock_hot_xq: no such list: " + kind);
}

struct HotRows {
  Table t = empty_hot();
  void add(double rank, std::string symbol, std::optional<std::string> name, double metric, double rank_prev,
           double metric_prev) {
    auto& c = t.columns();
    c[0].push(rank);
    c[1].push_text(std::move(symbol));
    if (name) c[2].push_text(std::move(*name));
    else c[2].push_null();
    c[3].push(metric);
    c[4].push(rank_prev);
    c[5].push(metric_prev);
  }
};

const Json& json_of(const RawAnswer& raw) {
  static const Json null_value;
  const auto* p = std::get_if<std::shared_ptr<const Json>>(&raw);
  return p && *p ? **p : null_value;
}

}  // namespace

Table empty_hot() {
  std::vector<Column> cols;
  for (auto n : HOT_COLUMNS) cols.emplace_back(std::string(n), n == "symbol" || n == "name" ? ColType::Text : ColType::F64);
  return Table(std::move(cols));
}

std::optional<std::string> prefixed_symbol(std::string_view code) {
  try {
    return data::from_prefixed(code);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// ---- Xueqiu ----------------------------------------------------------------------

Table xq_raw(std::string_view body, std::string_view kind) {
  Json answer = misc::parse_body(kXq, body);
  const Json& list = misc::member(misc::member(answer, "data"), "list");
  if (!list.is_array()) misc::parse_fail(kXq, "data.list", "missing from the answer");
  const XqFunc* func = nullptr;
  for (const auto& f : XQ_FUNCS)
    if (f.kind == kind) func = &f;
  if (!func) throw not_applicable_error("xueqiu.stock_hot_xq: no such list: " + std::string(kind));
  Table t(std::vector<Column>{Column("股票代码", ColType::Text), Column("股票简称", ColType::Text),
                              Column(std::string(func->measure), ColType::F64), Column("最新价", ColType::F64)});
  auto& c = t.columns();
  for (const auto& item : list) {
    auto code = misc::text_at(item, "symbol");
    if (!code) misc::parse_fail(kXq, "symbol", "missing in a list item");
    c[0].push_text(*code);
    if (auto n = misc::text_at(item, "name")) c[1].push_text(*n);
    else c[1].push_null();
    c[2].push(misc::num_at(item, func->order_by));
    c[3].push(misc::num_at(item, "current"));
  }
  return t;
}

Table xq_hot_from_raw(const Table& raw) {
  Table out = empty_hot();
  if (raw.empty()) return out;
  if (!raw.has("股票代码")) misc::parse_fail(kXq, "股票代码", "missing column");
  const Column* measure = nullptr;
  for (const auto& f : XQ_FUNCS) {
    if ((measure = raw.find(f.measure))) break;
  }
  Column metric = measure ? data::to_num(*measure) : Column();
  const Column& code = raw.col("股票代码");
  const Column* name = raw.find("股票简称");
  HotRows rows;
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    // The place in the site's order, counted before any row is dropped.
    const double rank = static_cast<double>(i + 1);
    auto sym = code.text(i) ? prefixed_symbol(*code.text(i)) : std::nullopt;
    if (!sym) continue;
    auto n = name ? name->text(i) : std::nullopt;
    rows.add(rank, *sym, n ? std::optional<std::string>(std::string(*n)) : std::nullopt,
             measure ? metric.f64[i] : nan_value(), nan_value(), nan_value());
  }
  return std::move(rows.t);
}

RawAnswer fetch_xq_hot(const Json& params, const FetchContext& ctx) {
  const XqFunc& func = xq_func(params);
  auto options = misc::options_for(ctx, true);
  options.params = {{"category", "CN"},
                    {"size", std::to_string(kXqSize)},
                    {"order", "desc"},
                    {"order_by", std::string(func.order_by)},
                    {"only_count", "0"},
                    {"page", "1"}};
  // The site's own list page asks its home host's service path, which shares
  // the visitor cookie the home page sets.
  const std::string url = data::endpoint_url("xueqiu.home", "/service/v5/stock/screener/screen");
  data::Response r;
  try {
    r = misc::fetch(kXq, "xueqiu", "GET", url, options);
  } catch (const data::HttpStatusError& e) {
    if (e.status() != 400 && e.status() != 401 && e.status() != 403) throw;
    // The list service wants the site's visitor cookie: visit the home page
    // once (the group's client keeps the cookie) and ask again.
    auto home = misc::options_for(ctx, false);
    misc::fetch(kXq, "xueqiu", "GET", data::endpoint_url("xueqiu.home", "/"), home);
    options.limit = true;
    r = misc::fetch(kXq, "xueqiu", "GET", url, options);
  }
  return xq_raw(r.body, func.kind);
}

std::optional<Table> normalize_xq_hot(const RawAnswer& raw, const Json&) {
  const auto* t = std::get_if<Table>(&raw);
  return t ? xq_hot_from_raw(*t) : empty_hot();
}

// ---- Tonghuashun -------------------------------------------------------------------

Table ths_hot_from_answer(const Json& answer) {
  if (!answer.is_object()) misc::parse_fail(kThs, "body", "the answer is not an object");
  const Json& list = misc::member(misc::member(answer, "data"), "stock_list");
  if (!list.is_array()) misc::parse_fail(kThs, "data.stock_list", "missing from the answer");
  HotRows rows;
  for (const auto& item : list) {
    double order = misc::num_at(item, "order");
    double chg = misc::num_at(item, "hot_rank_chg");
    auto code = misc::text_at(item, "code");
    std::optional<std::string> sym;
    if (code) {
      try {
        sym = data::cn_symbol_from_code(*code);
      } catch (const std::invalid_argument&) {
      }
    }
    if (!sym || !std::isfinite(order)) continue;
    rows.add(order, *sym, misc::text_at(item, "name").value_or(""), misc::num_at(item, "rate"),
             std::isfinite(chg) ? order + chg : nan_value(), nan_value());
  }
  return std::move(rows.t);
}

RawAnswer fetch_ths_hot(const Json& params, const FetchContext& ctx) {
  auto period = misc::text_at(params, "period").value_or("hour");
  if (std::find(THS_HOT_PERIODS.begin(), THS_HOT_PERIODS.end(), period) == THS_HOT_PERIODS.end())
    throw not_applicable_error("ths.hot_list: no such period: " + period);
  auto options = misc::options_for(ctx, true);
  options.params = {{"stock_type", "a"}, {"type", period}, {"list_type", "normal"}};
  options.headers = {{"User-Agent", "Mozilla/5.0"}};
  options.timeout = data::Timeouts(std::chrono::seconds(15));
  auto r = misc::plain_get(kThs, "ths", data::endpoint_url("ths.hot", "/fuyao/hot_list_data/out/hot_list/v1/stock"),
                           options);
  return std::shared_ptr<const Json>(std::make_shared<Json>(misc::parse_body(kThs, r.body)));
}

std::optional<Table> normalize_ths_hot(const RawAnswer& raw, const Json&) { return ths_hot_from_answer(json_of(raw)); }

// ---- ApeWisdom -----------------------------------------------------------------------

Table apewisdom_from_answer(const Json& answer) {
  if (!answer.is_object()) misc::parse_fail(kApe, "body", "the answer is not an object");
  const Json& list = misc::member(answer, "results");
  if (!list.is_array()) misc::parse_fail(kApe, "results", "missing from the answer");
  HotRows rows;
  for (const auto& item : list) {
    auto ticker = misc::text_at(item, "ticker");
    if (!ticker || ticker->empty()) continue;
    auto name = misc::text_at(item, "name");
    rows.add(misc::num_at(item, "rank"), "US:" + *ticker,
             name ? std::optional<std::string>(misc::decode_html_entities(*name)) : std::nullopt,
             misc::num_at(item, "mentions"), misc::num_at(item, "rank_24h_ago"),
             misc::num_at(item, "mentions_24h_ago"));
  }
  return std::move(rows.t);
}

RawAnswer fetch_apewisdom(const Json& params, const FetchContext& ctx) {
  double page = misc::num_at(params, "page");
  if (!std::isfinite(page)) page = 1;
  if (page < 1 || page != std::floor(page)) throw not_applicable_error("apewisdom.filter: page must be 1 or more");
  auto options = misc::options_for(ctx, true);
  options.timeout = data::Timeouts(std::chrono::seconds(15));
  auto path = "/api/v1.0/filter/all-stocks/page/" + std::to_string(static_cast<long long>(page));
  auto r = misc::plain_get(kApe, "apewisdom", data::endpoint_url("apewisdom", path), options);
  return std::shared_ptr<const Json>(std::make_shared<Json>(misc::parse_body(kApe, r.body)));
}

std::optional<Table> normalize_apewisdom(const RawAnswer& raw, const Json&) {
  return apewisdom_from_answer(json_of(raw));
}

}  // namespace qx::hot

namespace qx {

void bind_hot_providers() {
  bind_impl("em.stock_hot_rank_em", hot::fetch_hot_rank, hot::normalize_hot_rank);
  bind_impl("em.stock_hot_rank_detail_em", hot::fetch_hot_hist, hot::normalize_hot_hist);
  bind_impl("xueqiu.stock_hot_xq", hot::fetch_xq_hot, hot::normalize_xq_hot);
  bind_impl("ths.hot_list", hot::fetch_ths_hot, hot::normalize_ths_hot);
  bind_impl("apewisdom.filter", hot::fetch_apewisdom, hot::normalize_apewisdom);
}

}  // namespace qx
