#include "data/providers/csindex_sw.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/providers/xls_reader.h"
#include "data/router/capability.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx {
namespace csindex_sw {
namespace {

std::optional<std::string> cell_as_text(const Column& c, std::size_t row) {
  if (c.is_null(row)) return std::nullopt;
  if (auto t = c.text(row)) return std::string(data::trim_text(*t));
  double v = c.number(row);
  if (!std::isfinite(v) || v != std::floor(v)) return std::nullopt;
  return std::to_string(static_cast<long long>(v));
}

std::string pad6(std::string_view code) {
  std::string out(data::trim_text(code));
  if (out.size() < 6) out.insert(0, 6 - out.size(), '0');
  return out;
}

void push_opt(Column& c, const std::optional<std::string>& v) {
  if (v) c.push_text(*v);
  else c.push_null();
}

ProviderError parse_error(std::string_view dataset, std::string_view what) {
  return ProviderError("ParseError", std::string(dataset) + ": " + std::string(what));
}

data::RequestOptions options_for(const FetchContext& ctx, data::HeaderList params = {}) {
  data::RequestOptions o;
  o.params = std::move(params);
  o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  o.limit = false;  // one request per call, just paced by the router
  return o;
}

// The Shenwan research API's rows: {"code": "200", "data": {"count", "results": [...]}}
// or, for series, {"code": "200", "data": [...]}.
std::vector<Json> sw_rows(std::string_view dataset, const std::string& body, bool paged) {
  Json doc = parse_json(body);
  if (doc.is_discarded() || !doc.is_object()) throw parse_error(dataset, "answer is not a JSON object");
  auto data = doc.find("data");
  if (data == doc.end()) throw parse_error(dataset, "answer has no member data");
  const Json* list = &*data;
  std::optional<std::size_t> count;
  if (paged) {
    if (!data->is_object()) throw parse_error(dataset, "member data is not an object");
    auto r = data->find("results");
    if (r == data->end()) throw parse_error(dataset, "answer has no member data.results");
    list = &*r;
    if (auto c = data->find("count"); c != data->end() && c->is_number()) count = c->get<std::size_t>();
  }
  if (!list->is_array()) throw parse_error(dataset, "the row list is not a list");
  std::vector<Json> rows;
  for (const auto& row : *list)
    if (row.is_object()) rows.push_back(row);
  if (count && rows.size() < *count)
    throw ProviderError("IncompleteList", std::string(dataset) + ": " + std::to_string(rows.size()) + " of " +
                                              std::to_string(*count) + " rows answered");
  return rows;
}

// Rows to a raw table: (member, site column, text?) per column.
struct Field {
  const char* member;
  const char* name;
  bool text;
};
Table rows_table(const std::vector<Json>& rows, std::initializer_list<Field> fields) {
  std::vector<Column> cols;
  for (const auto& f : fields) {
    Column c(f.name, f.text ? ColType::Text : ColType::F64);
    for (const auto& row : rows) {
      auto it = row.find(f.member);
      if (it == row.end() || it->is_null()) {
        c.push_null();
      } else if (f.text) {
        if (it->is_string()) c.push_text(it->get<std::string>());
        else if (it->is_number_integer()) c.push_text(std::to_string(it->get<long long>()));
        else c.push_text(it->dump());
      } else if (it->is_number()) {
        c.push(it->get<double>());
      } else if (it->is_string()) {
        c.push(data::to_num(it->get_ref<const std::string&>()));
      } else {
        c.push_null();
      }
    }
    cols.push_back(std::move(c));
  }
  return Table(std::move(cols));
}

std::string code_param(const Json& params, std::string_view impl_id) {
  if (!params.is_object() || !params.contains("code") || !params["code"].is_string())
    throw not_applicable_error(std::string(impl_id) + " needs a code parameter");
  std::string code = strip_si(params["code"].get<std::string>());
  if (code.empty() || code.size() > 12 ||
      code.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    throw not_applicable_error(std::string(impl_id) + " cannot serve the code '" + code + "'");
  return code;
}

const Table& raw_table(const RawAnswer& raw, std::string_view impl_id) {
  if (const auto* t = std::get_if<Table>(&raw)) return *t;
  throw parse_error(impl_id, "the raw answer is not a table");
}

}  // namespace

std::string strip_si(std::string_view code) {
  auto t = data::trim_text(code);
  if (t.size() > 3 && t.substr(t.size() - 3) == ".SI") t.remove_suffix(3);
  return std::string(t);
}

Table csindex_columns(const Table& sheet) {
  static const char* kNames[] = {"日期", "成分券代码", "成分券名称", "交易所", "指数代码", "指数名称"};
  Table out;
  for (const auto& c : sheet.columns()) {
    Column copy = c;
    for (const char* n : kNames) {
      // "交易所Exchange" but not "交易所英文名称Exchange(Eng)".
      std::string_view name = c.name;
      if (name.rfind(n, 0) == 0) {
        auto rest = name.substr(std::string_view(n).size());
        bool ascii_rest = true;
        for (char ch : rest) ascii_rest = ascii_rest && static_cast<unsigned char>(ch) < 0x80;
        if (ascii_rest) copy.name = n;
      }
    }
    if (!out.has(copy.name)) out.set(std::move(copy));
  }
  return out;
}

Table norm_index_members(const Table& raw, std::string_view index_symbol) {
  Table t = data::rename_and_select(raw, {{"日期", "as_of"}, {"成分券代码", "code"}, {"成分券名称", "name"}, {"交易所", "exchange"}});
  Column o_index("index_symbol", ColType::Text), o_symbol("symbol", ColType::Text), o_name("name", ColType::Text);
  Column as_of_text("as_of", ColType::Text);
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto ex = cell_as_text(t.col("exchange"), i);
    auto code = cell_as_text(t.col("code"), i);
    if (!ex || !code) continue;
    std::string_view prefix;
    for (auto [name, p] : EXCHANGE_NAMES)
      if (*ex == name) prefix = p;
    if (prefix.empty()) continue;
    o_index.push_text(std::string(index_symbol));
    o_symbol.push_text(std::string(prefix) + ":" + pad6(*code));
    auto n = cell_as_text(t.col("name"), i);
    push_opt(o_name, n ? std::optional(data::norm_name(*n)) : std::nullopt);
    push_opt(as_of_text, cell_as_text(t.col("as_of"), i));
  }
  Column as_of = data::to_date_series(as_of_text);
  as_of.name = "as_of";
  return Table({std::move(o_index), std::move(o_symbol), std::move(o_name), std::move(as_of)});
}

Table norm_sw_l1(const Table& raw) {
  Table t = data::rename_and_select(raw, {{"行业代码", "code"}, {"行业名称", "name"}, {"成份个数", "count"}});
  Column code("code", ColType::Text), name("name", ColType::Text);
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto c = cell_as_text(t.col("code"), i);
    push_opt(code, c ? std::optional(strip_si(*c)) : std::nullopt);
    auto n = cell_as_text(t.col("name"), i);
    push_opt(name, n ? std::optional(data::norm_name(*n)) : std::nullopt);
  }
  return Table({std::move(code), std::move(name), data::to_num(t.col("count"))});
}

Table norm_sw_members(const Table& raw) {
  Table t = data::rename_and_select(raw, {{"证券代码", "code"}, {"证券名称", "name"}, {"最新权重", "weight"}});
  Column symbol("symbol", ColType::Text), name("name", ColType::Text);
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto c = cell_as_text(t.col("code"), i);
    if (!c) continue;
    std::string code = pad6(*c);
    auto cls = data::classify_cn_code(code);
    if (!cls || cls->type != "stock") continue;
    keep.push_back(i);
    symbol.push_text(std::string(cls->exchange) + ":" + code);
    auto n = cell_as_text(t.col("name"), i);
    push_opt(name, n ? std::optional(data::norm_name(*n)) : std::nullopt);
  }
  Column weight = data::to_num(t.take(keep).col("weight"));
  return Table({std::move(symbol), std::move(name), std::move(weight)});
}

Table norm_sw_daily(const Table& raw) {
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"日期", "date"}, {"开盘", "open"}, {"最高", "high"}, {"最低", "low"}, {"收盘", "close"}};
  Table t = data::rename_and_select(raw, map);
  t.set(data::to_date_series(t.col("date")));
  for (const char* c : {"open", "high", "low", "close"}) t.set(data::to_num(t.col(c)));
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (!t.col("date").is_null(i) && !std::isnan(t.col("close").f64[i])) keep.push_back(i);
  return t.take(keep);
}

}  // namespace csindex_sw

void bind_csindex_sw_providers() {
  using namespace csindex_sw;
  bind_impl(
      "csindex.index_stock_cons_csindex",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        constexpr std::string_view id = "csindex.index_stock_cons_csindex";
        if (!params.is_object() || !params.contains("index_symbol") || !params["index_symbol"].is_string() ||
            !data::is_valid_symbol(params["index_symbol"].get<std::string>()))
          throw not_applicable_error(std::string(id) + " needs an index_symbol parameter");
        std::string code = data::code_of(params["index_symbol"].get<std::string>());
        if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos)
          throw not_applicable_error(std::string(id) + " serves six-digit index codes only");
        auto answer = data::get("csindex",
                                data::endpoint_url("csindex.oss", "/static/html/csindex/public/uploads/file/autofile/cons/" +
                                                                      code + "cons.xls"),
                                options_for(ctx));
        return csindex_columns(data::read_xls(id, answer.body));
      },
      [](const RawAnswer& raw, const Json& params) -> std::optional<Table> {
        return norm_index_members(raw_table(raw, "csindex.index_stock_cons_csindex"),
                                  params.value("index_symbol", std::string()));
      });
  bind_impl(
      "sw.sw_index_first_info",
      [](const Json&, const FetchContext& ctx) -> RawAnswer {
        constexpr std::string_view id = "sw.sw_index_first_info";
        auto answer = data::get("sw", data::endpoint_url("sw", "/institute-sw/api/index_publish/current/"),
                                options_for(ctx, {{"page", "1"}, {"page_size", "50"}, {"indextype", "一级行业"}}));
        return rows_table(sw_rows(id, answer.body, true),
                          {{"swindexcode", "行业代码", true}, {"swindexname", "行业名称", true}, {"num", "成份个数", false}});
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_sw_l1(raw_table(raw, "sw.sw_index_first_info"));
      });
  bind_impl(
      "sw.index_component_sw",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        constexpr std::string_view id = "sw.index_component_sw";
        std::string code = code_param(params, id);
        auto answer =
            data::get("sw", data::endpoint_url("sw", "/institute-sw/api/index_publish/details/component_stocks/"),
                      options_for(ctx, {{"swindexcode", code}, {"page", "1"}, {"page_size", "10000"}}));
        return rows_table(sw_rows(id, answer.body, true),
                          {{"stockcode", "证券代码", true}, {"stockname", "证券名称", true}, {"newweight", "最新权重", false}});
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_sw_members(raw_table(raw, "sw.index_component_sw"));
      });
  bind_impl(
      "sw.index_hist_sw",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        constexpr std::string_view id = "sw.index_hist_sw";
        std::string code = code_param(params, id);
        auto answer = data::get("sw", data::endpoint_url("sw", "/institute-sw/api/index_publish/trend/"),
                                options_for(ctx, {{"swindexcode", code}, {"period", "DAY"}}));
        return rows_table(sw_rows(id, answer.body, false), {{"bargaindate", "日期", true},
                                                            {"openindex", "开盘", false},
                                                            {"maxindex", "最高", false},
                                                            {"minindex", "最低", false},
                                                            {"closeindex", "收盘", false}});
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        return norm_sw_daily(raw_table(raw, "sw.index_hist_sw"));
      });
}

}  // namespace qx
