// Option chains: one row shape for the options of five Shanghai ETFs ("cn")
// and of US stocks and indices ("us"). Parses contract codes, adds mid,
// spread, days to expiry and moneyness, fills missing greeks with the model of
// greeks.h, derives the 30-day implied volatility, and reads chains live
// through the source router or from the daily snapshots in DuckDB
// (options_chain_snap, iv_daily), falling back to the stored snapshot, stale,
// when the live source fails.
//
// Callers: the option routes, the snapshot job, the sell-put screen, unusual
// activity and the stock views' look-ups.
// Thread-safety: plain functions over the runtime; safe from any thread.
// Errors: QxError UNSUPPORTED_MARKET for an underlying outside both
// families; the router's failure when neither a live chain nor a snapshot
// exists; NO_DATA / BAD_REQUEST from get_chain.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/options.h"

namespace qx {
struct Runtime;
}

namespace qx::options {

struct CnUnderlying {
  std::string_view symbol;
  std::string_view name;
};
inline constexpr std::array<CnUnderlying, 5> CN_UNDERLYINGS = {{{"SH:510050", "上证50ETF"},
                                                                 {"SH:510300", "沪深300ETF"},
                                                                 {"SH:510500", "中证500ETF"},
                                                                 {"SH:588000", "科创50ETF"},
                                                                 {"SH:588080", "科创板50ETF"}}};
// The snapshot job keeps rows with at most this many days to expiry.
inline constexpr std::int64_t MAX_DTE = 120;

using schemas::OptionRow;

// BAD_REQUEST bad_symbol_message (detail underlying) for a text that is no
// symbol; "us" for US: and USI: symbols, "cn" for CN_UNDERLYINGS; else
// UNSUPPORTED_MARKET.
std::string market_of(std::string_view underlying);
// The CN_UNDERLYINGS name, or null.
std::optional<std::string_view> cn_name(std::string_view symbol);
// Today in New York for "us", in China otherwise (the runtime's clock).
std::int32_t local_today(const Runtime& rt, std::string_view market);
// The setting options.risk_free_<market>, read at each call.
double risk_free(const Runtime& rt, std::string_view market);

struct ParsedCode {
  std::string cp;
  double strike = 0;
  std::int32_t expiry = 0;
};
std::optional<ParsedCode> parse_occ(std::string_view code, std::string_view underlying);
// The SSE expiry of the month: the fourth Wednesday, moved to the next
// mainland trading day while it is none.
std::int32_t fourth_wednesday(int year, int month);
std::optional<ParsedCode> parse_sse(std::string_view code, std::string_view underlying);

// One contract as a source or a snapshot gives it.
struct RawOption {
  std::string contract;
  std::string cp;
  double strike = 0;
  std::int32_t expiry = 0;
  std::optional<double> bid, ask, last, iv, delta, gamma, theta, vega, oi, volume;
  std::optional<std::string> greeks_source;
};

// Chain rows sorted by expiry, cp (C first), strike; see the module comment.
std::vector<OptionRow> build_rows(std::span<const RawOption> raw, std::string_view market, std::optional<double> s,
                                  std::int32_t today, double r);
// At-the-money IV of rows (normally one expiry): by the strike nearest S (the
// first in row order on a tie), else by the |delta| nearest 0.5.
std::optional<double> atm_iv(std::span<const OptionRow* const> rows, std::optional<double> s);
std::optional<double> atm_iv(std::span<const OptionRow> rows, std::optional<double> s);
// 30-day IV interpolated in total variance between the nearest expiries.
std::optional<double> iv30(std::span<const OptionRow> rows, std::optional<double> s);

struct Snapshot {
  std::vector<RawOption> rows;  // by contract
  std::optional<std::int32_t> date;
  std::optional<double> underlying_price;  // first non-null in contract order
  std::optional<SysTime> ts;               // latest non-null
  bool present() const { return date.has_value(); }
};
Snapshot latest_snapshot(Runtime& rt, std::string_view underlying);
PartMeta snapshot_meta(const Snapshot& snap, bool stale = false, std::optional<std::string> note = std::nullopt);

struct LiveChain {
  std::vector<RawOption> rows;
  std::optional<double> underlying_price;
  std::optional<double> iv30;
  PartMeta meta;
};
LiveChain live_chain(Runtime& rt, std::string_view underlying);

struct ChainRows {
  std::vector<OptionRow> rows;
  std::optional<double> underlying_price;
  std::optional<double> iv30;
  PartMeta meta;
  // The snapshot date the rows came from (null for a live chain).
  std::optional<std::int32_t> snap_date;
};
ChainRows chain_rows(Runtime& rt, std::string_view underlying, bool use_snapshot = true);

std::pair<std::vector<schemas::Expiry>, PartMeta> expiries(Runtime& rt, std::string_view underlying);
// The term structure of already built chain rows.
schemas::TermStructure term_of(std::string_view underlying, const ChainRows& chain);
std::pair<schemas::TermStructure, PartMeta> term_structure(Runtime& rt, std::string_view underlying);
std::optional<std::int32_t> default_expiry(std::span<const OptionRow> rows);
// cp "both", "call" or "put".
std::pair<schemas::OptionChain, PartMeta> get_chain(Runtime& rt, std::string_view underlying,
                                                     std::optional<std::int32_t> expiry, std::string_view cp,
                                                     bool use_snapshot = false);
std::vector<schemas::OptionUnderlying> underlyings(Runtime& rt, std::string_view market);
std::vector<std::string> us_scope(Runtime& rt, std::size_t limit = 60);
// The sell-put pool's symbols in added_at order (empty without the table).
std::vector<std::string> pool_symbols(Runtime& rt);

}  // namespace qx::options
