#include "data/providers/yahoo_client.h"

#include <cmath>

#include "core/base/log.h"
#include "data/endpoints.h"
#include "data/normalize.h"
#include "data/providers/market_wire.h"
#include "data/text.h"

namespace qx::yahoo {
namespace {

const log::Logger lg("quibex.data.yahoo");

data::RequestOptions options(const FetchContext& ctx, bool limit) { return mwire::request_options(ctx, limit); }

constexpr int kMaxHops = 5;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an absolute URL in lower case, without user and port; "" for a
// relative one.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return lower(rest);
}

ProviderError consent_error(std::string_view where) {
  return ProviderError("ConsentRequired", "yahoo: the site answers with its cookie-consent page (" +
                                              std::string(where) +
                                              "); Yahoo data cannot be read from this network location");
}

// A Location value made absolute against the URL that answered with it.
std::string resolve(std::string_view base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  auto scheme = base.find("://");
  if (location.starts_with('/') && scheme != std::string_view::npos) {
    auto path = base.find('/', scheme + 3);
    return std::string(base.substr(0, path)) + std::string(location);
  }
  throw ProviderError("ParseError", "yahoo " + data::url_without_query(base) + ": redirect target unreadable: " +
                                        std::string(location));
}

// One request with Yahoo's redirects followed here (at most `hops`), so that
// a detour to the consent pages is seen and fails as ConsentRequired. A
// redirect beyond `hops` is returned as it is (the cookie request only wants
// the cookie its first answer sets).
data::Response send_checked(bool post, std::string url, data::RequestOptions o, int hops) {
  o.follow_redirects = false;
  for (int hop = 0;; ++hop) {
    auto resp = post ? data::post(GROUP, url, o) : data::get(GROUP, url, o);
    if (resp.status < 300 || resp.status >= 400) {
      if (is_consent_page(resp.body)) throw consent_error(data::url_without_query(url));
      return resp;
    }
    auto location = std::string(resp.header("location"));
    if (is_consent_url(location)) throw consent_error(host_of(location));
    if (hop >= hops) return resp;
    if (location.empty())
      throw ProviderError("ParseError", "yahoo " + data::url_without_query(url) + ": redirect without a target");
    url = resolve(url, location);
    o.params.clear();  // the target carries its own query
    o.limit = true;
    if (resp.status == 303 || (post && (resp.status == 301 || resp.status == 302))) {
      post = false;
      o.body.clear();
    }
  }
}


}  // namespace

Client& client() {
  static Client c;
  return c;
}

void Client::forget_crumb() {
  std::lock_guard lock(mu_);
  crumb_.clear();
}

std::string Client::crumb(const FetchContext& ctx, bool renew) {
  std::lock_guard lock(mu_);
  if (!crumb_.empty() && !renew) return crumb_;
  // The cookie comes with fc.yahoo.com's answer (its status does not matter:
  // the cookie is set on its error page too); the crumb belongs to it.
  try {
    send_checked(false, data::endpoint_url("yahoo.fc", "/"), options(ctx, true), 0);
  } catch (const data::HttpStatusError&) {
  }
  const auto url = data::endpoint_url("yahoo.query2", "/v1/test/getcrumb");
  auto resp = send_checked(false, url, options(ctx, true), kMaxHops);
  auto text = std::string(data::trim_text(resp.body));
  // A throttled session is sometimes answered with this text as a crumb
  // (status 200): it is the site's rate limit, not a crumb.
  if (text == "Too Many Requests") throw data::HttpStatusError(429, data::url_without_query(url), text);
  // A crumb is one short token; pages, JSON and sentences are not.
  if (text.empty() || text.size() > 64 || text.find_first_of("<{ \t\r\n") != std::string::npos)
    throw ProviderError("ParseError", "yahoo crumb: answer is no crumb: " + text.substr(0, 40));
  crumb_ = text;
  return crumb_;
}

std::string Client::send_text(bool post, std::string_view endpoint, std::string_view path, data::HeaderList query,
                              const Json* body, const FetchContext& ctx, bool limit, bool with_crumb) {
  for (int attempt = 0;; ++attempt) {
    auto o = options(ctx, attempt == 0 ? limit : true);
    o.params = query;
    if (with_crumb) o.params.emplace_back("crumb", crumb(ctx, attempt > 0));
    if (body) data::set_json_body(o, *body);
    try {
      auto resp = send_checked(post, data::endpoint_url(endpoint, path), std::move(o), kMaxHops);
      if (resp.status >= 300)
        throw ProviderError("ParseError", "yahoo " + std::string(path) + ": too many redirects");
      return std::move(resp.body);
    } catch (const data::HttpStatusError& e) {
      if (with_crumb && attempt == 0 && (e.status() == 401 || e.status() == 403)) {
        lg.debug("yahoo {} answered {}: renewing the crumb", path, e.status());
        continue;
      }
      throw;
    }
  }
}

Json Client::send_json(bool post, std::string_view endpoint, std::string_view path, data::HeaderList query,
                       const Json* body, const FetchContext& ctx, bool limit, bool with_crumb) {
  return mwire::parse_json_body("yahoo " + std::string(path),
                                send_text(post, endpoint, path, std::move(query), body, ctx, limit, with_crumb));
}

Json Client::get_json(std::string_view endpoint, std::string_view path, data::HeaderList query,
                      const FetchContext& ctx, bool limit, bool with_crumb) {
  return send_json(false, endpoint, path, std::move(query), nullptr, ctx, limit, with_crumb);
}

std::string Client::get_text(std::string_view endpoint, std::string_view path, data::HeaderList query,
                             const FetchContext& ctx, bool limit, bool with_crumb) {
  return send_text(false, endpoint, path, std::move(query), nullptr, ctx, limit, with_crumb);
}

Json Client::post_json(std::string_view endpoint, std::string_view path, data::HeaderList query, const Json& body,
                       const FetchContext& ctx, bool limit, bool with_crumb) {
  return send_json(true, endpoint, path, std::move(query), &body, ctx, limit, with_crumb);
}

bool is_consent_url(std::string_view url) {
  auto host = host_of(url);
  for (std::string_view h : {"consent.yahoo.com", "guce.yahoo.com"})
    if (host == h || host.ends_with("." + std::string(h))) return true;
  return false;
}

bool is_consent_page(std::string_view body) {
  auto text = data::trim_text(body);
  if (!text.starts_with('<')) return false;
  return lower(text.substr(0, 64 * 1024)).find("consent") != std::string::npos;
}

std::string path_ticker(std::string_view ticker) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : ticker) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ChartSeries Client::chart(std::string_view ticker, const ChartQuery& q, const FetchContext& ctx, bool limit) {
  data::HeaderList query = {{"interval", q.interval}, {"includePrePost", "false"}, {"events", "div,splits"}};
  if (q.period1_s) {
    query.emplace_back("period1", std::to_string(*q.period1_s));
    query.emplace_back("period2", std::to_string(q.period2_s.value_or(
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())));
  } else {
    query.emplace_back("range", q.range.value_or("max"));
  }
  if (q.adjusted) query.emplace_back("includeAdjustedClose", "true");
  auto text = send_text(false, "yahoo.query2", "/v8/finance/chart/" + path_ticker(ticker), std::move(query), nullptr,
                        ctx, limit, false);
  return parse_chart(text, ticker, q.adjusted);
}

Json Client::quote_summary(std::string_view ticker, std::string_view modules, const FetchContext& ctx, bool limit) {
  const std::string src = "yahoo quoteSummary";
  Json j = get_json("yahoo.query2", "/v10/finance/quoteSummary/" + path_ticker(ticker),
                    {{"modules", std::string(modules)}, {"formatted", "false"}}, ctx, limit, true);
  if (!j.is_object() || !j.contains("quoteSummary")) mwire::parse_fail(src, "quoteSummary", "missing");
  const Json& qs = j["quoteSummary"];
  if (qs.contains("error") && !qs["error"].is_null()) {
    auto desc = qs["error"].is_object() ? mwire::text_of(qs["error"].value("description", Json())) : std::nullopt;
    throw ProviderError("NoData", "yahoo quoteSummary " + std::string(ticker) + ": " + desc.value_or("error"));
  }
  if (!qs.contains("result") || !qs["result"].is_array() || qs["result"].empty())
    mwire::parse_fail(src, "result[0]", "missing");
  return qs["result"][0];
}

Json Client::quote(std::string_view ticker, const FetchContext& ctx, bool limit) {
  const std::string src = "yahoo quote";
  Json j = get_json("yahoo.query2", "/v7/finance/quote", {{"symbols", std::string(ticker)}, {"formatted", "false"}},
                    ctx, limit, true);
  if (!j.is_object() || !j.contains("quoteResponse")) mwire::parse_fail(src, "quoteResponse", "missing");
  const Json& qr = j["quoteResponse"];
  if (!qr.contains("result") || !qr["result"].is_array()) mwire::parse_fail(src, "quoteResponse.result", "missing");
  for (const auto& item : qr["result"])
    if (item.is_object()) return item;
  return Json();
}

Json Client::screener(const Json& query_body, const FetchContext& ctx, bool limit) {
  const std::string src = "yahoo screener";
  Json j = post_json("yahoo.query2", "/v1/finance/screener", {{"formatted", "false"}, {"lang", "en-US"}}, query_body,
                     ctx, limit, true);
  if (!j.is_object() || !j.contains("finance")) mwire::parse_fail(src, "finance", "missing");
  const Json& f = j["finance"];
  if (f.contains("error") && !f["error"].is_null()) {
    auto desc = f["error"].is_object() ? mwire::text_of(f["error"].value("description", Json())) : std::nullopt;
    throw ProviderError("NoData", "yahoo screener: " + desc.value_or("error"));
  }
  if (!f.contains("result") || !f["result"].is_array() || f["result"].empty())
    mwire::parse_fail(src, "finance.result[0]", "missing");
  const Json& r = f["result"][0];
  if (!r.contains("quotes")) mwire::parse_fail(src, "finance.result[0].quotes", "missing");
  return r["quotes"];
}

std::optional<double> number_of(const Json& v, std::string_view source, std::string_view field) {
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  if (v.is_number()) {
    double x = v.get<double>();
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
  }
  if (v.is_string()) {
    double x = data::to_num(v.get_ref<const std::string&>());
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
  }
  if (v.is_object()) {
    if (v.empty()) return std::nullopt;
    if (auto it = v.find("raw"); it != v.end()) return number_of(*it, source, field);
    mwire::parse_fail(source, field, "has an unknown wrapper");
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace qx::yahoo
