#include "data/providers/em_site.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/normalize.h"

namespace qx::em {
namespace {

// The portal's public page tokens: the quote services answer without them too,
// but its own pages always send them.
constexpr std::string_view UT_PUSH2 = "bd1d9ddb04089700cf9c27f6f7426281";
constexpr std::string_view UT_PUSH2EX = "7eea3edcaed734bea9cbfc24409ed989";

data::RequestOptions options_for(const FetchContext& ctx, bool first, data::HeaderList params) {
  data::RequestOptions o;
  o.params = std::move(params);
  o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  // The router has just paced the group for the first request of a call.
  o.limit = !first;
  o.headers = {{"Referer", "https://quote.eastmoney.com/"}};
  return o;
}

Json parse_body(std::string_view dataset, std::string_view body) {
  JsonRefusal why;
  Json doc = parse_json(body, why);
  if (why.too_deep) throw parse_error(dataset, why.reason);
  if (doc.is_discarded() || !doc.is_object()) throw parse_error(dataset, "answer is not a JSON object");
  return doc;
}

// Splits one K-line text ("2024-01-02,1715.00,...") at commas.
void split_commas(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(line.substr(start));
      return;
    }
    out.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

ProviderError parse_error(std::string_view dataset, std::string_view what) {
  return ProviderError("ParseError", std::string(dataset) + ": " + std::string(what));
}

double cell_number(const Json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (cell.is_string()) return data::to_num(cell.get_ref<const std::string&>());
  return nan_value();
}

std::optional<std::string> cell_text(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_number_integer()) return std::to_string(cell.get<std::int64_t>());
  if (cell.is_number()) {
    double v = cell.get<double>();
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
    return cell.dump();
  }
  if (cell.is_boolean()) return cell.get<bool>() ? "true" : "false";
  // The pools' limit statistics {"days": 5, "ct": 3}: the portal shows "5/3"
  // (limit-ups within so many days).
  if (cell.is_object() && cell.contains("days") && cell.contains("ct")) {
    auto d = cell_text(cell.at("days")), c = cell_text(cell.at("ct"));
    if (d && c) return *d + "/" + *c;
  }
  return std::nullopt;
}

Table rows_to_table(const std::vector<const Json*>& rows, const std::vector<SiteColumn>& columns) {
  std::vector<Column> cols;
  cols.reserve(columns.size());
  for (const auto& c : columns) {
    Column col(c.name, c.text ? ColType::Text : ColType::F64);
    col.reserve(rows.size());
    for (const Json* row : rows) {
      auto it = row->find(c.field);
      if (it == row->end() || it->is_null()) {
        col.push_null();
      } else if (c.text) {
        auto t = cell_text(*it);
        if (t) col.push_text(std::move(*t));
        else col.push_null();
      } else {
        col.push(cell_number(*it));
      }
    }
    cols.push_back(std::move(col));
  }
  return Table(std::move(cols));
}

Table fetch_clist(std::string_view dataset, std::string_view fs, const std::vector<SiteColumn>& columns,
                  const FetchContext& ctx) {
  std::string fields;
  for (const auto& c : columns) fields += (fields.empty() ? "" : ",") + c.field;
  const std::string url = data::endpoint_url("em.push2", "/api/qt/clist/get");

  std::vector<Json> pages;
  std::vector<const Json*> rows;
  std::size_t total = 0;
  for (int page = 1;; ++page) {
    auto answer = data::get("em", url,
                            options_for(ctx, page == 1,
                                        {{"pn", std::to_string(page)},
                                         {"pz", std::to_string(CLIST_PAGE)},
                                         {"po", "1"},
                                         {"np", "1"},
                                         {"ut", std::string(UT_PUSH2)},
                                         {"fltt", "2"},
                                         {"invt", "2"},
                                         {"fid", "f12"},
                                         {"fs", std::string(fs)},
                                         {"fields", fields}}));
    pages.push_back(parse_body(dataset, answer.body));
    const Json& doc = pages.back();
    auto data = doc.find("data");
    if (data == doc.end()) throw parse_error(dataset, "answer has no member data");
    if (data->is_null()) {
      // The portal answers data: null for a filter without rows, and for a page
      // past the end.
      if (page == 1) break;
      throw ProviderError("IncompleteList", std::string(dataset) + ": page " + std::to_string(page) +
                                                " answered no rows, " + std::to_string(rows.size()) + " of " +
                                                std::to_string(total) + " read");
    }
    if (!data->is_object()) throw parse_error(dataset, "member data is not an object");
    auto t = data->find("total");
    auto diff = data->find("diff");
    if (t == data->end() || !t->is_number()) throw parse_error(dataset, "answer has no member data.total");
    if (diff == data->end()) throw parse_error(dataset, "answer has no member data.diff");
    if (page == 1) total = t->get<std::size_t>();
    std::size_t before = rows.size();
    if (diff->is_array()) {
      for (const auto& row : *diff)
        if (row.is_object()) rows.push_back(&row);
    } else if (diff->is_object()) {  // the keyed form ("0": {...}, "1": {...})
      for (const auto& [k, row] : diff->items())
        if (row.is_object()) rows.push_back(&row);
    } else {
      throw parse_error(dataset, "member data.diff is not a list");
    }
    if (rows.size() >= total) break;
    if (rows.size() == before)
      throw ProviderError("IncompleteList", std::string(dataset) + ": page " + std::to_string(page) +
                                                " answered no rows, " + std::to_string(rows.size()) + " of " +
                                                std::to_string(total) + " read");
    if (ctx.cancelled()) throw ProviderError("Cancelled", std::string(dataset) + ": call abandoned");
  }
  return rows_to_table(rows, columns);
}

Table parse_kline(std::string_view dataset, std::string_view body, std::string_view time_name) {
  static const char* kNames[] = {"开盘", "收盘", "最高", "最低", "成交量", "成交额", "振幅", "涨跌幅", "涨跌额", "换手率"};
  Json doc = parse_body(dataset, body);
  auto data = doc.find("data");
  if (data == doc.end()) throw parse_error(dataset, "answer has no member data");
  std::vector<Column> cols;
  cols.emplace_back(std::string(time_name), ColType::Text);
  for (const char* n : kNames) cols.emplace_back(n, ColType::F64);
  if (data->is_null()) return Table(std::move(cols));
  auto klines = data->find("klines");
  if (klines == data->end() || !klines->is_array()) throw parse_error(dataset, "answer has no list data.klines");
  for (auto& c : cols) c.reserve(klines->size());
  std::vector<std::string_view> parts;
  for (const auto& line : *klines) {
    if (!line.is_string()) throw parse_error(dataset, "a K-line is not text");
    split_commas(line.get_ref<const std::string&>(), parts);
    if (parts.size() < 7) throw parse_error(dataset, "a K-line has fewer than 7 fields");
    cols[0].push_text(std::string(parts[0]));
    for (std::size_t i = 1; i < cols.size(); ++i)
      cols[i].push(i < parts.size() ? data::to_num(parts[i]) : nan_value());
  }
  return Table(std::move(cols));
}

Table fetch_kline(std::string_view dataset, const std::string& secid, int klt, int fqt, const std::string& beg,
                  const std::string& end, std::string_view time_name, const FetchContext& ctx) {
  auto answer = data::get("em", data::endpoint_url("em.push2his", "/api/qt/stock/kline/get"),
                          options_for(ctx, true,
                                      {{"secid", secid},
                                       {"ut", std::string(UT_PUSH2)},
                                       {"fields1", "f1,f2,f3,f4,f5,f6"},
                                       {"fields2", "f51,f52,f53,f54,f55,f56,f57,f58,f59,f60,f61"},
                                       {"klt", std::to_string(klt)},
                                       {"fqt", std::to_string(fqt)},
                                       {"beg", beg},
                                       {"end", end}}));
  return parse_kline(dataset, answer.body, time_name);
}

Table fetch_pool(std::string_view dataset, std::string_view api, std::string_view sort, const std::string& date,
                 const std::vector<SiteColumn>& columns, const FetchContext& ctx) {
  auto answer = data::get("em", data::endpoint_url("em.push2ex", "/" + std::string(api)),
                          options_for(ctx, true,
                                      {{"ut", std::string(UT_PUSH2EX)},
                                       {"dpt", "wz.ztzt"},
                                       {"Pageindex", "0"},
                                       {"pagesize", "10000"},
                                       {"sort", std::string(sort)},
                                       {"date", date}}));
  Json doc = parse_body(dataset, answer.body);
  auto data = doc.find("data");
  if (data == doc.end()) throw parse_error(dataset, "answer has no member data");
  std::vector<const Json*> rows;
  if (!data->is_null()) {
    auto pool = data->find("pool");
    if (pool == data->end() || !pool->is_array()) throw parse_error(dataset, "answer has no list data.pool");
    auto tc = data->find("tc");
    for (const auto& row : *pool)
      if (row.is_object()) rows.push_back(&row);
    if (tc != data->end() && tc->is_number() && rows.size() < tc->get<std::size_t>())
      throw ProviderError("IncompleteList", std::string(dataset) + ": " + std::to_string(rows.size()) + " of " +
                                                std::to_string(tc->get<std::size_t>()) + " rows answered");
  }
  return rows_to_table(rows, columns);
}

}  // namespace qx::em
