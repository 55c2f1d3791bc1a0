// The quote-line implementations: sina.hq_batch (mainland whole market and
// per-symbol quotes), sina.hq_hk and sina.hq_us (universe and per-symbol).
#include <functional>

#include "data/normalize.h"
#include "data/providers/market_wire.h"
#include "data/providers/sina.h"
#include "data/providers/sina_hq.h"
#include "data/providers/spot_fill.h"
#include "data/router/provider_context.h"
#include "data/router/registration.h"

namespace qx::sina {
namespace {

using CodeFn = std::optional<std::string> (*)(std::string_view);
using UniverseFn = std::vector<std::string> (ProviderContext::*)() const;

std::vector<std::string> codes_of(const std::vector<std::string>& symbols, CodeFn code) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const auto& s : symbols)
    if (auto c = code(s)) out.push_back(std::move(*c));
  return out;
}

// fetch_raw of one quote-line record. `universe` is the context list asked
// when the call names no symbols (null: the record always takes `symbols`,
// and the whole universe when they are empty is the mainland list).
FetchRawFn quote_fetch(std::string impl, CodeFn code, UniverseFn universe) {
  return [impl, code, universe](const Json& params, const FetchContext& ctx) -> RawAnswer {
    auto symbols = mwire::list_param(params, "symbols");
    bool whole = symbols.empty();
    if (whole) symbols = (provider_context().*universe)();
    auto codes = codes_of(symbols, code);
    if (codes.empty()) {
      // Nothing to ask for says nothing about the source's health.
      if (whole) throw EmptyUniverseError(impl + ": symbol universe not loaded yet");
      throw not_applicable_error(impl + ": no symbol of this market asked");
    }
    return fetch_lines(codes, ctx);
  };
}

NormalizeFn quote_norm(std::string impl, std::function<Table(std::string_view)> parse) {
  return [impl, parse](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    return parse(mwire::raw_text(impl, raw));
  };
}

}  // namespace

Table norm_hq(std::string_view text, SysTime now) {
  SkipReport report;
  Table t = parse_cn_lines(text, now, report);
  warn_skipped("sina.hq_batch", report);
  data::add_amplitude(t);
  return data::fill_from_shares(t, provider_context(), now);
}

Table norm_hq_hk(std::string_view text, SysTime now) {
  SkipReport report;
  Table t = parse_hk_lines(text, now, report);
  warn_skipped("sina.hq_hk", report);
  return t;
}

Table norm_hq_us(std::string_view text) {
  SkipReport report;
  Table t = parse_us_lines(text, report);
  warn_skipped("sina.hq_us", report);
  return t;
}

void bind_quote_lines() {
  auto cn_fetch = quote_fetch("sina.hq_batch", &hq_code, &ProviderContext::cn_symbols);
  auto cn_norm = quote_norm("sina.hq_batch", [](std::string_view t) { return norm_hq(t, data::now_utc()); });
  bind_impl("sina.hq_batch#cn_spot", cn_fetch, cn_norm);
  bind_impl("sina.hq_batch#cn_quote", cn_fetch, cn_norm);

  auto hk_fetch = quote_fetch("sina.hq_hk", &hk_hq_code, &ProviderContext::hk_universe);
  auto hk_norm = quote_norm("sina.hq_hk", [](std::string_view t) { return norm_hq_hk(t, data::now_utc()); });
  bind_impl("sina.hq_hk#universe", hk_fetch, hk_norm);
  bind_impl("sina.hq_hk#quote", hk_fetch, hk_norm);

  auto us_fetch = quote_fetch("sina.hq_us", &us_hq_code, &ProviderContext::us_universe);
  auto us_norm = quote_norm("sina.hq_us", [](std::string_view t) { return norm_hq_us(t); });
  bind_impl("sina.hq_us#universe", us_fetch, us_norm);
  bind_impl("sina.hq_us#quote", us_fetch, us_norm);
}

}  // namespace qx::sina
