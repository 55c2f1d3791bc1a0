#include "data/flowsync/flow_jobs.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "core/scheduler/task_registry.h"
#include "data/providers/flow.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"
#include "data/sync/cn_backfill.h"
#include "data/sync/common.h"

namespace qx::flowsync {

namespace {

const log::Logger lg("quibex.sync.flows");

void need(Runtime& rt, std::string_view task) {
  if (!rt.router || !rt.duck) throw std::runtime_error(std::string(task) + " needs the source router and the market database");
}

// A fetch for storing: never a cached or stale copy.
FetchResult fetch(Runtime& rt, std::string_view capability, const Json& params) {
  FetchOptions o;
  o.ttl_s = 0;
  o.allow_stale = false;
  return rt.router->fetch(capability, params, o);
}

const Table& df_of(const FetchResult& r) {
  static const Table empty;
  return r.df ? *r.df : empty;
}

void mark(Runtime& rt, std::string_view task, std::string_view scope = "") {
  if (rt.sync_state) rt.sync_state->mark_success(task, scope);
}

// Watchlisted A-shares whose code is a stock's (funds left out).
std::vector<std::string> watched_stocks(Runtime& rt) {
  std::vector<std::string> out;
  for (const auto& s : sync::watchlist_symbols(rt, "cn")) {
    auto cls = data::classify_cn_code(data::code_of(s));
    if (cls && cls->type == "stock") out.push_back(s);
  }
  return out;
}

std::string period_text(std::int32_t d) { return iso_date(d); }

std::vector<std::int32_t> prov_latest_periods(std::int32_t today) { return prov::latest_periods(today, 2); }

}  // namespace

FlowHooks& flow_hooks() {
  static FlowHooks hooks;
  return hooks;
}

// ---- cn_flows ----------------------------------------------------------------------

Json run_cn_flows(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_FLOWS);
  const auto date = last_session_date("cn", rt.now());
  std::vector<std::string> failed;
  std::int64_t rank_rows = 0, market_rows = 0, history = 0;
  try {
    auto r = fetch(rt, "cn.fund_flow_rank", Json{{"indicator", "今日"}});
    rank_rows = save_flow_rank(*rt.duck, df_of(r), date, r.source);
  } catch (const QxError& e) {
    lg.warning("cn_flows: cn.fund_flow_rank failed: {}", e.message());
    failed.push_back("cn.fund_flow_rank");
  }
  try {
    auto r = fetch(rt, "cn.fund_flow_market", Json::object());
    market_rows = save_market_flow(*rt.duck, df_of(r));
  } catch (const QxError& e) {
    lg.warning("cn_flows: cn.fund_flow_market failed: {}", e.message());
    failed.push_back("cn.fund_flow_market");
  }
  auto outcome = sync::for_each_item(ctx, CN_FLOWS, watched_stocks(rt), [&](const std::string& symbol) {
    auto r = fetch(rt, "cn.fund_flow_stock", Json{{"symbol", symbol}});
    save_flow_history(*rt.duck, symbol, df_of(r), r.source);
    ++history;
  });
  for (auto& f : outcome.failed) failed.push_back(f);
  mark(rt, CN_FLOWS);
  sync::notify_done(rt, CN_FLOWS, failed.empty(),
                    "资金流：排名 " + std::to_string(rank_rows) + "，历史 " + std::to_string(history));
  return Json{{"rank", rank_rows}, {"market", market_rows}, {"history", history},
              {"failed", static_cast<std::int64_t>(failed.size())}};
}

// ---- cn_zt -------------------------------------------------------------------------

Json run_cn_zt(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_ZT);
  const auto d = last_session_date("cn", rt.now());
  if (!is_trading_day("cn", d)) return sync::skipped("not a trading day");
  ctx.progress(0, 3, "涨停池");
  std::string d8 = period_text(d);
  d8.erase(std::remove(d8.begin(), d8.end(), '-'), d8.end());
  std::map<std::string, Table, std::less<>> pools;
  for (const auto& [pool, capability] : POOLS) {
    auto r = fetch(rt, capability, Json{{"date", d8}});  // a failure fails the job
    pools[std::string(pool)] = df_of(r);
  }
  const auto rows = save_pools(*rt.duck, d, pools);
  ctx.progress(1, 3, "市场宽度");
  auto stats = stats_of(pools);
  std::optional<LiveBreadth> live;
  auto& hooks = flow_hooks();
  if (hooks.compute_cn_breadth) {
    try {
      auto [day, breadth] = hooks.compute_cn_breadth(rt);
      if (day == d) live = breadth;
    } catch (const QxError& e) {
      lg.warning("cn_zt breadth unavailable: {}", e.message());
    }
  } else {
    lg.warning("cn_zt breadth unavailable: the live breadth is not built");
  }
  save_breadth(*rt.duck, d, stats, live);
  ctx.progress(2, 3, "情绪温度");
  if (hooks.recompute) hooks.recompute(rt, "cn", d);  // a failure fails the job after the writes
  else lg.debug("cn_zt: sentiment recompute skipped, not built");
  mark(rt, CN_ZT);
  sync::notify_done(rt, CN_ZT, true, "涨停池 " + std::to_string(rows) + " 行");
  Json out{{"date", period_text(d)}, {"rows", rows}, {"limit_up", stats.limit_up}, {"limit_down", stats.limit_down},
           {"broken", stats.broken}};
  out["max_streak"] = stats.max_streak ? Json(*stats.max_streak) : Json(nullptr);
  out["prev_zt_avg_change_pct"] = stats.prev_zt_avg_change_pct ? Json(*stats.prev_zt_avg_change_pct) : Json(nullptr);
  return out;
}

// ---- cn_lhb ------------------------------------------------------------------------

Json run_cn_lhb(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_LHB);
  const auto today = sync::today_cn(rt);
  const auto all = months(today, BACKFILL_YEARS);
  std::set<std::string> done;
  if (rt.sync_state) done = rt.sync_state->done_scopes(MONTH_TASK);
  std::vector<Month> todo;
  for (const auto& m : all)
    if (!done.count(m.key)) todo.push_back(m);
  int y;
  unsigned mo, dd;
  civil_from_days(today, y, mo, dd);
  const auto month_start = days_from_civil(y, mo, 1);
  std::int64_t fetched = 0, rows = 0, seats = 0, failed = 0;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const auto& m = todo[i];
    ctx.check_cancelled();
    ctx.progress(static_cast<double>(i), static_cast<double>(todo.size() + 1), "龙虎榜 " + m.key);
    try {
      Json range{{"start", iso_date(m.first)}, {"end", iso_date(m.last)}};
      auto lhb = fetch(rt, "cn.lhb", range);
      auto inst = fetch(rt, "cn.lhb_inst", range);
      rows += save_lhb(*rt.duck, df_of(lhb));
      save_lhb_inst(*rt.duck, df_of(inst));
      ++fetched;
      // The open month is fetched again by every run until it has ended.
      if (m.last < month_start) mark(rt, MONTH_TASK, m.key);
    } catch (const QxError& e) {
      lg.warning("cn_lhb: month {} failed: {}", m.key, e.message());
      ++failed;
    }
  }
  // Seats of watchlisted stocks listed in the last days, once each.
  auto watched = sync::watchlist_symbols(rt, "cn");
  if (!watched.empty()) {
    std::set<std::string> watch(watched.begin(), watched.end());
    const auto since = db::Value(db::DateDays{today - RECENT_DAYS});
    std::set<std::pair<std::int64_t, std::string>> have;
    for (const auto& row : rt.duck->rows("SELECT DISTINCT date, symbol FROM lhb_seats WHERE date >= ?", {since}))
      have.insert({row[0].as_int(), row[1].as_text()});
    for (const auto& row :
         rt.duck->rows("SELECT DISTINCT date, symbol FROM lhb_daily WHERE date >= ? ORDER BY date, symbol", {since})) {
      auto day = static_cast<std::int32_t>(row[0].as_int());
      const auto& symbol = row[1].as_text();
      if (!watch.count(symbol) || have.count({day, symbol})) continue;
      ctx.check_cancelled();
      try {
        auto r = fetch(rt, "cn.lhb_seats", Json{{"symbol", symbol}, {"date", iso_date(day)}});
        seats += save_seats(*rt.duck, symbol, day, df_of(r));
      } catch (const QxError& e) {
        lg.warning("cn_lhb: seats of {} on {} failed: {}", symbol, iso_date(day), e.message());
      }
    }
  }
  mark(rt, CN_LHB);
  Json result{{"months", fetched}, {"rows", rows}, {"seats", seats}, {"failed", failed}};
  sync::notify_done(rt, CN_LHB, failed == 0, "龙虎榜：" + sync::record_text(result));
  return result;
}

// ---- cn_margin ---------------------------------------------------------------------

Json run_cn_margin(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_MARGIN);
  const auto date = prev_trading_day("cn", sync::today_cn(rt));
  ctx.progress(0, 1, "两融");
  auto r = fetch(rt, "cn.margin", Json{{"date", iso_date(date)}});  // a failure fails the job
  const auto rows = save_margin(*rt.duck, df_of(r));
  mark(rt, CN_MARGIN);
  sync::notify_done(rt, CN_MARGIN, true, "两融 " + iso_date(date) + "：" + std::to_string(rows) + " 行");
  return Json{{"date", iso_date(date)}, {"rows", rows}};
}

// ---- cn_holders --------------------------------------------------------------------

std::int64_t update_counts(Runtime& rt, const std::string& symbol) {
  auto r = fetch(rt, "cn.holder_count", Json{{"symbol", symbol}});
  return save_holder_counts(*rt.duck, symbol, df_of(r));
}

std::int64_t update_float(Runtime& rt, const std::string& symbol, std::int32_t report_date) {
  auto r = fetch(rt, "cn.float_holders", Json{{"symbol", symbol}, {"report_date", iso_date(report_date)}});
  return save_float_holders(*rt.duck, symbol, df_of(r));
}

std::int64_t update_float_all(Runtime& rt, std::int32_t report_date) {
  for (auto period : {report_date, report_before(report_date)}) {
    auto r = fetch(rt, "cn.float_holders_all", Json{{"report_date", iso_date(period)}});
    const auto& t = df_of(r);
    // A period that has barely started disclosing is not complete enough to
    // replace what is stored.
    if (static_cast<std::int64_t>(t.rows()) >= MIN_ALL_ROWS) return replace_float_holders_all(*rt.duck, period, t);
  }
  return 0;
}

Json run_cn_holders(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_HOLDERS);
  const auto today = sync::today_cn(rt);
  auto stocks = sync::cn_backfill::ordered_symbols(rt, "core");
  std::set<std::string> core(stocks.begin(), stocks.end());
  std::vector<std::string> watch;
  for (const auto& s : sync::watchlist_symbols(rt, "cn"))
    if (core.count(s)) watch.push_back(s);
  std::int64_t counts = 0, float_rows = 0, float_all = 0;
  std::vector<std::string> failed;
  auto outcome = sync::for_each_item(ctx, CN_HOLDERS, stocks, [&](const std::string& s) {
    update_counts(rt, s);
    ++counts;
  });
  failed = outcome.failed;
  int y;
  unsigned m, d;
  civil_from_days(today, y, m, d);
  const bool season = std::find(DISCLOSURE_MONTHS.begin(), DISCLOSURE_MONTHS.end(), static_cast<int>(m)) !=
                      DISCLOSURE_MONTHS.end();
  const bool never = !rt.sync_state || !rt.sync_state->has_success(CN_HOLDERS);
  if (season || never) {
    const auto report = latest_report_date(today);
    try {
      float_all = update_float_all(rt, report);
    } catch (const QxError& e) {
      lg.warning("cn_holders float_all failed, falling back to watchlist: {}", e.message());
      float_all = 0;
    }
    if (float_all == 0) {
      auto per = sync::for_each_item(ctx, CN_HOLDERS, watch, [&](const std::string& s) {
        if (update_float(rt, s, report) == 0) update_float(rt, s, report_before(report));
        ++float_rows;
      });
      for (auto& f : per.failed) failed.push_back(f);
    }
  }
  mark(rt, CN_HOLDERS);
  Json result{{"counts", counts}, {"float", float_rows}, {"float_all", float_all},
              {"failed", static_cast<std::int64_t>(failed.size())}};
  sync::notify_done(rt, CN_HOLDERS, failed.empty(), "股东：" + sync::record_text(result));
  return result;
}

// ---- cn_cyq_em ---------------------------------------------------------------------

Json run_cn_cyq_em(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_CYQ_EM);
  std::int64_t done = 0;
  auto outcome = sync::for_each_item(ctx, CN_CYQ_EM, watched_stocks(rt), [&](const std::string& s) {
    auto r = fetch(rt, "cn.cyq_em", Json{{"symbol", s}});
    save_cyq(*rt.duck, s, df_of(r));
    ++done;
  });
  mark(rt, CN_CYQ_EM);
  Json result{{"done", done}, {"failed", static_cast<std::int64_t>(outcome.failed.size())}};
  sync::notify_done(rt, CN_CYQ_EM, outcome.failed.empty(), "东财筹码：" + sync::record_text(result));
  return result;
}

// ---- cn_fin ------------------------------------------------------------------------

Json run_cn_fin(Runtime& rt, jobs::JobContext& ctx) {
  need(rt, CN_FIN);
  const auto periods = prov_latest_periods(sync::today_cn(rt));
  std::set<std::string> stored;
  for (const auto& row : rt.duck->rows("SELECT symbol FROM securities WHERE market = 'cn' AND type = 'stock'"))
    stored.insert(row[0].as_text());
  Json by_period = Json::object();
  std::vector<std::string> errors;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    ctx.check_cancelled();
    const auto p = iso_date(periods[i]);
    try {
      auto r = fetch(rt, "cn.fin_period", Json{{"period", p}});
      const auto& t = df_of(r);
      std::vector<std::size_t> keep;
      if (const auto* sym = t.find("symbol"))
        for (std::size_t k = 0; k < t.rows(); ++k)
          if (auto v = sym->text(k); v && stored.count(std::string(*v))) keep.push_back(k);
      const auto n = save_fin_periods(*rt.duck, t.take(keep));
      mark(rt, CN_FIN, p);
      by_period[p] = n;
      parts.push_back(p + "：" + std::to_string(n) + " 只");
    } catch (const QxError& e) {
      errors.push_back(p + "：" + e.message());
    }
    ctx.progress(static_cast<double>(i + 1), 2, p);
  }
  if (errors.empty()) mark(rt, CN_FIN);
  for (const auto& e : errors) parts.push_back(e);
  std::string message;
  for (const auto& part : parts) message += (message.empty() ? "" : "；") + part;
  sync::notify_done(rt, CN_FIN, errors.empty(), message);
  return Json{{"periods", by_period}, {"errors", errors}};
}

// ---- cn_events ---------------------------------------------------------------------

Json run_cn_events(Runtime& rt, jobs::JobContext& ctx) {
  auto& h = flow_hooks();
  if (!h.calendar_installed()) throw std::runtime_error("cn_events needs the event calendar, which is not built");
  const auto today = sync::today_cn(rt);
  const auto end = today + WINDOW_DAYS;
  const std::vector<std::pair<std::string, std::function<std::int64_t()>>> steps = {
      {"earnings",
       [&] {
         std::int64_t n = 0;
         for (auto p : h.disclosure_periods(today)) n += h.update_cn_earnings(rt, p);
         return n;
       }},
      {"unlock", [&] { return h.update_cn_unlocks(rt, today, end); }},
      {"dividend", [&] { return h.update_cn_dividends(rt, dividend_periods(today), today, end); }},
      {"ipo", [&] { return h.update_cn_ipo(rt, today, end); }},
      {"macro", [&] { return h.update_macro(rt, today, 7); }},
  };
  Json result = Json::object();
  std::vector<std::string> failed, done_parts;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [name, step] = steps[i];
    ctx.check_cancelled();
    ctx.progress(static_cast<double>(i), static_cast<double>(steps.size()), name);
    try {
      const auto n = step();
      result[name] = n;
      mark(rt, CN_EVENTS, name);
      done_parts.push_back(name + " " + std::to_string(n));
    } catch (const QxError& e) {
      lg.warning("cn_events: step {} failed: {}", name, e.message());
      if (rt.sync_state) rt.sync_state->mark_error(CN_EVENTS, name, e.message());
      failed.push_back(name);
    }
  }
  if (failed.empty()) mark(rt, CN_EVENTS);
  std::string message;
  for (const auto& part : done_parts) message += (message.empty() ? "" : "、") + part;
  if (!failed.empty()) {
    message += "；失败：";
    for (std::size_t i = 0; i < failed.size(); ++i) message += (i ? "、" : "") + failed[i];
  }
  sync::notify_data_updated(rt, CN_EVENTS);
  sync::notify_done(rt, CN_EVENTS, failed.empty(), message);
  result["failed"] = failed;
  return result;
}

// ---- installation -------------------------------------------------------------------

void install_flow_bodies() {
  auto& registry = sched::task_registry();
  registry.set_body(CN_FLOWS, run_cn_flows);
  registry.set_body(CN_ZT, run_cn_zt);
  registry.set_body(CN_LHB, run_cn_lhb);
  registry.set_body(CN_MARGIN, run_cn_margin);
  registry.set_body(CN_HOLDERS, run_cn_holders);
  registry.set_body(CN_CYQ_EM, run_cn_cyq_em);
  registry.set_body(CN_FIN, run_cn_fin);
  // Without the event calendar there is nothing to refresh: the task stays
  // disabled rather than failing at every run.
  if (flow_hooks().calendar_installed()) registry.set_body(CN_EVENTS, run_cn_events);
  else lg.info("cn_events stays disabled: the event calendar is not built");
}

}  // namespace qx::flowsync
