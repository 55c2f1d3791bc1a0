// The Yahoo chain: the expiries within the window, calls then puts of each,
// standard-size contracts only.
#include <cmath>

#include "data/normalize.h"
#include "data/providers/options.h"
#include "data/providers/provider_wire.h"
#include "data/providers/yahoo_client.h"
#include "data/router/registration.h"
#include "data/symbols.h"
#include "core/base/tz.h"
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qx::options {

std::vector<std::string> yahoo_expiries_in_window(const std::vector<std::string>& expiries, std::int32_t today) {
  std::vector<std::string> out;
  for (const auto& e : expiries) {
    auto d = parse_iso_date(e);
    if (!d) continue;
    if (*d < today || *d > today + YF_MAX_DTE) continue;
    out.push_back(e);
  }
  return out;
}

Table yahoo_chain(const Table& raw) {
  Table out = empty_chain();
  if (raw.empty()) return out;
  wire::require_columns("yahoo.option_chain", raw, {"contractSymbol", "contractSize"});
  const Column& size = raw.col("contractSize");
  auto number = [&](std::string_view name, std::size_t row) {
    const Column* c = raw.find(name);
    if (!c) return nan_value();
    if (c->type == ColType::Text) {
      auto t = c->text(row);
      return t ? data::to_num(*t) : nan_value();
    }
    return c->number(row);
  };
  double under = nan_value();
  if (auto it = raw.attrs.find("underlying_price"); it != raw.attrs.end()) under = data::to_num(it->second);
  const Column* cp = raw.find("cp");
  const Column* expiry = raw.find("expiry");
  const Column* last_trade = raw.find("lastTradeDate");
  std::optional<std::int64_t> latest;
  auto& c = out.columns();
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto s = size.text(i);
    if (!s || *s != "REGULAR") continue;
    c[0].push_text(std::string(*raw.col("contractSymbol").text(i)));
    auto side = cp ? cp->text(i) : std::nullopt;
    if (side) {
      c[1].push_text(std::string(*side));
    } else {
      c[1].push_null();
    }
    c[2].push(number("strike", i));
    auto e = expiry ? expiry->integer(i) : std::nullopt;
    if (e) {
      c[3].push_int(*e);
    } else {
      c[3].push_null();
    }
    c[4].push(wire::positive(number("bid", i)));
    c[5].push(wire::positive(number("ask", i)));
    c[6].push(wire::positive(number("lastPrice", i)));
    c[7].push(wire::positive(number("impliedVolatility", i)));
    for (int g = 8; g < 12; ++g) c[g].push(nan_value());
    c[12].push(number("openInterest", i));
    c[13].push(number("volume", i));
    c[14].push(under);
    c[15].push(nan_value());
    auto lt = last_trade ? last_trade->integer(i) : std::nullopt;
    if (lt && (!latest || *lt > *latest)) latest = lt;
  }
  std::size_t n = out.rows();
  if (latest) {
    c[16].i64.assign(n, *latest);
    c[16].valid.assign(n, 1);
  } else {
    c[16].resize(n);
  }
  return out;
}

}  // namespace qx::options

namespace qx::options {
namespace {

constexpr std::string_view kYahoo = "yahoo.option_chain";

std::string utc_date_of_epoch(const Json& v) {
  double s = wire::num(v);
  if (!std::isfinite(s)) return {};
  return iso_date(static_cast<std::int32_t>(std::floor(s / 86400.0)));
}

const Json& chain_result(const Json& answer) {
  if (!answer.is_object() || !answer.contains("optionChain")) wire::parse_fail(kYahoo, "optionChain");
  const Json& oc = answer["optionChain"];
  if (!oc.is_object() || !oc.contains("result") || !oc["result"].is_array()) wire::parse_fail(kYahoo, "optionChain.result");
  static const Json none;
  return oc["result"].empty() ? none : oc["result"][0];
}

}  // namespace

Table empty_yahoo_raw() {
  std::vector<Column> cols;
  cols.emplace_back("contractSymbol", ColType::Text);
  for (auto n : {"strike", "bid", "ask", "lastPrice", "impliedVolatility", "openInterest", "volume"})
    cols.emplace_back(n, ColType::F64);
  cols.emplace_back("contractSize", ColType::Text);
  cols.emplace_back("cp", ColType::Text);
  cols.emplace_back("expiry", ColType::Date);
  cols.emplace_back("lastTradeDate", ColType::Instant);
  return Table(std::move(cols));
}

void append_yahoo_side(Table& raw, const Json& list, std::string_view cp, std::int32_t expiry) {
  if (!list.is_array()) return;
  auto& c = raw.columns();
  static constexpr const char* numbers[] = {"strike", "bid", "ask", "lastPrice", "impliedVolatility", "openInterest",
                                            "volume"};
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto sym = wire::text_at(item, "contractSymbol");
    if (!sym) wire::parse_fail(kYahoo, "contractSymbol");
    c[0].push_text(std::move(*sym));
    for (int k = 0; k < 7; ++k) c[1 + k].push(wire::num_at(item, numbers[k]));
    auto size = wire::text_at(item, "contractSize");
    if (size) {
      c[8].push_text(std::move(*size));
    } else {
      c[8].push_null();
    }
    c[9].push_text(std::string(cp));
    c[10].push_int(expiry);
    double s = wire::num_at(item, "lastTradeDate");
    if (std::isfinite(s)) {
      c[11].push_int(static_cast<std::int64_t>(s) * 1'000'000);
    } else {
      c[11].push_null();
    }
  }
}

// Expiries from `today` (New York) to YF_MAX_DTE days on, calls then puts of
// each; the underlying's price from the quote, null when that fails.
RawAnswer fetch_yahoo_chain(const Json& params, const FetchContext& ctx) {
  auto symbol = wire::text_at(params, "symbol");
  if (!symbol) throw not_applicable_error("yahoo.option_chain needs a symbol");
  std::string ticker;
  try {
    auto market = data::market_of(*symbol);
    if (market != "us") throw std::invalid_argument("no option chain for " + *symbol);
    ticker = data::to_yahoo(*symbol);
  } catch (const std::invalid_argument& e) {
    throw not_applicable_error(e.what());
  }
  std::int32_t today = tz::local_date(data::now_utc(), tz::Zone::NewYork);
  if (auto t = wire::text_at(params, "today")) {
    if (auto d = data::as_date(*t)) today = *d;
  }
  auto& yc = yahoo::client();
  const std::string path = "/v7/finance/options/" + yahoo::path_ticker(ticker);
  Json first = yc.get_json("yahoo.query2", path, {}, ctx, false, true);
  const Json& result = chain_result(first);
  std::vector<std::string> expiries;
  if (result.is_object() && result.contains("expirationDates") && result["expirationDates"].is_array()) {
    for (const auto& e : result["expirationDates"]) expiries.push_back(utc_date_of_epoch(e));
  }
  Table raw = empty_yahoo_raw();
  for (const auto& e : yahoo_expiries_in_window(expiries, today)) {
    std::int32_t day = *parse_iso_date(e);
    Json answer = yc.get_json("yahoo.query2", path, {{"date", std::to_string(std::int64_t(day) * 86400)}}, ctx, true, true);
    const Json& r = chain_result(answer);
    if (!r.is_object() || !r.contains("options") || !r["options"].is_array() || r["options"].empty()) continue;
    const Json& opt = r["options"][0];
    append_yahoo_side(raw, opt.value("calls", Json::array()), "C", day);
    append_yahoo_side(raw, opt.value("puts", Json::array()), "P", day);
  }
  try {
    Json q = yc.quote(ticker, ctx, true);
    if (auto p = q.is_object() ? yahoo::number_of(q.value("regularMarketPrice", Json()), kYahoo, "regularMarketPrice")
                               : std::nullopt) {
      raw.attrs["underlying_price"] = Json(*p).dump();
    }
  } catch (const std::exception&) {
    // the price stays unknown; the chain itself is still good
  }
  return raw;
}

void bind_yahoo_chain() {
  bind_impl("yahoo.option_chain", fetch_yahoo_chain, [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return yahoo_chain(wire::raw_table(kYahoo, raw));
  });
}

}  // namespace qx::options
