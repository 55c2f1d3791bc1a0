// Live quotes: the one way the backend turns a list of symbols into current
// quotes. Symbols are grouped by the outside source that serves them (the
// quote group of their exchange prefix) and each group is asked once through
// the source router. Every view that shows prices for a list of symbols, the
// quote poller and GET /quotes call get_quotes.
//
// Thread-safety: every function here holds no lock of its own and may be
// called from any thread at once (the router and the repositories guard
// themselves).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"

namespace qx {

struct Runtime;

// The one live-quote record, sent to clients as it is.
struct Quote {
  std::string symbol;
  std::string name;
  std::optional<double> price;
  std::optional<double> change;
  std::optional<double> change_pct;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> prev_close;
  std::optional<double> volume;
  std::optional<double> amount;
  std::optional<double> turnover_pct;
  std::optional<double> total_mv;
  bool suspended = false;
  std::optional<ZonedTime> ts;
  Phase phase = Phase::closed;
  bool operator==(const Quote&) const = default;
};
QX_RECORD(Quote, symbol, name, price, change, change_pct, open, high, low, prev_close, volume, amount, turnover_pct,
          total_mv, suspended, ts, phase)

// The quote fields taken by name from a source's spot row (all but phase).
inline constexpr std::array<std::string_view, 15> QUOTE_FIELDS = {
    "symbol", "name",   "price",  "change", "change_pct",   "open",     "high",     "low",
    "prev_close", "volume", "amount", "turnover_pct", "total_mv", "suspended", "ts"};

// Quote group -> market whose phase applies (groups and markets share names).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> PHASE_MARKET = {{
    {"cn", "cn"}, {"us", "us"}, {"hk", "hk"}, {"jp", "jp"}, {"kr", "kr"}, {"gf", "gf"}, {"cf", "cf"}}};

// US symbols asked per us.quote / us.index_quote request.
inline constexpr std::size_t US_QUOTE_BATCH = 20;

// The quote group of a symbol ("cn", "us", "hk", "jp", "kr", "gf", "cf"), or
// nullopt for a malformed text and for prefixes without live quotes (USO, PM,
// CC, JP, KR).
std::optional<std::string> quote_market(std::string_view symbol);

// Whether the symbol's market trades at `now` (the current time when nullopt):
// for cf the variety's day and night hours (derivatives::is_open), for every
// other market its phase is "open" (not pre, lunch or post).
bool symbol_open(std::string_view symbol, std::string_view market, std::optional<SysTime> now = std::nullopt);

// The rows and meta of one group's answer. Raises the router's QxError
// (SOURCE_UNAVAILABLE) when the group's source fails; any failing us batch
// fails the whole group.
std::pair<Table, PartMeta> fetch_group(Runtime& rt, std::string_view group, const std::vector<std::string>& symbols);

// The previous settlement stored for a futures symbol: settle, else close, of
// its latest futures_daily row before the date; null without one.
std::optional<double> prev_settle(Runtime& rt, std::string_view symbol, std::int32_t date);

struct QuotesResult {
  std::vector<Quote> quotes;        // request order, first occurrences, only symbols a source answered
  NamedMap<PartMeta> parts;         // one per market asked
  std::vector<std::string> unknown;  // symbols without a quote group, request order, no repeats
};

// Quotes of the symbols at `now` (the runtime's now when nullopt). A failing group never raises: its market part is
// stale with the error's message as note and it yields no quotes. Other
// failures (programming errors) propagate.
QuotesResult get_quotes(Runtime& rt, const std::vector<std::string>& symbols, std::optional<SysTime> now = std::nullopt);

}  // namespace qx
