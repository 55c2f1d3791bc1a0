// Per-symbol history load: loads or refreshes the stored daily history of one
// symbol of any supported market. Shared by the A-share backfill job, the
// end-of-day jobs, the bar service's on-demand backfill and increments and
// the per-symbol jobs of watchlist additions.
//
// Every fetch goes through the source router without caching (time to live
// 0). A failing fetch raises the router's QxError before anything is written;
// each write (bars, factors, shares, metrics) is one transaction. A symbol's
// success row (task by market, scope = symbol) is written last, so it means
// "the full history is stored".
//
// Storage: US and Hong Kong bars as the source adjusts them (forward), global
// commodities raw, mainland stocks raw with their back-adjustment factors
// (adj_version raised on every load).
//
// Thread-safety: any thread; two loads of one symbol write the same fetched
// history, so the stored result is one complete history either way.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx {

struct Runtime;
struct FetchResult;

// The valuation columns copied into daily_metrics.
inline constexpr std::array<std::string_view, 8> VALUATION_COLS = {"total_mv", "float_mv", "pe_ttm", "pe_static",
                                                                   "pb",       "ps_ttm",   "pcf",    "peg"};

// Success-row tasks of the per-symbol loads (scope = symbol).
inline constexpr std::string_view TASK_CN_BACKFILL = "cn_backfill";
inline constexpr std::string_view TASK_US_BACKFILL = "us_backfill";
inline constexpr std::string_view TASK_HK_BACKFILL = "hk_backfill";
inline constexpr std::string_view TASK_GL_BACKFILL = "gl_backfill";
inline constexpr std::string_view TASK_CF_BACKFILL = "cf_backfill";

// The result record: symbol and bars always; factors for mainland stocks and
// indices (0), metrics for mainland stocks.
struct BackfillResult {
  std::string symbol;
  std::int64_t bars = 0;
  std::optional<std::int64_t> factors;
  std::optional<std::int64_t> metrics;
  Json to_json() const;
};

// The success-row task of a symbol's market (cn_backfill for cn and any
// market without one of its own). Raises QxError bad_symbol for a
// malformed symbol.
std::string_view backfill_task(std::string_view symbol);

// Dispatch by market: us -> backfill_one_us("max"), hk -> backfill_one_hk,
// gf -> backfill_one_gl, cn index -> cn.index_daily (factors 0), any other cn
// (also one not stored) -> the stock load (cn.daily + cn.adj_factor, shares,
// valuation when with_valuation), cf -> the futures loader when installed.
// Raises QxError UNSUPPORTED_MARKET (400 "该市场暂不支持", detail market,
// feature "bars") for any other market (and cf while no futures loader is
// installed); the router's QxError when a fetch fails (nothing written);
// bad_symbol for a malformed symbol.
BackfillResult backfill_one(Runtime& rt, std::string_view symbol, bool with_valuation = true);

// us.index for USI: symbols, us.daily otherwise, with `period`; replaces the
// symbol's bars and marks us_backfill.
BackfillResult backfill_one_us(Runtime& rt, std::string_view symbol, std::string_view period = "max");
// hk.index_daily for HKI: symbols, hk.daily otherwise; replaces the bars,
// reloads the trading calendar after HKI:HSI, marks hk_backfill.
BackfillResult backfill_one_hk(Runtime& rt, std::string_view symbol);
// gl.commodity_daily; replaces the bars, marks gl_backfill.
BackfillResult backfill_one_gl(Runtime& rt, std::string_view symbol);

// The futures service installs its CF: loader here (it must store the full
// history, mark cf_backfill and raise QxError when the source fails).
using CfBackfillFn = std::function<BackfillResult(Runtime& rt, std::string_view symbol)>;
void set_backfill_one_cf(CfBackfillFn fn);

// The valuation step of a mainland stock: cn.valuation_hist; the last row's
// share counts through update_shares; the date and VALUATION_COLS present
// (from `start` on when given) merged into daily_metrics. Returns the rows
// written; a failing or empty fetch gives 0 (never raises QxError).
std::int64_t backfill_valuation(Runtime& rt, std::string_view symbol, std::optional<std::int32_t> start = std::nullopt);

// A fetch for a history load: nothing stored in the cache, never a stale
// copy, so a failure raises the router's QxError before the caller writes
// anything. std::logic_error without a router or for an answer without a table.
FetchResult fetch_fresh(Runtime& rt, std::string_view cap, const Json& params);

// The Hong Kong capability of a symbol: "hk.index_daily" for HKI:, else "hk.daily".
std::string_view hk_daily_cap(std::string_view symbol);

// The increment rule: no bars -> "empty"; a date present in both whose close
// differs by more than 0.5 % of the stored one -> the full backfill, "reloaded";
// otherwise the bars are upserted with `source`, "updated". The Hong Kong one
// first keeps the last 10 fetched bars by date. Raises like a backfill when it
// reloads.
std::string apply_increment_us(Runtime& rt, std::string_view symbol, const Table& recent, std::string_view source);
std::string apply_increment_hk(Runtime& rt, std::string_view symbol, const Table& fetched, std::string_view source);

}  // namespace qx
