// Option chains and quotes: a US stock's or index's chain from Cboe's delayed
// quote files (first) or Yahoo (second), the Shanghai exchange's daily risk
// indicators of its ETF options, and live quotes of Shanghai ETF options in
// the Sina option line layout.
//
// Callers: bind_options_providers (the registry at start); tests and the
// benchmark call the readers directly.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx::options {

inline constexpr std::array<std::string_view, 17> CHAIN_COLUMNS = {
    "contract", "cp",    "strike", "expiry", "bid",    "ask",              "last", "iv", "delta",
    "gamma",    "theta", "vega",   "oi",     "volume", "underlying_price", "iv30", "ts"};
inline constexpr std::array<std::string_view, 9> SSE_GREEKS_COLUMNS = {
    "trade_date", "security_id", "contract", "name", "delta", "theta", "gamma", "vega", "iv"};
inline constexpr std::array<std::string_view, 9> SSE_QUOTE_COLUMNS = {
    "security_id", "bid", "last", "ask", "oi", "strike", "volume", "expiry", "ts"};

// Days after `today` an expiry may lie for the Yahoo chain.
inline constexpr int YF_MAX_DTE = 120;
// Option ids per Sina request (through the shared quote-line transport).
inline constexpr std::size_t SINA_OPTION_BATCH = 200;
// The Sina Finance home page, sent as Referer with option line requests.
inline constexpr std::string_view SINA_REFERER = "https://finance.sina.com.cn/";

// An empty table with CHAIN_COLUMNS.
Table empty_chain();

// A Cboe delayed-quote answer (JSON text) as a chain table, read in one pass
// without building the whole document. An answer without `data` or without
// options gives an empty chain. Throws ProviderError "ParseError" when the text
// is not JSON.
Table cboe_chain(std::string_view body);

// The Yahoo expiries (ISO dates, listed order) that lie from `today` to
// today + YF_MAX_DTE days inclusive; unreadable dates are skipped.
std::vector<std::string> yahoo_expiries_in_window(const std::vector<std::string>& expiries, std::int32_t today);
// A raw Yahoo chain (columns contractSymbol, strike, bid, ask, lastPrice,
// impliedVolatility, openInterest, volume, lastTradeDate (instant),
// contractSize, cp, expiry (date); attribute "underlying_price") as a chain
// table: REGULAR contracts only, `ts` the latest trade time.
Table yahoo_chain(const Table& raw);
// The raw Yahoo chain's empty table, and one expiry's calls or puts (the
// answer's list) appended to it. ParseError for a contract without its symbol.
Table empty_yahoo_raw();
void append_yahoo_side(Table& raw, const Json& list, std::string_view cp, std::int32_t expiry);

// The risk-indicator site table (columns TRADE_DATE ... IMPLC_VOLATLTY) as a
// greeks table.
Table sse_greeks(const Table& raw);
// The site's JSON answer as the raw table: the objects of `result` with the
// indicator fields; empty when the list is empty or lacks the fields.
Table sse_greeks_raw(const Json& answer);

// Option lines (GBK-decoded, joined) as a quote table. Throws ProviderError
// "ParseError" naming field 32 when a quote time is neither empty nor a time.
Table sina_option_quotes(std::string_view text);

}  // namespace qx::options
