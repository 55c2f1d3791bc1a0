// Exchange rates (the CFETS spot quotes, then the Yahoo daily history) and
// the GitHub search of quantitative-trading projects; the family's binding.
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/flows_fx.h"
#include "data/providers/misc_support.h"
#include "data/router/registration.h"
#include "data/text.h"

namespace qx::flows {

namespace {

constexpr std::string_view kCfets = "misc_cn.fx_spot_quote";
constexpr std::string_view kYahoo = "yahoo.fx_history";
constexpr std::string_view kGithub = "github.search_repositories";

Table empty_rate() {
  return Table(std::vector<Column>{Column("pair", ColType::Text), Column("rate", ColType::F64),
                                   Column("ts", ColType::Instant)});
}

Table one_rate(std::string_view pair, double rate, std::int64_t ts_us) {
  Table t = empty_rate();
  t.columns()[0].push_text(std::string(pair));
  t.columns()[1].push(rate);
  t.columns()[2].push_int(ts_us);
  return t;
}

std::string pair_of(const Json& params, std::string_view source) {
  auto pair = misc::text_at(params, "pair");
  if (!pair) throw not_applicable_error(std::string(source) + " needs pair");
  for (const auto& [p, name] : CFETS_PAIR)
    if (p == *pair) return *pair;
  throw not_applicable_error(std::string(source) + ": no such pair: " + *pair);
}

std::int32_t local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

}  // namespace

// ---- CFETS ---------------------------------------------------------------------------

Table cfets_raw(std::string_view body) {
  Json answer = misc::parse_body(kCfets, body);
  const Json& records = misc::member(answer, "records");
  if (!records.is_array()) misc::parse_fail(kCfets, "records", "missing from the answer");
  Table t(std::vector<Column>{Column("货币对", ColType::Text), Column("买报价", ColType::Text),
                              Column("卖报价", ColType::Text)});
  auto& c = t.columns();
  for (const auto& r : records) {
    auto pair = misc::text_at(r, "ccyPair");
    if (!pair) misc::parse_fail(kCfets, "ccyPair", "missing in a quote record");
    c[0].push_text(*pair);
    auto bid = misc::text_at(r, "bidPrc");
    auto ask = misc::text_at(r, "askPrc");
    if (bid) c[1].push_text(*bid);
    else c[1].push_null();
    if (ask) c[2].push_text(*ask);
    else c[2].push_null();
  }
  return t;
}

Table cfets_rate(const Table& raw, std::string_view pair, std::int64_t now_us) {
  if (raw.empty() || !raw.has("货币对")) return empty_rate();
  std::string_view wanted;
  for (const auto& [p, name] : CFETS_PAIR)
    if (p == pair) wanted = name;
  const Column& names = raw.col("货币对");
  for (std::size_t i = 0; i < raw.rows(); ++i) {
    auto n = names.text(i);
    if (!n || data::trim_text(*n) != wanted) continue;
    auto read = [&](std::string_view col) {
      const Column* c = raw.find(col);
      if (!c) return nan_value();
      auto v = c->text(i);
      return v ? data::to_num(*v) : c->number(i);
    };
    double bid = read("买报价"), ask = read("卖报价");
    // Outside trading hours the quotes are empty: no rate, so the router asks Yahoo.
    if (!(bid > 0) || !(ask > 0)) return empty_rate();
    return one_rate(pair, (bid + ask) / 2, now_us);
  }
  return empty_rate();
}

RawAnswer fetch_cfets(const Json& params, const FetchContext& ctx) {
  pair_of(params, kCfets);
  auto options = misc::options_for(ctx, true);
  options.body = "t=" + std::to_string(to_micros(SysTime(std::chrono::system_clock::now())) / 1000);
  options.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto r = misc::fetch(kCfets, "misc_cn", "POST",
                       data::endpoint_url("cfets", "/r/cms/www/chinamoney/data/fx/rfx-sp-quot.json"), options);
  return cfets_raw(r.body);
}

std::optional<Table> normalize_cfets(const RawAnswer& raw, const Json& params) {
  const auto* t = std::get_if<Table>(&raw);
  auto pair = misc::text_at(params, "pair").value_or("");
  return cfets_rate(t ? *t : Table(), pair, to_micros(data::now_utc()));
}

// ---- Yahoo -----------------------------------------------------------------------------

Table yahoo_history_raw(std::string_view body) {
  Json answer = misc::parse_body(kYahoo, body);
  const Json& chart = misc::member(answer, "chart");
  if (!chart.is_object()) misc::parse_fail(kYahoo, "chart", "missing from the answer");
  if (const Json& err = misc::member(chart, "error"); !err.is_null())
    throw ProviderError("UpstreamError", std::string(kYahoo) + ": " +
                                             misc::text_at(err, "description").value_or(err.dump()));
  const Json& result = misc::member(chart, "result");
  Table t(std::vector<Column>{Column("Date", ColType::Instant), Column("Close", ColType::F64)});
  if (!result.is_array() || result.empty()) return t;
  const Json& r0 = result[0];
  const Json& stamps = misc::member(r0, "timestamp");
  const Json& quote = misc::member(misc::member(r0, "indicators"), "quote");
  if (!stamps.is_array()) return t;  // no bars in the range
  if (!quote.is_array() || quote.empty()) misc::parse_fail(kYahoo, "indicators.quote", "missing from the answer");
  const Json& close = misc::member(quote[0], "close");
  if (!close.is_array()) misc::parse_fail(kYahoo, "indicators.quote.close", "missing from the answer");
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    double s = misc::num(stamps[i]);
    if (std::isfinite(s)) t.columns()[0].push_int(static_cast<std::int64_t>(s) * 1'000'000);
    else t.columns()[0].push_null();
    t.columns()[1].push(i < close.size() ? misc::num(close[i]) : nan_value());
  }
  return t;
}

Table yahoo_rate(const Table& raw, std::string_view pair) {
  if (raw.empty() || !raw.has("Close")) return empty_rate();
  Column close = data::to_num(raw.col("Close"));
  const Column* when = raw.find("Date");
  for (std::size_t k = raw.rows(); k-- > 0;) {
    if (!(close.f64[k] > 0)) continue;  // missing and non-positive closes are dropped
    std::optional<std::int64_t> ts;
    if (when && when->type == ColType::Instant) ts = when->integer(k);
    else if (when && when->text(k)) {
      if (auto p = parse_iso_time(*when->text(k))) ts = to_micros(*p);  // a time without zone is UTC
    }
    if (!ts) continue;
    return one_rate(pair, close.f64[k], *ts);
  }
  return empty_rate();
}

RawAnswer fetch_yahoo_fx(const Json& params, const FetchContext& ctx) {
  auto pair = pair_of(params, kYahoo);
  std::string ticker;
  for (const auto& [p, t] : YAHOO_TICKER)
    if (p == pair) ticker = t;
  auto options = misc::options_for(ctx, true);
  options.params = {{"range", "5d"}, {"interval", "1d"}};
  auto r = misc::fetch(kYahoo, "yahoo", "GET", data::endpoint_url("yahoo.query1", "/v8/finance/chart/" + ticker),
                       options);
  return yahoo_history_raw(r.body);
}

std::optional<Table> normalize_yahoo_fx(const RawAnswer& raw, const Json& params) {
  const auto* t = std::get_if<Table>(&raw);
  return yahoo_rate(t ? *t : Table(), misc::text_at(params, "pair").value_or(""));
}

// ---- GitHub -----------------------------------------------------------------------------

std::string github_query(std::string_view topic, std::int32_t today) {
  return "topic:" + std::string(topic) + " pushed:>" + iso_date(today - ACTIVE_DAYS);
}

Table repos_from_groups(const Json& groups) {
  struct Row {
    std::string repo, url, description, topics, pushed, topic;
    double stars;
    std::optional<std::string> language;
  };
  std::vector<Row> rows;
  std::set<std::string> taken;
  for (const auto& g : groups) {
    auto topic = misc::text_at(g, "topic").value_or("");
    const Json& items = misc::member(g, "items");
    if (!items.is_array()) continue;
    for (const auto& item : items) {
      auto full = misc::text_at(item, "full_name");
      if (!full || !taken.insert(*full).second) continue;
      Row r;
      r.repo = *full;
      r.url = misc::text_at(item, "html_url").value_or("");
      r.description = std::string(data::trim_text(misc::text_at(item, "description").value_or("")));
      r.stars = misc::num_at(item, "stargazers_count");
      r.language = misc::text_at(item, "language");
      Json topics = Json::array();
      if (const Json& ts = misc::member(item, "topics"); ts.is_array())
        for (const auto& t : ts)
          if (topics.size() < 8 && t.is_string()) topics.push_back(t);
      r.topics = dump_json(topics);
      r.pushed = misc::text_at(item, "pushed_at").value_or("").substr(0, 10);
      r.topic = topic;
      rows.push_back(std::move(r));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    double x = std::isnan(a.stars) ? -1 : a.stars, y = std::isnan(b.stars) ? -1 : b.stars;
    return x > y;
  });
  Table t(std::vector<Column>{Column("repo", ColType::Text), Column("url", ColType::Text),
                              Column("description", ColType::Text), Column("stars", ColType::F64),
                              Column("language", ColType::Text), Column("topics", ColType::Json),
                              Column("pushed_at", ColType::Text), Column("topic", ColType::Text)});
  auto& c = t.columns();
  for (auto& r : rows) {
    c[0].push_text(std::move(r.repo));
    c[1].push_text(std::move(r.url));
    c[2].push_text(std::move(r.description));
    c[3].push(r.stars);
    if (r.language) c[4].push_text(std::move(*r.language));
    else c[4].push_null();
    c[5].push_text(std::move(r.topics));
    c[6].push_text(std::move(r.pushed));
    c[7].push_text(std::move(r.topic));
  }
  return t;
}

RawAnswer fetch_github(const Json& params, const FetchContext& ctx) {
  double per_topic = misc::num_at(params, "per_topic");
  if (!std::isfinite(per_topic)) per_topic = DEFAULT_PER_TOPIC;
  if (per_topic < 1 || per_topic > 100) throw not_applicable_error(std::string(kGithub) + ": per_topic is 1 to 100");
  std::int32_t today = local_today();
  if (auto t = misc::text_at(params, "today")) {
    auto d = parse_iso_date(*t);
    if (!d) throw not_applicable_error(std::string(kGithub) + ": today is no ISO date: " + *t);
    today = *d;
  }
  auto groups = std::make_shared<Json>(Json::array());
  bool first = true;
  for (auto topic : TOPICS) {
    auto options = misc::options_for(ctx, first);
    first = false;
    options.headers = {{"Accept", "application/vnd.github+json"}};
    options.params = {{"q", github_query(topic, today)},
                      {"sort", "stars"},
                      {"order", "desc"},
                      {"per_page", std::to_string(static_cast<int>(per_topic))}};
    auto r = misc::fetch(kGithub, "github", "GET", data::endpoint_url("github.api", "/search/repositories"), options);
    Json answer = misc::parse_body(kGithub, r.body);
    if (!answer.is_object()) misc::parse_fail(kGithub, "body", "the answer is not an object");
    Json items = misc::member(answer, "items");
    groups->push_back(Json{{"topic", topic}, {"items", items.is_array() ? items : Json::array()}});
  }
  return std::shared_ptr<const Json>(std::move(groups));
}

std::optional<Table> normalize_github(const RawAnswer& raw, const Json&) {
  const auto* p = std::get_if<std::shared_ptr<const Json>>(&raw);
  return repos_from_groups(p && *p ? **p : Json::array());
}

}  // namespace qx::flows

namespace qx {

void bind_flows_fx_providers() {
  bind_impl("ths.stock_fund_flow_industry", flows::fetch_industry_flow, flows::normalize_flow);
  bind_impl("ths.stock_fund_flow_concept", flows::fetch_concept_flow, flows::normalize_flow);
  bind_impl("sina.stock_sector_spot", flows::fetch_sina_sectors, flows::normalize_sina_sectors);
  bind_impl("misc_cn.fx_spot_quote", flows::fetch_cfets, flows::normalize_cfets);
  bind_impl("yahoo.fx_history", flows::fetch_yahoo_fx, flows::normalize_yahoo_fx);
  bind_impl("github.search_repositories", flows::fetch_github, flows::normalize_github);
}

}  // namespace qx
