// Polymarket: the market-list service (markets, events), the order-book
// service (price histories) and the data service (largest holders).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "data/endpoints.h"
#include "data/providers/predict.h"
#include "data/providers/provider_wire.h"
#include "data/router/registration.h"

namespace qx::predict {
namespace {

const log::Logger lg("quibex.data.polymarket");
constexpr std::string_view kSource = "polymarket";

std::optional<std::string> nonempty_text(const Json& obj, std::string_view key) {
  auto t = wire::text_at(obj, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

std::vector<Json> labels_of(const Json& tags_value) {
  std::vector<Json> out;
  Json tags = list_field(tags_value);
  for (const auto& tag : tags) {
    if (!tag.is_object()) continue;
    auto label = wire::text_at(tag, "label");
    if (label && !label->empty()) out.emplace_back(std::move(*label));
  }
  return out;
}

const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string param_text(const Json& params, std::string_view key, std::string_view fallback) {
  auto v = wire::text_at(params, key);
  return v ? *v : std::string(fallback);
}

Json require_json(const RawAnswer& raw) {
  if (const auto* j = std::get_if<std::shared_ptr<const Json>>(&raw)) {
    if (*j) return **j;
  }
  if (const auto* s = std::get_if<std::string>(&raw)) return wire::parse_body(kSource, *s);
  wire::parse_fail(kSource, "answer", "not JSON");
}

RawAnswer get_json(std::string_view endpoint, const std::string& path, data::HeaderList query,
                   const FetchContext& ctx) {
  auto o = wire::request_options(ctx, false);
  o.params = std::move(query);
  auto resp = data::get(kSource, data::endpoint_url(endpoint, path), o);
  return std::make_shared<const Json>(wire::parse_body(kSource, resp.body));
}

}  // namespace

Json list_field(const Json& value) {
  if (value.is_array()) return value;
  if (value.is_string()) {
    Json parsed = parse_json(value.get_ref<const std::string&>());
    if (!parsed.is_discarded() && parsed.is_array()) return parsed;
  }
  return Json::array();
}

std::string json_array_text(const std::vector<Json>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "]";
  return out;
}

std::optional<MarketRow> parse_gamma_market(const Json& market, const Json* event) {
  std::string id = wire::text_at(market, "id").value_or("");
  std::vector<Json> outcomes;
  for (const auto& o : list_field(member(market, "outcomes"))) {
    auto t = wire::text(o);
    outcomes.emplace_back(t ? *t : o.dump());
  }
  std::vector<Json> prices;
  bool prices_ok = true;
  for (const auto& p : list_field(member(market, "outcomePrices"))) {
    double v = wire::num(p);
    if (!(v >= 0.0 && v <= 1.0)) {
      prices_ok = false;
      break;
    }
    prices.emplace_back(v);
  }
  if (outcomes.empty() || !prices_ok || prices.size() != outcomes.size()) {
    lg.warning("pm market {} skipped: outcomes/prices invalid", id);
    return std::nullopt;
  }
  static const Json empty_object = Json::object();
  const Json* ev = event;
  if (!ev) {
    const Json& events = member(market, "events");
    ev = (events.is_array() && !events.empty()) ? &events.front() : &empty_object;
  }

  MarketRow row;
  row.id = std::move(id);
  row.condition_id = wire::text_at(market, "conditionId");
  row.slug = wire::text_at(market, "slug");
  row.question = wire::text_at(market, "question");
  row.event_id = wire::text_at(*ev, "id");
  row.event_title = wire::text_at(*ev, "title");
  row.event_slug = wire::text_at(*ev, "slug");
  auto tags = labels_of(member(market, "tags"));
  if (tags.empty()) tags = labels_of(member(*ev, "tags"));
  row.tags = json_array_text(tags);
  row.outcomes = json_array_text(outcomes);
  row.prices = json_array_text(prices);
  std::vector<Json> tokens;
  for (const auto& t : list_field(member(market, "clobTokenIds"))) {
    auto s = wire::text(t);
    tokens.emplace_back(s ? *s : t.dump());
  }
  row.token_ids = json_array_text(tokens);
  row.change_1h = wire::num_at(market, "oneHourPriceChange");
  row.change_1d = wire::num_at(market, "oneDayPriceChange");
  row.change_1w = wire::num_at(market, "oneWeekPriceChange");
  row.volume_24h = wire::num_at(market, "volume24hr");
  const Json& vnum = member(market, "volumeNum");
  row.volume = vnum.is_null() ? wire::num_at(market, "volume") : wire::num(vnum);
  row.liquidity = wire::num_at(market, "liquidityNum");
  if (auto end = wire::text_at(market, "endDate")) {
    if (auto t = wire::iso_to_utc(*end)) row.end_date_us = to_micros(*t);
  }
  const Json& active = member(market, "active");
  const Json& closed = member(market, "closed");
  row.active = active.is_boolean() && active.get<bool>();
  row.closed = closed.is_boolean() && closed.get<bool>();
  row.description = nonempty_text(market, "description");
  row.resolution_source = nonempty_text(market, "resolutionSource");
  return row;
}

Table empty_market_table() {
  std::vector<Column> cols;
  for (auto name : MARKET_COLUMNS) {
    ColType t = ColType::Text;
    if (name == "tags" || name == "outcomes" || name == "prices" || name == "token_ids") t = ColType::Json;
    if (name.starts_with("change_") || name == "volume_24h" || name == "volume" || name == "liquidity") t = ColType::F64;
    if (name == "end_date") t = ColType::Instant;
    if (name == "active" || name == "closed") t = ColType::Bool;
    cols.emplace_back(std::string(name), t);
  }
  return Table(std::move(cols));
}

void append_market_row(Table& table, const MarketRow& r) {
  auto& c = table.columns();
  auto opt = [](Column& col, const std::optional<std::string>& v) {
    if (v) {
      col.push_text(*v);
    } else {
      col.push_null();
    }
  };
  c[0].push_text(r.id);
  opt(c[1], r.condition_id);
  opt(c[2], r.slug);
  opt(c[3], r.question);
  opt(c[4], r.event_id);
  opt(c[5], r.event_title);
  opt(c[6], r.event_slug);
  c[7].push_text(r.tags);
  c[8].push_text(r.outcomes);
  c[9].push_text(r.prices);
  c[10].push_text(r.token_ids);
  c[11].push(r.change_1h);
  c[12].push(r.change_1d);
  c[13].push(r.change_1w);
  c[14].push(r.volume_24h);
  c[15].push(r.volume);
  c[16].push(r.liquidity);
  if (r.end_date_us) {
    c[17].push_int(*r.end_date_us);
  } else {
    c[17].push_null();
  }
  c[18].push_bool(r.active);
  c[19].push_bool(r.closed);
  opt(c[20], r.description);
  opt(c[21], r.resolution_source);
}

Table markets_from_list(const Json& answer) {
  if (!answer.is_array()) wire::parse_fail(kSource, "markets", "not a list");
  Table t = empty_market_table();
  for (const auto& m : answer) {
    if (!m.is_object()) continue;
    if (auto row = parse_gamma_market(m)) append_market_row(t, *row);
  }
  return t;
}

Table markets_from_event(const Json& event) {
  if (!event.is_object()) wire::parse_fail(kSource, "event", "not an object");
  auto it = event.find("markets");
  if (it == event.end()) wire::parse_fail(kSource, "markets");
  Table t = empty_market_table();
  for (const auto& m : list_field(*it)) {
    if (!m.is_object()) continue;
    if (auto row = parse_gamma_market(m, &event)) append_market_row(t, *row);
  }
  return t;
}

Table history_from_answer(const Json& answer) {
  if (!answer.is_object() || !answer.contains("history")) wire::parse_fail(kSource, "history");
  std::vector<std::pair<std::int64_t, double>> points;
  for (const auto& p : list_field(answer["history"])) {
    if (!p.is_object() || !p.contains("t")) continue;
    double t = wire::num(p["t"]);
    double price = wire::num_at(p, "p");
    if (!std::isfinite(t) || !(price >= 0.0 && price <= 1.0)) continue;
    points.emplace_back(static_cast<std::int64_t>(std::trunc(t)) * 1000, price);
  }
  std::stable_sort(points.begin(), points.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Column ts("ts", ColType::I64), price("price", ColType::F64);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i && points[i].first == points[i - 1].first) continue;
    ts.push_int(points[i].first);
    price.push(points[i].second);
  }
  return Table({std::move(ts), std::move(price)});
}

Table holders_from_answer(const Json& answer) {
  if (!answer.is_array()) wire::parse_fail(kSource, "holders", "not a list");
  Column idx("outcome_index", ColType::I64), wallet("wallet", ColType::Text), amount("amount", ColType::F64);
  for (const auto& group : answer) {
    for (const auto& h : list_field(member(group, "holders"))) {
      auto w = wire::text_at(h, "proxyWallet");
      double a = wire::num_at(h, "amount");
      const Json& oi = member(h, "outcomeIndex");
      if (!w || !std::isfinite(a) || !oi.is_number()) continue;
      double o = oi.get<double>();
      if (!std::isfinite(o) || std::trunc(o) != o) continue;
      idx.push_int(static_cast<std::int64_t>(o));
      wallet.push_text(*w);
      amount.push(a);
    }
  }
  return Table({std::move(idx), std::move(wallet), std::move(amount)});
}

void bind_polymarket() {
  bind_impl(
      "polymarket.gamma_markets",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        if (params.is_object() && params.contains("market_id")) {
          return get_json("polymarket.gamma", "/markets",
                          {{"id", param_text(params, "market_id", "")}, {"include_tag", "true"}}, ctx);
        }
        return get_json("polymarket.gamma", "/markets",
                        {{"limit", param_text(params, "limit", "100")},
                         {"offset", param_text(params, "offset", "0")},
                         {"active", "true"},
                         {"closed", "false"},
                         {"order", "volume24hr"},
                         {"ascending", "false"},
                         {"include_tag", "true"}},
                        ctx);
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return markets_from_list(require_json(raw)); });
  bind_impl(
      "polymarket.gamma_events",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto id = wire::text_at(params, "event_id");
        if (!id || id->empty()) throw not_applicable_error("polymarket.gamma_events needs event_id");
        return get_json("polymarket.gamma", "/events/" + wire::path_segment(*id), {}, ctx);
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return markets_from_event(require_json(raw)); });
  bind_impl(
      "polymarket.prices_history",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto token = wire::text_at(params, "token_id");
        if (!token || token->empty()) throw not_applicable_error("polymarket.prices_history needs token_id");
        return get_json("polymarket.clob", "/prices-history",
                        {{"market", *token},
                         {"interval", param_text(params, "interval", "1m")},
                         {"fidelity", param_text(params, "fidelity", "240")}},
                        ctx);
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return history_from_answer(require_json(raw)); });
  bind_impl(
      "polymarket.data_holders",
      [](const Json& params, const FetchContext& ctx) -> RawAnswer {
        auto cond = wire::text_at(params, "condition_id");
        if (!cond || cond->empty()) throw not_applicable_error("polymarket.data_holders needs condition_id");
        return get_json("polymarket.data", "/holders", {{"market", *cond}, {"limit", param_text(params, "limit", "20")}},
                        ctx);
      },
      [](const RawAnswer& raw, const Json&) -> std::optional<Table> { return holders_from_answer(require_json(raw)); });
}

}  // namespace qx::predict
