// The small views at the top of the market overview: the strip of major
// index cards (price, change, a 20-day sparkline, the market's phase), the
// eight index-futures cards of the financial futures exchange (change against
// the previous settlement, basis against the underlying index), and the mini
// K-line of one symbol (its last closes, forward-adjusted for A-shares).
// Quotes come through the source router; when a source fails these views fall
// back to stored bars or blanks instead of failing.
//
// Callers: GET /market/indices, /market/index-futures, /market/mini-kline/{symbol}.
// Thread-safety: stateless; any request thread (the router caches repeats).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/market.h"

namespace qx {
struct Runtime;
}

namespace qx::market {

// The cards of market "all", in this order; each is in the shipped index list.
inline constexpr std::array<std::string_view, 9> ALL_CARDS = {
    "SH:000001", "SZ:399001", "SZ:399006", "HKI:HSI", "USI:SPX", "USI:IXIC", "USI:DJI", "JPI:N225", "KRI:KS11"};
inline constexpr std::size_t SPARK_DAYS = 20;

// One index-futures card: the continuous main contract's code, its name and
// the underlying index (none for treasury futures).
struct FutureSpec {
  std::string_view code, name;
  std::optional<std::string_view> underlying;
};
inline constexpr std::array<FutureSpec, 8> CARDS = {{
    {"IF0", "沪深300股指主连", "SH:000300"},
    {"IH0", "上证50股指主连", "SH:000016"},
    {"IC0", "中证500股指主连", "SH:000905"},
    {"IM0", "中证1000股指主连", "SH:000852"},
    {"TS0", "2年期国债主连", std::nullopt},
    {"TF0", "5年期国债主连", std::nullopt},
    {"T0", "10年期国债主连", std::nullopt},
    {"TL0", "30年期国债主连", std::nullopt},
}};
// Cache time in seconds of each contract's snapshot request.
inline constexpr double SPOT_TTL = 30;

struct CardsAnswer {
  std::vector<schemas::IndexCard> data;
  Meta meta;  // merge of one part per quote group ("cn", "hk", "us", "jp", "kr")
};
// The index cards of `market` ("all", "cn", "hk", "us", "jp", "kr") at `now`
// (the runtime's clock when nullopt). A failing quote group falls back to
// stored closes with a stale part noting the error. Raises QxError 400 "market
// 取值应为 all、cn、hk、us、jp、kr" for any other market; db errors propagate.
CardsAnswer build_cards(Runtime& rt, std::string_view market = "all", std::optional<SysTime> now = std::nullopt);

struct FuturesAnswer {
  std::vector<schemas::FutureCard> data;  // always the eight CARDS in order
  Meta meta;                              // parts "futures" and "index"
};
// The eight index-futures cards at `now` (the runtime's clock when nullopt).
// Each contract fails alone (the meta's note counts the failures); never
// raises for a source failure.
FuturesAnswer build_index_futures(Runtime& rt, std::optional<SysTime> now = std::nullopt);

struct MiniAnswer {
  schemas::MiniKline data;
  PartMeta meta;  // db_meta of the last date in the security's market
};
// The last `days` stored closes of a stored security, oldest first
// (forward-adjusted at today's UTC date for A-shares). Raises bad_symbol for
// a malformed symbol and QxError 404 SYMBOL_NOT_FOUND for a symbol the
// securities table does not hold.
MiniAnswer build_mini(Runtime& rt, std::string_view symbol, std::int64_t days = 30);

}  // namespace qx::market
