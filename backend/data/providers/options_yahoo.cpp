// The Yahoo chain: the expiries within the window, calls then puts of each,
// standard-size contracts only.
#include <cmath>

#include "data/normalize.h"
#include "data/providers/options.h"
#include "data/providers/provider_wire.h"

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
// The chain's requests go through the Yahoo site client, which is not part of
// this build yet: the record keeps its "not built" operations until then.
void bind_yahoo_chain() {}
}  // namespace qx::options
