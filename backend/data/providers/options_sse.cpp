// Shanghai ETF options: the exchange's daily risk indicators and live quotes
// in the Sina option line layout.
#include <nlohmann/json.hpp>

#include <cmath>

#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/providers/options.h"
#include "data/providers/provider_wire.h"
#include "data/text.h"

namespace qx::options {
namespace {

constexpr std::string_view kGreeks = "exchanges.option_risk_indicator_sse";
constexpr std::string_view kQuotes = "sina.hq_batch";
constexpr std::string_view kLineHead = "var hq_str_CON_OP_";

const std::vector<std::string> kIndicatorFields = {
    "TRADE_DATE",  "SECURITY_ID", "CONTRACT_ID", "CONTRACT_SYMBOL", "DELTA_VALUE",
    "THETA_VALUE", "GAMMA_VALUE", "VEGA_VALUE",  "IMPLC_VOLATLTY"};

Table empty_of(std::initializer_list<std::pair<std::string_view, ColType>> cols) {
  std::vector<Column> out;
  for (auto [n, t] : cols) out.emplace_back(std::string(n), t);
  return Table(std::move(out));
}

}  // namespace

Table sse_greeks_raw(const Json& answer) {
  if (!answer.is_object() || !answer.contains("result")) wire::parse_fail(kGreeks, "result");
  const Json& result = answer["result"];
  if (!result.is_array()) wire::parse_fail(kGreeks, "result", "not a list");
  // A date without data answers rows without the indicator fields: no table.
  for (const auto& item : result) {
    for (const auto& f : kIndicatorFields) {
      if (!item.is_object() || !item.contains(f)) return Table();
    }
  }
  std::vector<std::pair<std::string, std::string>> map;
  for (const auto& f : kIndicatorFields) map.emplace_back(f, f);
  return wire::objects_to_table(result, map);
}

Table sse_greeks(const Table& raw) {
  Table out = empty_of({{"trade_date", ColType::Date},
                        {"security_id", ColType::Text},
                        {"contract", ColType::Text},
                        {"name", ColType::Text},
                        {"delta", ColType::F64},
                        {"theta", ColType::F64},
                        {"gamma", ColType::F64},
                        {"vega", ColType::F64},
                        {"iv", ColType::F64}});
  if (raw.empty()) return out;
  wire::require_columns(kGreeks, raw, {"TRADE_DATE", "SECURITY_ID"});
  auto& c = out.columns();
  auto num = [&](std::string_view col, std::size_t i) {
    auto v = wire::cell(raw, col, i);
    return v ? data::to_num(*v) : nan_value();
  };
  auto txt = [&](Column& col, std::string_view src, std::size_t i) {
    auto v = wire::cell(raw, src, i);
    if (v) {
      col.push_text(std::string(data::trim_text(*v)));
    } else {
      col.push_null();
    }
  };
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto d = wire::cell(raw, "TRADE_DATE", i);
    auto day = d ? data::as_date(*d) : std::nullopt;
    if (day) {
      c[0].push_int(*day);
    } else {
      c[0].push_null();
    }
    txt(c[1], "SECURITY_ID", i);
    txt(c[2], "CONTRACT_ID", i);
    txt(c[3], "CONTRACT_SYMBOL", i);
    c[4].push(num("DELTA_VALUE", i));
    c[5].push(num("THETA_VALUE", i) / 365.0);
    c[6].push(num("GAMMA_VALUE", i));
    c[7].push(num("VEGA_VALUE", i) / 100.0);
    c[8].push(wire::positive(num("IMPLC_VOLATLTY", i)));
  }
  return out;
}

Table sina_option_quotes(std::string_view text) {
  Table out = empty_of({{"security_id", ColType::Text},
                        {"bid", ColType::F64},
                        {"last", ColType::F64},
                        {"ask", ColType::F64},
                        {"oi", ColType::F64},
                        {"strike", ColType::F64},
                        {"volume", ColType::F64},
                        {"expiry", ColType::Date},
                        {"ts", ColType::Instant}});
  auto& c = out.columns();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = data::trim_text(text.substr(pos, nl - pos));
    pos = nl + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view head = data::trim_text(line.substr(0, eq));
    if (!head.starts_with(kLineHead)) continue;
    std::string_view body = data::trim_text(line.substr(eq + 1));
    if (body.ends_with(';')) body.remove_suffix(1);
    if (body.size() >= 2 && body.front() == '"' && body.back() == '"') body = body.substr(1, body.size() - 2);
    auto f = data::split_fields(body, ',');
    if (f.size() < 47) continue;
    c[0].push_text(std::string(head.substr(kLineHead.size())));
    c[1].push(wire::positive(data::to_num(f[1])));
    c[2].push(wire::positive(data::to_num(f[2])));
    c[3].push(wire::positive(data::to_num(f[3])));
    c[4].push(data::to_num(f[5]));
    c[5].push(data::to_num(f[7]));
    c[6].push(data::to_num(f[41]));
    auto exp = parse_iso_date(data::trim_text(f[46]));
    if (exp) {
      c[7].push_int(*exp);
    } else {
      c[7].push_null();
    }
    std::string_view when = data::trim_text(f[32]);
    if (when.empty()) {
      c[8].push_null();
    } else {
      auto t = data::local_text_to_utc(when, tz::Zone::Shanghai);
      if (!t) wire::parse_fail(kQuotes, "field 32", "option quote time that is not a time in");
      c[8].push_int(to_micros(*t));
    }
  }
  return out;
}

}  // namespace qx::options
