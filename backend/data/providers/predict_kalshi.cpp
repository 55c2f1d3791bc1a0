// Kalshi: one market's quote from the public trading service.
#include <nlohmann/json.hpp>

#include "data/endpoints.h"
#include "data/providers/predict.h"
#include "data/providers/provider_wire.h"
#include "data/router/registration.h"

namespace qx::predict {

Table kalshi_from_answer(const Json& answer) {
  Column ticker("ticker", ColType::Text), title("title", ColType::Text), bid("yes_bid", ColType::F64),
      ask("yes_ask", ColType::F64), last("last_price", ColType::F64), status("status", ColType::Text),
      close("close_time", ColType::Instant);
  // The answer always wraps its market; without the wrapper it is no market
  // answer at all. A market without a ticker is none (an empty table).
  const Json* m = nullptr;
  auto it = answer.is_object() ? answer.find("market") : answer.end();
  if (!answer.is_object() || it == answer.end() || !it->is_object()) wire::parse_fail("kalshi", "market", "missing");
  if (wire::text_at(*it, "ticker")) m = &*it;
  if (m) {
    auto push_opt = [](Column& c, std::optional<std::string> v) {
      if (v) {
        c.push_text(std::move(*v));
      } else {
        c.push_null();
      }
    };
    ticker.push_text(*wire::text_at(*m, "ticker"));
    push_opt(title, wire::text_at(*m, "title"));
    bid.push(wire::num_at(*m, "yes_bid_dollars"));
    ask.push(wire::num_at(*m, "yes_ask_dollars"));
    last.push(wire::num_at(*m, "last_price_dollars"));
    push_opt(status, wire::text_at(*m, "status"));
    auto ct = wire::text_at(*m, "close_time");
    auto t = ct ? wire::iso_to_utc(*ct) : std::nullopt;
    if (t) {
      close.push_int(to_micros(*t));
    } else {
      close.push_null();
    }
  }
  return Table({std::move(ticker), std::move(title), std::move(bid), std::move(ask), std::move(last),
                std::move(status), std::move(close)});
}

void bind_kalshi() {
  bind_impl(
      "kalshi.markets",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto ticker = wire::text_at(params, "ticker");
        if (!ticker || ticker->empty()) throw not_applicable_error("kalshi.markets needs ticker");
        auto resp = data::get("kalshi", data::endpoint_url("kalshi", "/trade-api/v2/markets/" + wire::path_segment(*ticker)),
                              wire::request_options(ctx, false));
        return std::make_shared<const Json>(wire::parse_body("kalshi", resp.body));
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
        const auto* j = std::get_if<std::shared_ptr<const Json>>(&raw);
        if (!j || !*j) wire::parse_fail("kalshi", "answer", "not JSON");
        return kalshi_from_answer(**j);
      });
}

}  // namespace qx::predict
