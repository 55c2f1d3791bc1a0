// The end-of-day jobs of every market, on the sync-job conventions (common.h):
//  - mainland: cn_eod (today's bars and spot metrics of every traded A-share,
//    ex-dividend detection with factor refresh, the day's breadth),
//    cn_index_eod (the shipped mainland indices and the Shenwan level-1
//    series), cn_valuation (the valuation history, core stocks on trading
//    days, every stock on Sundays);
//  - overseas: us_eod (batch downloads of the US universe), hk_eod (Hong Kong
//    indices and stocks, the benchmark first, weekly caps), gl_eod (the five
//    international commodities), jpkr_eod (Japanese and Korean indices, whose
//    dates are also those markets' calendars).
// US and Hong Kong bars are stored as the source adjusts them; an increment
// that disagrees with the stored closes by more than 0.5 % reloads the whole
// history (apply_increment_us / _hk of the per-symbol loader).
//
// Every write is one transaction and a rerun writes the same keys, so a job
// killed half-way loses nothing committed and the next run completes the day.
//
// Callers: the task registry (run entries), the provider context and the
// status route (universes), the runtime build (register_commodities).
// Thread-safety: the entries run on job threads; the other functions are
// safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync {

namespace cn_eod {
inline constexpr std::string_view TASK = "cn_eod";
// Spot columns copied into daily_metrics.
inline constexpr std::array<std::string_view, 6> METRIC_FROM_SPOT = {"total_mv",     "float_mv",    "pe_dynamic",
                                                                     "pb",           "turnover_pct", "volume_ratio"};
// The symbols whose snapshot previous close (`prev_close` of the spot table)
// differs from their stored close (`close` of a closes_asof table) by the
// ex-dividend rule; a symbol without a stored close never counts. Spot order.
std::vector<std::string> detect_ex_dividend(const Table& spot, const Table& closes);
// {bars, ex_dividend, factors_refreshed, source}; skipped "非交易日" on a
// non-trading day and "未收盘" on a trading day before the mainland close.
// A spot snapshot that cannot be had fresh fails the job before any write.
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace cn_eod

namespace cn_index_eod {
inline constexpr std::string_view TASK = "cn_index_eod";
inline constexpr std::size_t KEEP_ROWS = 400;
// {indices, sw, failed}; skipped "非交易日" unless a trading day or `force`.
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace cn_index_eod

namespace cn_valuation {
inline constexpr std::string_view TASK = "cn_valuation";
inline constexpr int OVERLAP_DAYS = 10;
// {symbols, rows, failed, full}; full on Sundays or with `scope` "all",
// otherwise only on trading days (skipped "非交易日").
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace cn_valuation

namespace us_eod {
inline constexpr std::string_view TASK = "us_eod";
inline constexpr std::size_t BATCH = 100;
// Watchlisted US symbols, the gics group members, "US:" + each sector ETF;
// repeats removed keeping the first place; USI: symbols left out.
std::vector<std::string> universe(const Runtime& rt);
// The last US session date at t.
std::int32_t target_session(SysTime t);
// {"market": "us", "done", "total"} over the universe and its us_backfill rows.
Json progress(const Runtime& rt);
// {session, backfilled, updated, reloaded, failed, now_ny}.
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace us_eod

namespace hk_eod {
inline constexpr std::string_view TASK = "hk_eod";
inline constexpr std::string_view CAPS_TASK = "hk_caps";
inline constexpr int CAPS_EVERY = 7;  // days
// The hk entries of the index list, the watchlisted HK symbols, the universe
// file's symbols; repeats removed; HKI:HSI first.
std::vector<std::string> universe(const Runtime& rt);
// Whether CAPS_EVERY days have passed since the last hk_caps success (or none).
bool caps_due(const Runtime& rt);
// Fetches hk.caps for the symbols without caching and writes their total_mv
// rows dated the runtime clock's UTC date; returns the rows written (0: none
// came back, nothing marked). Raises the router's QxError.
std::int64_t update_caps(Runtime& rt, const std::vector<std::string>& symbols);
// {backfilled, updated, reloaded, failed, caps}.
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace hk_eod

namespace gl_eod {
inline constexpr std::string_view TASK = "gl_eod";
// The international commodities: code and Chinese name; symbol "GF:" + code.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> GL_CODES = {{
    {"GC", "COMEX黄金"}, {"SI", "COMEX白银"}, {"CL", "NYMEX原油"}, {"HG", "COMEX铜"}, {"NG", "NYMEX天然气"}}};
// Writes the five commodity security rows (only their own columns); returns 5.
std::int64_t register_commodities(Runtime& rt);
// {done, failed}.
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace gl_eod

namespace jpkr_eod {
inline constexpr std::string_view TASK = "jpkr_eod";
// Writes the security rows of the jp and kr entries of the index list; returns their count.
std::int64_t register_indices(Runtime& rt);
// {updated, failed}.
Json run(Runtime& rt, jobs::JobContext& ctx);
}  // namespace jpkr_eod

// Installs the bodies of the end-of-day jobs and of cleanup, the provider
// context's US and Hong Kong universes and the commodity registration at
// build. Called by the backend's entry before the runtime is created.
void install_eod();

}  // namespace qx::sync
