// A US stock's next earnings and ex-dividend dates from the Yahoo calendar
// (fin_yahoo_client.h). A class-share code with a point (US:BRK.B) is sent in
// the ticker form Yahoo uses (BRK-B).
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/providers/fin_yahoo_client.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx::prov {

namespace {

constexpr std::string_view kCal = "yahoo.calendar";

RawAnswer fetch_cal(const Json& params, const FetchContext& ctx) {
  auto ticker = data::to_yahoo(us_symbol_param(kCal, params));
  return std::make_shared<const Json>(yahoo_calendar(kCal, ticker, ctx));
}

constexpr OutCol kCalOut[] = {{"kind", Out::Text}, {"date", Out::Date}, {"eps_avg", Out::Num},
                              {"revenue_avg", Out::Num}};

std::optional<std::int32_t> date_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return data::as_date(v.get<std::string>());
}

double num_of(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return nan_value();
  return it->get<double>();
}

std::optional<Table> normalize_cal(const RawAnswer& raw, const Json& params) {
  const auto& ptr = std::get<std::shared_ptr<const Json>>(raw);
  const Json& m = ptr ? *ptr : Json::object();
  auto today_opt = date_param(kCal, params, "today");
  // The machine's own calendar day.
  std::int32_t today = 0;
  if (today_opt) {
    today = *today_opt;
  } else {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    today = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_mday));
  }
  std::vector<Column> cols;
  cols.emplace_back("kind", ColType::Text);
  cols.emplace_back("date", ColType::Date);
  cols.emplace_back("eps_avg", ColType::F64);
  cols.emplace_back("revenue_avg", ColType::F64);
  if (m.is_object()) {
    if (auto ed = m.find("Earnings Date"); ed != m.end()) {
      std::vector<std::int32_t> future;
      auto consider = [&](const Json& v) {
        if (auto d = date_of(v); d && *d >= today) future.push_back(*d);
      };
      if (ed->is_array()) for (const auto& v : *ed) consider(v);
      else consider(*ed);
      if (!future.empty()) {
        cols[0].push_text("earnings");
        cols[1].push_int(*std::min_element(future.begin(), future.end()));
        cols[2].push(num_of(m, "Earnings Average"));
        cols[3].push(num_of(m, "Revenue Average"));
      }
    }
    if (auto x = m.find("Ex-Dividend Date"); x != m.end()) {
      if (auto d = date_of(*x); d && *d >= today) {
        cols[0].push_text("dividend");
        cols[1].push_int(*d);
        cols[2].push(nan_value());
        cols[3].push(nan_value());
      }
    }
  }
  return typed(Table(std::move(cols)), kCalOut);
}

}  // namespace

void bind_events_yahoo() { bind_impl(kCal, fetch_cal, normalize_cal); }

}  // namespace qx::prov
