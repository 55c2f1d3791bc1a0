/*
 * Loads the full daily history of one symbol into the market store, and merges short runs of
 * recent bars into history already stored. backfill_one picks a path by the symbol's market; each
 * path defined here fetches through fetch_fresh, writes through the bars repository and marks the
 * market's task as done last, so a failed fetch or write leaves no new success mark. The increment
 * functions compare recent bars with the stored ones and fall back to the full load when the two
 * no longer fit. The cf market is served by a function registered at run time, the only state held
 * here, behind a mutex.
 */
#include "data/securities/backfill.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "data/normalize.h"
#include "data/router/source_router.h"
#include "data/store/adjust.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/symbol_input.h"
#include "data/symbols.h"

namespace qx {
namespace {

const log::Logger backfill_log("quibex.backfill");

// A function-local static is built on first use, so registration works even from another file's
// static initialiser. Hold this lock around each use of cf_fn().
std::mutex& cf_mu() {
  static std::mutex m;
  return m;
}
CfBackfillFn& cf_fn() {
  static CfBackfillFn f;
  return f;
}

// Throws logic_error and not QxError: a runtime without these parts is a set-up mistake, and the
// QxError handler in backfill_valuation must not take it for missing data. The calendar is not
// required here and is tested where it is used.
void need_store(const Runtime& rt) {
  if (!rt.bars_repo || !rt.sync_state || !rt.securities) throw std::logic_error("the runtime has no market store");
}

std::string market_checked(std::string_view symbol) {
  data::require_symbol(symbol);
  return data::market_of(symbol);
}

QxError no_bars_market(std::string_view market) {
  return QxError("UNSUPPORTED_MARKET", 400, "该市场暂不支持", Json{{"market", market}, {"feature", "bars"}});
}

// Replaces the symbol's bars with the fetched ones and marks the task's
// success row for the symbol.
BackfillResult replace_and_mark(Runtime& rt, std::string_view symbol, const FetchResult& r, std::string_view task) {
  // The braces run the write before the success mark, so a write that throws leaves the symbol
  // unmarked. Factors and metrics stay unset and are then left out of the JSON.
  BackfillResult out{std::string(symbol), rt.bars_repo->upsert_daily(symbol, *r.df, r.source, true), {}, {}};
  rt.sync_state->mark_success(task, symbol);
  return out;
}

// Null dates are skipped: 20003, null, 20001 gives 20001. Without a date column, or with only null
// dates, there is no result.
std::optional<std::int32_t> earliest_date(const Table& t) {
  if (!t.has("date")) return std::nullopt;
  std::optional<std::int64_t> lo;
  const Column& d = t.col("date");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    if (auto v = d.integer(i); v && (!lo || *v < *lo)) lo = v;
  }
  if (!lo) return std::nullopt;
  return static_cast<std::int32_t>(*lo);
}

// Returns "empty" when there is nothing to merge, "reloaded" when the stored history had to be
// fetched again in full, and "updated" when the bars were merged. On a reload the given bars are
// dropped, since the full fetch replaces them.
std::string increment(Runtime& rt, std::string_view symbol, const Table& bars, std::string_view source,
                      const std::function<void()>& reload) {
  need_store(rt);
  if (bars.empty()) return "empty";
  // Reads stored bars only from the first new date on, which keeps the comparison to the stretch
  // both can cover.
  Table stored = rt.bars_repo->daily(symbol, earliest_date(bars));
  if (needs_full_reload(stored, bars)) {
    reload();
    return "reloaded";
  }
  rt.bars_repo->upsert_daily(symbol, bars, source);
  return "updated";
}

BackfillResult cn_index(Runtime& rt, std::string_view symbol) {
  FetchResult r = fetch_fresh(rt, "cn.index_daily", Json{{"symbol", std::string(symbol)}});
  BackfillResult out = replace_and_mark(rt, symbol, r, TASK_CN_BACKFILL);
  // An index has no adjustment factors, so the result reports 0 rather than leaving the field out;
  // metrics stays unset.
  out.factors = 0;
  return out;
}

BackfillResult cn_stock(Runtime& rt, std::string_view symbol, bool with_valuation) {
  const Json params{{"symbol", std::string(symbol)}};
  FetchResult daily = fetch_fresh(rt, "cn.daily", params);
  // Both fetches finish before the first write, so a failure of either leaves the stored bars and
  // factors as they were.
  FetchResult factors = fetch_fresh(rt, "cn.adj_factor", params);
  BackfillResult out{std::string(symbol), rt.bars_repo->upsert_daily(symbol, *daily.df, daily.source, true), {}, {}};
  out.factors = rt.bars_repo->replace_factors(symbol, *factors.df);
  // Raised only after the bars and factors are written, so a failed write does not announce a new
  // version.
  rt.securities->bump_adj_version(symbol);
  const Table& d = *daily.df;
  if (!d.empty() && d.has("outstanding_share") && d.has("date")) {
    // Takes the share count from the latest dated row. It only fills a gap, and a value that is
    // not finite is ignored.
    Table last = data::last_by_date(d, 1);
    double v = last.col("outstanding_share").number(0);
    auto date = last.col("date").integer(0);
    if (std::isfinite(v)) {
      rt.securities->update_float_shares_if_missing(
          symbol, v, date ? std::optional<std::int32_t>(static_cast<std::int32_t>(*date)) : std::nullopt);
    }
  }
  // Skipping the valuation reports 0, not an absent field. A valuation fetch that fails with
  // QxError also gives 0, so it does not keep the symbol from being marked as done.
  out.metrics = with_valuation ? backfill_valuation(rt, symbol) : 0;
  rt.sync_state->mark_success(TASK_CN_BACKFILL, symbol);
  return out;
}

}  // namespace

FetchResult fetch_fresh(Runtime& rt, std::string_view cap, const Json& params) {
  if (!rt.router) throw std::logic_error("the runtime has no source router");
  FetchOptions opt;
  // A zero lifetime and no stale answers make the router ask a source again, because a backfill
  // overwrites stored history and must not do so from an old answer. Callers may dereference df
  // without a check, as an answer without a table throws.
  opt.ttl_s = 0;
  opt.allow_stale = false;
  FetchResult r = rt.router->fetch(cap, params, opt);
  if (!r.df) throw std::logic_error(std::string(cap) + ": answer without a table");
  return r;
}

Json BackfillResult::to_json() const {
  Json j{{"symbol", symbol}, {"bars", bars}};
  if (factors) j["factors"] = *factors;
  if (metrics) j["metrics"] = *metrics;
  return j;
}

// The cn task is the fallback for any market not named above it, so this function does not reject
// a market; backfill_one does.
std::string_view backfill_task(std::string_view symbol) {
  const std::string m = market_checked(symbol);
  if (m == "us") return TASK_US_BACKFILL;
  if (m == "hk") return TASK_HK_BACKFILL;
  if (m == "gf") return TASK_GL_BACKFILL;
  if (m == "cf") return TASK_CF_BACKFILL;
  return TASK_CN_BACKFILL;
}

void set_backfill_one_cf(CfBackfillFn fn) {
  std::lock_guard lock(cf_mu());
  cf_fn() = std::move(fn);
}

BackfillResult backfill_one(Runtime& rt, std::string_view symbol, bool with_valuation) {
  const std::string m = market_checked(symbol);
  if (m == "us") return backfill_one_us(rt, symbol, "max");
  if (m == "hk") return backfill_one_hk(rt, symbol);
  if (m == "gf") return backfill_one_gl(rt, symbol);
  if (m == "cf") {
    // Copied under the lock and called outside it. A long backfill then does not block
    // registration, the callback may itself register another function without deadlock, and a
    // replacement does not destroy the one still running.
    CfBackfillFn fn;
    {
      std::lock_guard lock(cf_mu());
      fn = cf_fn();
    }
    if (!fn) throw no_bars_market(m);
    return fn(rt, symbol);
  }
  if (m != "cn") throw no_bars_market(m);
  need_store(rt);
  auto row = rt.securities->get(symbol);
  // A symbol with no stored row, or a row without a type, is handled as a stock. An index must
  // therefore be in the securities table before its backfill.
  if (row && row->type.value_or("") == "index") return cn_index(rt, symbol);
  return cn_stock(rt, symbol, with_valuation);
}

BackfillResult backfill_one_us(Runtime& rt, std::string_view symbol, std::string_view period) {
  need_store(rt);
  // The prefix alone decides: USI symbols go to us.index, all others to us.daily. No securities
  // row is needed, unlike for cn.
  const bool index = data::split_symbol(symbol).prefix == "USI";
  FetchResult r = fetch_fresh(rt, index ? "us.index" : "us.daily",
                              Json{{"symbol", std::string(symbol)}, {"period", std::string(period)}});
  return replace_and_mark(rt, symbol, r, TASK_US_BACKFILL);
}

BackfillResult backfill_one_hk(Runtime& rt, std::string_view symbol) {
  need_store(rt);
  FetchResult r = fetch_fresh(rt, hk_daily_cap(symbol), Json{{"symbol", std::string(symbol)}});
  BackfillResult out = replace_and_mark(rt, symbol, r, TASK_HK_BACKFILL);
  // The Hong Kong trading calendar is read from the Hang Seng index's bars.
  if (symbol == "HKI:HSI" && rt.calendar) rt.calendar->reload();
  return out;
}

BackfillResult backfill_one_gl(Runtime& rt, std::string_view symbol) {
  need_store(rt);
  FetchResult r = fetch_fresh(rt, "gl.commodity_daily", Json{{"symbol", std::string(symbol)}});
  return replace_and_mark(rt, symbol, r, TASK_GL_BACKFILL);
}

// Returns what merge_metrics reports, or 0 when there is nothing to store. A QxError from the
// fetch is logged and also gives 0, while errors from the store pass to the caller.
std::int64_t backfill_valuation(Runtime& rt, std::string_view symbol, std::optional<std::int32_t> start) {
  need_store(rt);
  FetchResult r;
  try {
    r = fetch_fresh(rt, "cn.valuation_hist", Json{{"symbol", std::string(symbol)}});
  } catch (const QxError& e) {
    backfill_log.info("{}: no valuation history: {}", symbol, e.message());
    return 0;
  }
  const Table& t = *r.df;
  if (t.empty() || !t.has("date")) return 0;
  // Taken from the whole answer before start is applied, so the share counts are updated even when
  // start then removes every row.
  Table last = data::last_by_date(t, 1);
  // A missing column and a value that is not finite both give nullopt, so NaN is not passed on as
  // a share count.
  auto num = [&](std::string_view c) -> std::optional<double> {
    if (!last.has(c)) return std::nullopt;
    double v = last.col(c).number(0);
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  auto last_date = last.col("date").integer(0);
  rt.securities->update_shares(symbol, num("total_shares"), num("float_shares"),
                               last_date ? std::optional<std::int32_t>(static_cast<std::int32_t>(*last_date))
                                         : std::nullopt);
  std::vector<std::string> names = {"date"};
  std::vector<std::string> cols;
  // Sources may lack some valuation columns. Only those present are selected and named to
  // merge_metrics, so the two lists must stay in step.
  for (auto c : VALUATION_COLS) {
    if (t.has(c)) {
      names.emplace_back(c);
      cols.emplace_back(c);
    }
  }
  Table m = t.select(names);
  if (start) {
    std::vector<std::size_t> keep;
    const Column& d = m.col("date");
    for (std::size_t i = 0; i < m.rows(); ++i) {
      // With a start, rows without a date are dropped too. For start 20001, the dates 20000, null,
      // 20001 keep only the last row.
      if (auto v = d.integer(i); v && *v >= *start) keep.push_back(i);
    }
    m = m.take(keep);
  }
  if (m.empty()) return 0;
  // Built after the filter so that its length matches the rows that are left.
  Column sym("symbol", ColType::Text);
  sym.reserve(m.rows());
  for (std::size_t i = 0; i < m.rows(); ++i) sym.push_text(std::string(symbol));
  m.set(std::move(sym));
  return rt.bars_repo->merge_metrics(m, cols);
}

std::string_view hk_daily_cap(std::string_view symbol) {
  return symbol.starts_with("HKI:") ? "hk.index_daily" : "hk.daily";
}

std::string apply_increment_us(Runtime& rt, std::string_view symbol, const Table& recent, std::string_view source) {
  return increment(rt, symbol, recent, source, [&] { backfill_one_us(rt, symbol, "max"); });
}

std::string apply_increment_hk(Runtime& rt, std::string_view symbol, const Table& fetched, std::string_view source) {
  // Only the last 10 rows by date are compared and merged, however long the fetched table is. The
  // us variant passes its table whole, so its caller decides the length.
  return increment(rt, symbol, data::last_by_date(fetched, 10), source, [&] { backfill_one_hk(rt, symbol); });
}

}  // namespace qx
