// The Yahoo Finance client: the one way the backend reaches Yahoo's JSON
// services (chart, quote, quote summary, screener, and later option chains).
// Cookies live in the HTTP layer's `yahoo` group client; the crumb that the
// cookie-guarded calls need lives here, fetched on first need and renewed once
// when an answer says 401 or 403. Every request carries the caller's deadline
// and cancel flag and waits on the `yahoo` rate limiter unless told not to
// (the router has just waited for the first request of a call).
//
// Answers are checked loudly: a missing member the caller relies on fails
// with ProviderError "ParseError" naming the call and the member
// ("yahoo chart: result[0].timestamp missing"); a 429 is an HttpStatusError
// like any other status (the router decides, no cooldown of our own).
//
// In some regions Yahoo sends every request to its cookie-consent pages
// (a redirect to consent.yahoo.com or guce.yahoo.com, or the consent form
// itself in place of the answer). That is a failure of the whole source:
// ProviderError "ConsentRequired", so the router moves on to the next source
// instead of reading a form as data. Redirects are therefore followed here,
// hop by hop, never by the HTTP layer.
//
// Callers: the yahoo provider family (yahoo.cpp), the statement and calendar
// calls (fin_yahoo_client.cpp) and the option providers.
// Thread-safety: every member may be called from any thread; the crumb is
// guarded by a mutex and renewed by one thread at a time.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/http.h"
#include "data/router/capability.h"

namespace qx::yahoo {

inline constexpr std::string_view GROUP = "yahoo";

// One chart answer: bar start times (UTC micros) and the price arrays, nulls
// as NaN, prices adjusted when `adjusted` was asked (open, high, low and
// close scaled by adjclose / close of each bar).
struct ChartSeries {
  std::string ticker;
  std::string zone;  // exchangeTimezoneName, "" when absent
  std::int64_t gmtoffset_s = 0;
  std::vector<std::int64_t> ts_us;
  std::vector<double> open, high, low, close, volume;
};

struct ChartQuery {
  std::string interval = "1d";      // "1d", "5m", ...
  std::optional<std::string> range;  // "1mo", "max", "60d"
  std::optional<std::int64_t> period1_s, period2_s;  // epoch seconds (used when set)
  bool adjusted = true;
};

class Client {
 public:
  // GET of a JSON answer at the endpoint's path (yahoo.query1 / yahoo.query2).
  // With `crumb`, the crumb is added to the query and a 401 or 403 answer
  // renews it and asks once more. Throws data::FetchError kinds for transport
  // and status failures, ProviderError "ParseError" for a body that is no JSON.
  Json get_json(std::string_view endpoint, std::string_view path, data::HeaderList query,
                const FetchContext& ctx, bool limit, bool crumb);
  // The answer's text, as get_json without the JSON reading.
  std::string get_text(std::string_view endpoint, std::string_view path, data::HeaderList query,
                       const FetchContext& ctx, bool limit, bool crumb);
  // POST of a JSON body, otherwise as get_json.
  Json post_json(std::string_view endpoint, std::string_view path, data::HeaderList query, const Json& body,
                 const FetchContext& ctx, bool limit, bool crumb);

  // The chart of one ticker. ParseError when result[0], its timestamp or its
  // quote arrays are missing; an answer with a chart error is an
  // HttpStatusError-like ProviderError "NoData" naming the ticker.
  ChartSeries chart(std::string_view ticker, const ChartQuery& query, const FetchContext& ctx, bool limit);
  // quoteSummary result[0] with the given modules (comma-joined).
  Json quote_summary(std::string_view ticker, std::string_view modules, const FetchContext& ctx, bool limit);
  // The first entry of quoteResponse.result for one ticker, or null when the
  // service knows none.
  Json quote(std::string_view ticker, const FetchContext& ctx, bool limit);
  // The quotes of one screener query (finance.result[0].quotes).
  Json screener(const Json& query_body, const FetchContext& ctx, bool limit);

  // Drops the crumb (tests; a changed network route).
  void forget_crumb();

 private:
  std::string crumb(const FetchContext& ctx, bool renew);
  std::string send_text(bool post, std::string_view endpoint, std::string_view path, data::HeaderList query,
                        const Json* body, const FetchContext& ctx, bool limit, bool crumb);
  Json send_json(bool post, std::string_view endpoint, std::string_view path, data::HeaderList query,
                 const Json* body, const FetchContext& ctx, bool limit, bool crumb);

  std::mutex mu_;
  std::string crumb_;
};

// The process client.
Client& client();

// A chart answer's text read into its series (what Client::chart does after
// the request), streamed without building the whole JSON document: charts of
// decades of daily bars are large. Throws as Client::chart.
ChartSeries parse_chart(std::string_view answer, std::string_view ticker, bool adjusted);

// A quote-summary or quote value: a number, a {raw: n} wrapper, or a text that
// reads as a number; nullopt for null, {}, flags and other texts. ParseError
// naming `source` and `field` for an object wrapper without `raw`.
std::optional<double> number_of(const Json& v, std::string_view source, std::string_view field);
// A text value ({fmt} wrappers are not texts): nullopt otherwise.
std::optional<std::string> text_of(const Json& v);

// Whether a redirect target is one of Yahoo's consent pages (the hosts
// consent.yahoo.com and guce.yahoo.com, and their subdomains).
bool is_consent_url(std::string_view url);
// Whether an answer's body is a consent page in place of the data asked for
// (an HTML document that mentions consent).
bool is_consent_page(std::string_view body);

// The ticker in a URL path segment (percent-encoded: ^N225 -> %5EN225).
std::string path_ticker(std::string_view ticker);

}  // namespace qx::yahoo
