// Security lookup and registration: every view and tool that is given a
// symbol resolves it here to its stored securities row. A well-formed US or
// Hong Kong stock symbol that is not stored yet is registered on the spot
// when a fresh live quote (never a stale one) shows a price, so that a
// guessed search item can be opened; anything else not stored is refused.
// security_model turns a row into the record the interface shows.
//
// Callers: the securities route, the bar service, drawings, analyses, the
// assistant's tools, watchlist additions.
// Thread-safety: any thread. Two first requests for one unknown symbol may
// both register it; the second upsert of the same row is harmless.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "data/store/securities_repo.h"
#include "schemas/securities.h"

namespace qx {

struct Runtime;

// The note a futures chart carries when its price step is unknown.
inline constexpr std::string_view CF_PRECISION_UNKNOWN_NOTE = "期货最小变动价位未知，价格按 2 位小数显示";

// The stored row of the symbol; with `verify` an unknown well-formed `US:`
// or `HK:` symbol is first registered by verify_us / verify_hk (never the
// `USI:`, `USO:`, `HKI:` or other prefixes). Raises QxError bad_symbol (400)
// for a text that is no well-formed symbol (no fetch), SYMBOL_NOT_FOUND (404
// "证券代码不存在：<symbol>") for one neither stored nor registered;
// db::DuckError for a failing read.
SecurityRow get_security(Runtime& rt, std::string_view symbol, bool verify = true);

// A fresh `us.quote` / `hk.quote` for the one symbol (no stale answer);
// registers the symbol and reloads the search index when the quote holds a
// price above 0. Returns the stored row, or nullopt when the source fails or
// shows no price (nothing written). Never raises QxError.
std::optional<SecurityRow> verify_us(Runtime& rt, std::string_view symbol);
std::optional<SecurityRow> verify_hk(Runtime& rt, std::string_view symbol);

// Decimals of the security's prices: cn 3 for etf else 2; hk 3; us 4 when
// a last price below 1 is given else 2; gf 3 for GF:NG else 2; cf from
// cf_precision; any other 2.
int price_precision(const SecurityRow& row, std::optional<double> last_price = std::nullopt);

struct CfPrecision {
  int decimals = 2;
  std::optional<std::string> note;  // CF_PRECISION_UNKNOWN_NOTE when the step is unknown
};
// Decimals of a domestic futures symbol from its variety's minimum price
// step (the step written with 6 decimals, trailing zeros and point stripped).
CfPrecision cf_precision(std::string_view symbol);
// The minimum price step of the symbol's futures variety, or nullopt when the
// variety or its step is unknown (also while no step reader is installed).
std::optional<double> cf_price_step(std::string_view symbol);
// The futures services install the step reader at start (the data layer
// does not know the variety table).
using CfStepFn = std::function<std::optional<double>(std::string_view symbol)>;
void set_cf_price_step(CfStepFn fn);
// Decimals of a step written with 6 decimals, trailing zeros and then a
// trailing point stripped: 0.2 -> 1, 0.005 -> 3, 1 or 5 -> 0.
int step_decimals(double step);

// The daily price limit in percent of a mainland security (ETF 10; stock on
// gem or star 20, bse 30, main 5 when ST else 10; otherwise null).
std::optional<double> cn_limit_pct(const std::optional<std::string>& board, bool is_st, std::string_view type);

// The security record of a row (fields in record order; currency falls back
// to the market's, then "CNY").
schemas::Security security_model(const SecurityRow& row, std::optional<double> last_price = std::nullopt);

// The symbol's last stored daily close (last_bars with one bar), or nullopt.
std::optional<double> last_close(const Runtime& rt, std::string_view symbol);

}  // namespace qx
