#include "data/providers/fin_yahoo_client.h"

#include <map>
#include <set>

#include "core/base/time.h"
#include "core/base/tz.h"
#include "data/providers/flow_util.h"
#include "data/providers/yahoo_client.h"

namespace qx::prov {

namespace {

// Calendar entries are stamped at midnight UTC of their day.
std::string seconds_to_iso(long long s) {
  auto days = static_cast<std::int32_t>(s >= 0 ? s / 86400 : -((-s + 86399) / 86400));
  return iso_date(days);
}

const WireJson* first_result(std::string_view impl, const WireJson& doc, std::string_view top) {
  auto it = doc.find(top);
  if (it == doc.end() || !it->is_object()) throw missing_field(impl, top);
  auto res = it->find("result");
  if (res == it->end()) throw missing_field(impl, std::string(top) + ".result");
  if (res->is_null() || (res->is_array() && res->empty())) {
    std::string msg = "no result";
    if (auto err = it->find("error"); err != it->end() && err->is_object())
      if (auto d = err->find("description"); d != err->end() && d->is_string()) msg = d->get<std::string>();
    throw ProviderError("SiteError", std::string(impl) + ": " + msg);
  }
  if (!res->is_array() || !(*res)[0].is_object()) throw parse_error(impl, std::string(top) + ".result is not a list");
  return &(*res)[0];
}

}  // namespace

Table yahoo_statements(std::string_view impl, std::string_view ticker, bool quarterly, const FetchContext& ctx) {
  const std::string prefix = quarterly ? "quarterly" : "annual";
  std::string types;
  for (const auto& r : US_ROWS) {
    if (!types.empty()) types += ",";
    types += prefix + std::string(r.key);
  }
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto body = yahoo::client().get_text(
      "yahoo.query2", "/ws/fundamentals-timeseries/v1/finance/timeseries/" + yahoo::path_ticker(ticker),
      {{"symbol", std::string(ticker)}, {"type", types}, {"period1", "493590046"},
       {"period2", std::to_string(now_s.count())}},
      ctx, false, false);
  auto doc = parse_wire_json(impl, body);
  auto ts = doc.find("timeseries");
  if (ts == doc.end() || !ts->is_object()) throw missing_field(impl, "timeseries");
  auto res = ts->find("result");
  if (res == ts->end() || !(res->is_array() || res->is_null())) throw missing_field(impl, "timeseries.result");
  // (statement, item) -> period -> value
  std::map<std::pair<std::string, std::string>, std::map<std::string, double>> cells;
  std::set<std::string> periods;
  if (res->is_array()) {
    for (const auto& series : *res) {
      auto meta = series.find("meta");
      if (meta == series.end()) throw missing_field(impl, "meta");
      auto type = meta->find("type");
      if (type == meta->end() || !type->is_array() || type->empty() || !(*type)[0].is_string())
        throw missing_field(impl, "meta.type");
      auto name = (*type)[0].get<std::string>();
      const UsRow* row = nullptr;
      for (const auto& r : US_ROWS)
        if (name == prefix + std::string(r.key)) row = &r;
      if (!row) continue;
      auto values = series.find(name);
      if (values == series.end() || !values->is_array()) continue;  // no data for this item
      auto& target = cells[{std::string(row->statement), std::string(row->item)}];
      for (const auto& v : *values) {
        if (!v.is_object()) continue;
        auto date = v.find("asOfDate");
        if (date == v.end() || !date->is_string()) throw missing_field(impl, "asOfDate");
        auto rv = v.find("reportedValue");
        double x = nan_value();
        if (rv != v.end() && rv->is_object())
          if (auto raw = rv->find("raw"); raw != rv->end()) x = json_num(*raw);
        target[date->get<std::string>()] = x;
        periods.insert(date->get<std::string>());
      }
    }
  }
  std::vector<Column> cols;
  cols.emplace_back("statement", ColType::Text);
  cols.emplace_back("item", ColType::Text);
  for (const auto& p : periods) cols.emplace_back(p, ColType::F64);
  for (const auto& [key, by_period] : cells) {
    cols[0].push_text(key.first);
    cols[1].push_text(key.second);
    std::size_t k = 2;
    for (const auto& p : periods) {
      auto it = by_period.find(p);
      cols[k++].push(it == by_period.end() ? nan_value() : it->second);
    }
  }
  return Table(std::move(cols));
}

Table yahoo_dividends(std::string_view impl, std::string_view ticker, const FetchContext& ctx) {
  auto body = yahoo::client().get_text("yahoo.query2", "/v8/finance/chart/" + yahoo::path_ticker(ticker),
                                       {{"range", "max"}, {"interval", "1mo"}, {"events", "div"}}, ctx, false, false);
  auto doc = parse_wire_json(impl, body);
  const auto* r = first_result(impl, doc, "chart");
  Column dates("ex_date", ColType::Date);
  Column amounts("amount", ColType::F64);
  std::map<long long, double> series;
  if (auto ev = r->find("events"); ev != r->end() && ev->is_object()) {
    if (auto div = ev->find("dividends"); div != ev->end() && div->is_object()) {
      for (const auto& [k, d] : div->items()) {
        auto date = d.find("date");
        auto amount = d.find("amount");
        if (date == d.end() || !date->is_number()) throw missing_field(impl, "dividends.date");
        series[date->get<long long>()] = amount == d.end() ? nan_value() : json_num(*amount);
      }
    }
  }
  for (const auto& [s, a] : series) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(s));
    dates.push_int(tz::local_date(t, tz::Zone::NewYork));
    amounts.push(a);
  }
  std::vector<Column> cols;
  cols.push_back(std::move(dates));
  cols.push_back(std::move(amounts));
  return Table(std::move(cols));
}

Json yahoo_calendar(std::string_view impl, std::string_view ticker, const FetchContext& ctx) {
  // The quote summary needs the session's crumb; the client fetches it and
  // renews it once when the answer says it is stale.
  auto doc = parse_wire_json(impl, yahoo::client().get_text("yahoo.query2",
                                                            "/v10/finance/quoteSummary/" + yahoo::path_ticker(ticker),
                                                            {{"modules", "calendarEvents"}}, ctx, false, true));
  const auto* r = first_result(impl, doc, "quoteSummary");
  Json out = Json::object();
  auto ce = r->find("calendarEvents");
  if (ce == r->end() || !ce->is_object()) return out;
  auto date_of = [](const WireJson& v) -> std::optional<std::string> {
    if (v.is_object()) {
      // fmt is the exchange's calendar day; raw is midnight UTC of it.
      if (auto fmt = v.find("fmt"); fmt != v.end() && fmt->is_string()) return fmt->get<std::string>();
      if (auto raw = v.find("raw"); raw != v.end() && raw->is_number()) return seconds_to_iso(raw->get<long long>());
      return std::nullopt;
    }
    if (v.is_number()) return seconds_to_iso(v.get<long long>());
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  auto number_of = [](const WireJson& v) -> double {
    if (v.is_object()) {
      auto raw = v.find("raw");
      return raw == v.end() ? nan_value() : json_num(*raw);
    }
    return json_num(v);
  };
  if (auto e = ce->find("earnings"); e != ce->end() && e->is_object()) {
    if (auto ed = e->find("earningsDate"); ed != e->end()) {
      Json dates = Json::array();
      if (ed->is_array()) {
        for (const auto& d : *ed)
          if (auto s = date_of(d)) dates.push_back(*s);
      } else if (auto s = date_of(*ed)) {
        dates.push_back(*s);
      }
      out["Earnings Date"] = dates;
    }
    if (auto a = e->find("earningsAverage"); a != e->end()) {
      double v = number_of(*a);
      if (!std::isnan(v)) out["Earnings Average"] = v;
    }
    if (auto a = e->find("revenueAverage"); a != e->end()) {
      double v = number_of(*a);
      if (!std::isnan(v)) out["Revenue Average"] = v;
    }
  }
  if (auto x = ce->find("exDividendDate"); x != ce->end())
    if (auto s = date_of(*x)) out["Ex-Dividend Date"] = *s;
  return out;
}

}  // namespace qx::prov
