#include "data/sync/handover.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/task_registry.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/chain.h"
#include "data/sync/common.h"
#include "data/sync/eod_util.h"

namespace qx::sync::handover {
namespace {

const log::Logger handover_log("quibex.sync.handover");

std::string upper_handover(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string count_text(const Json& v) { return v.is_number() ? std::to_string(v.get<std::int64_t>()) : v.dump(); }

// The dates among `dates` on which features_daily has rows of the market.
std::vector<std::int32_t> have_features(const Runtime& rt, std::string_view market,
                                        const std::vector<std::int32_t>& dates) {
  std::vector<std::int32_t> out;
  if (dates.empty() || !eod::duck_table_exists(rt, "features_daily")) return out;
  std::vector<db::Value> ds;
  for (auto d : dates) ds.emplace_back(db::DateDays{d});
  Table t = rt.duck->df("SELECT DISTINCT date FROM features_daily WHERE market = ? AND date = ANY(?) ORDER BY date",
                        {db::Value(std::string(market)), db::Value(std::move(ds))});
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (auto v = t.col("date").integer(i)) out.push_back(static_cast<std::int32_t>(*v));
  return out;
}

// Whether bars_daily holds a bar of that day for a stock of the market.
bool bars_ready(const Runtime& rt, std::string_view market, std::int32_t date) {
  if (!rt.duck) return false;
  Table t = rt.duck->df(
      "SELECT count(*) AS n FROM bars_daily b JOIN securities s ON s.symbol = b.symbol "
      "WHERE b.date = ? AND s.market = ? AND s.type = 'stock'",
      {db::Value(db::DateDays{date}), db::Value(std::string(market))});
  return t.col("n").number(0) > 0;
}

// A feature run deletes its day and rewrites it chunk by chunk, so the day
// counts as ready only while no feature job is queued or running.
bool features_ready(const Runtime& rt, std::int32_t date) {
  if (rt.jobs) {
    for (const auto& j : rt.jobs->list(std::nullopt, std::vector{jobs::JobStatus::Queued, jobs::JobStatus::Running}, 200))
      if (j.kind == FEATURES || j.kind == FEATURES_BACKFILL) return false;
  }
  return !have_features(rt, "cn", {date}).empty();
}

// When the signals of the day stop waiting for their features: at GIVE_UP_AT,
// or at the task's last scheduled run of that China date when it comes
// earlier. The schedule's last retry (17:35) lies before 17:40, so waiting
// until 17:40 alone would leave a day without features unreported for good.
SysTime signals_give_up(SysTime now) {
  const std::int32_t date = tz::china_date(now);
  const auto cap = tz::at_local(date, std::chrono::hours(GIVE_UP_HOUR) + std::chrono::minutes(GIVE_UP_MINUTE),
                                tz::Zone::Shanghai);
  const auto* row = sched::task_registry().get(SIGNALS);
  const auto trigger = row ? row->trigger() : std::nullopt;
  if (!trigger) return cap;
  std::optional<SysTime> last;
  for (auto t = trigger->next_at_or_after(tz::at_local(date, {}, tz::Zone::Shanghai));
       t && *t < cap && tz::china_date(*t) == date; t = trigger->next_after(*t))
    last = *t;
  return last.value_or(cap);
}

Progress progress_of(jobs::JobContext& ctx) {
  return [&ctx](double done, double total, const std::string& text) { ctx.progress(done, total, text); };
}
Cancelled cancelled_of(jobs::JobContext& ctx) {
  return [&ctx] { return ctx.cancelled(); };
}

void require(bool filled, std::string_view task) {
  if (!filled) throw std::runtime_error(std::string(task) + ": " + waits_for(task));
}

void mark(Runtime& rt, std::string_view task, const std::optional<std::string>& cursor = std::nullopt) {
  if (rt.sync_state) rt.sync_state->mark_success(task, "", cursor);
}

// Manual report run: parameters name a market.
std::optional<Json> manual_report(Runtime& rt, jobs::JobContext& ctx) {
  auto market = eod::param_text(ctx, "market");
  if (!market) return std::nullopt;
  std::optional<std::int32_t> date;
  if (auto d = eod::param_text(ctx, "date")) date = parse_iso_date(*d);
  return callees().generate_report(rt, *market, eod::param_text(ctx, "type").value_or("post"), date, false);
}

}  // namespace

HandoverCallees& callees() {
  static HandoverCallees c;
  return c;
}

std::string waits_for(std::string_view task) {
  const auto& c = callees();
  std::vector<std::string> missing;
  auto need = [&](bool filled, const char* what) {
    if (!filled) missing.emplace_back(what);
  };
  if (task == ALERTS_EOD) need(bool(c.alerts_run_eod), "the alert engine's run_eod");
  else if (task == DECISIONS_EVAL) need(bool(c.evaluate_due), "the recorded views' evaluate_due");
  else if (task == FEATURES || task == FEATURES_BACKFILL) need(bool(c.compute_features), "the screener's compute_features");
  else if (task == PERF_BACKFILL) need(bool(c.perf_backfill), "the screener's preset performance backfill");
  else if (task == SIGNALS) {
    need(bool(c.store_preset_results), "the screener's store_preset_results");
    need(bool(c.compute_daily), "the screener's compute_daily");
    need(bool(c.fill_forward), "the screener's fill_forward");
    need(bool(c.advance_day), "the screener's advance_day");
  } else if (task == SIGNAL_STATS) need(bool(c.compute_stats), "the screener's compute_stats");
  else if (task == SIGNALS_BACKFILL) {
    need(bool(c.signals_backfill), "the screener's signal backfill");
    need(bool(c.compute_stats), "the screener's compute_stats");
  } else if (task == PAPER) need(bool(c.paper_run_all), "paper trading's run_all");
  else if (task == REPORT_PRE || task == REPORT_POST) need(bool(c.generate_report), "the report builder's generate");
  else if (task == SENTIMENT_BACKFILL) {
    need(bool(c.sentiment_backfill_cn), "the market sentiment's backfill_cn");
    need(bool(c.sentiment_backfill_us), "the market sentiment's backfill_us");
    need(bool(c.recompute), "the market sentiment's recompute");
  }
  if (missing.empty()) return {};
  std::string out = "waits for ";
  for (std::size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
  return out;
}

// ---- entries -------------------------------------------------------------------------

Json run_alerts_eod(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().alerts_run_eod), ALERTS_EOD);
  if (!rt.alerts) return skipped("提醒引擎未启动");
  std::vector<std::string> markets;
  auto asked = eod::param_text(ctx, "market");
  if (asked && std::find(MARKETS.begin(), MARKETS.end(), *asked) != MARKETS.end()) markets.push_back(*asked);
  else
    for (auto m : MARKETS) markets.emplace_back(m);
  Json out = Json::object();
  for (std::size_t i = 0; i < markets.size(); ++i) {
    ctx.check_cancelled();
    out[markets[i]] = callees().alerts_run_eod(rt, markets[i]);
    ctx.progress(static_cast<double>(i + 1), static_cast<double>(markets.size()), markets[i]);
  }
  return out;
}

Json run_decisions_eval(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().evaluate_due), DECISIONS_EVAL);
  ctx.check_cancelled();
  Json r = callees().evaluate_due(rt);
  mark(rt, DECISIONS_EVAL);
  notify_done(rt, DECISIONS_EVAL, true,
              "到期 " + count_text(r.value("evaluated", Json(0))) + " 条，其中 " + count_text(r.value("correct", Json(0))) +
                  " 条与实际走势一致");
  return Json{{"evaluated", r.value("evaluated", Json(0))},
              {"correct", r.value("correct", Json(0))},
              {"prices_fixed", r.value("prices_fixed", Json(0))}};
}

Json run_features(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().compute_features), FEATURES);
  const SysTime now = rt.now();
  Json out = Json::object();
  int pos = 0;
  for (std::string_view market : {"cn", "us"}) {
    const std::int32_t last = last_session_date(market, now);
    auto recent = trading_days(market, last - 20, last);
    recent.erase(std::remove_if(recent.begin(), recent.end(), [&](auto d) { return d > last; }), recent.end());
    if (recent.size() > static_cast<std::size_t>(CATCHUP_DAYS))
      recent.erase(recent.begin(), recent.end() - CATCHUP_DAYS);
    const auto have = have_features(rt, market, recent);
    std::vector<std::int32_t> older;
    for (auto d : recent)
      if (d != last && std::find(have.begin(), have.end(), d) == have.end() && bars_ready(rt, market, d))
        older.push_back(d);
    ctx.check_cancelled();
    ctx.progress(pos++, 2, upper_handover(market) + " 特征");
    std::int64_t rows = 0;
    if (!older.empty()) rows += callees().compute_features(rt, market, older, false, nullptr, cancelled_of(ctx));
    // The event step takes the row's date as its "today", so the last
    // session keeps its event fields whenever it is recomputed (also on the
    // mornings before the next session's features exist).
    if (bars_ready(rt, market, last))
      rows += callees().compute_features(rt, market, {last}, true, nullptr, cancelled_of(ctx));
    out[std::string(market)] = rows;
  }
  mark(rt, FEATURES);
  notify_done(rt, FEATURES, true, "A 股 " + count_text(out["cn"]) + " 行、美股 " + count_text(out["us"]) + " 行");
  return out;
}

Json run_features_backfill(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().compute_features), FEATURES_BACKFILL);
  int days = BACKFILL_DAYS;
  if (ctx.params().is_object() && ctx.params().contains("days") && ctx.params()["days"].is_number_integer())
    days = ctx.params()["days"].get<int>();
  const SysTime now = rt.now();
  Json out = Json::object();
  int pos = 0;
  for (std::string_view market : {"cn", "us"}) {
    ctx.check_cancelled();
    const std::int32_t last = last_session_date(market, now);
    auto list = trading_days(market, last - (static_cast<int>(days * 1.6) + 30), last);
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto d) { return d > last; }), list.end());
    if (list.size() > static_cast<std::size_t>(days)) list.erase(list.begin(), list.end() - days);
    const int base = pos++ * 100;
    Progress each = [&ctx, base](double i, double n, const std::string& text) {
      ctx.progress(base + (n > 0 ? static_cast<double>(static_cast<long long>(i * 100 / n)) : 0), 200, text);
    };
    out[std::string(market)] = callees().compute_features(rt, market, list, false, each, cancelled_of(ctx));
  }
  ctx.progress(1, 1, "完成");
  mark(rt, FEATURES_BACKFILL);
  notify_done(rt, FEATURES_BACKFILL, true,
              "A 股 " + count_text(out["cn"]) + " 行、美股 " + count_text(out["us"]) + " 行");
  perf_backfill::maybe_trigger(rt);
  return out;
}

Json run_perf_backfill(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().perf_backfill), PERF_BACKFILL);
  Json r = callees().perf_backfill(rt, progress_of(ctx), cancelled_of(ctx));
  mark(rt, PERF_BACKFILL);
  notify_done(rt, PERF_BACKFILL, true, std::to_string(r.is_object() ? r.size() : 0) + " 个预设");
  signals::maybe_trigger(rt);
  return r.is_object() ? r : Json::object();
}

Json run_signals(Runtime& rt, jobs::JobContext& ctx) {
  require(waits_for(SIGNALS).empty(), SIGNALS);
  const auto& c = callees();
  const SysTime now = rt.now();
  const std::int32_t d = last_session_date("cn", now);
  const std::string day = iso_date(d);
  if (!eod::param_bool(ctx, "force") && rt.sync_state) {
    auto st = rt.sync_state->get(SIGNALS);
    if (st && st->cursor && *st->cursor == day) return Json{{"skipped", "already_done"}, {"date", day}};
  }
  if (!features_ready(rt, d)) {
    if (now < signals_give_up(now)) return Json{{"skipped", "waiting_features"}, {"date", day}};
    if (rt.sync_state) rt.sync_state->mark_error(SIGNALS, "", day + " 的选股特征没有生成");
    notify_done(rt, SIGNALS, false, day + " 的选股特征没有生成，异动信号未计算");
    return Json{{"error", "features_not_ready"}, {"date", day}};
  }
  ctx.progress(0, 4, "预设选股");
  Json presets = c.store_preset_results(rt, d);
  ctx.check_cancelled();
  ctx.progress(1, 4, "异动信号");
  Json events = c.compute_daily(rt, d, cancelled_of(ctx));
  ctx.progress(2, 4, "未来收益");
  c.fill_forward(rt, d - 70, d);
  ctx.progress(3, 4, "策略净值");
  c.advance_day(rt, d);
  const std::size_t n_events = events.is_array() ? events.size() : 0;
  if (rt.alerts && c.alerts_on_signals && n_events > 0) c.alerts_on_signals(rt, events, d);
  mark(rt, SIGNALS, day);
  std::int64_t stocks = 0;
  if (presets.is_object())
    for (auto it = presets.begin(); it != presets.end(); ++it)
      stocks += it.value().is_number() ? it.value().get<std::int64_t>() : 0;
  notify_data_updated(rt, SIGNALS);
  notify_done(rt, SIGNALS, true,
              day + "：信号 " + std::to_string(n_events) + " 条，预设 " + std::to_string(stocks) + " 只");
  return Json{{"date", day},
              {"events", static_cast<std::int64_t>(n_events)},
              {"presets", presets.is_object() ? presets : Json::object()}};
}

Json run_signal_stats(Runtime& rt, jobs::JobContext&) {
  require(bool(callees().compute_stats), SIGNAL_STATS);
  const std::int64_t rows = callees().compute_stats(rt, rt.now());
  mark(rt, SIGNAL_STATS);
  notify_done(rt, SIGNAL_STATS, true, std::to_string(rows) + " 行统计");
  return Json{{"rows", rows}};
}

Json run_signals_backfill(Runtime& rt, jobs::JobContext& ctx) {
  require(waits_for(SIGNALS_BACKFILL).empty(), SIGNALS_BACKFILL);
  int years = 10;
  if (ctx.params().is_object() && ctx.params().contains("years") && ctx.params()["years"].is_number_integer())
    years = ctx.params()["years"].get<int>();
  const std::int32_t end = last_session_date("cn", rt.now());
  const std::int64_t events = callees().signals_backfill(rt, end, years, progress_of(ctx), cancelled_of(ctx));
  mark(rt, SIGNALS_BACKFILL);
  callees().compute_stats(rt, rt.now());
  mark(rt, SIGNAL_STATS);
  notify_done(rt, SIGNALS_BACKFILL, true, std::to_string(events) + " 条历史信号");
  return Json{{"events", events}};
}

Json run_paper(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().paper_run_all), PAPER);
  Json r = callees().paper_run_all(rt, eod::param_text(ctx, "market"), ctx);
  const Json versions = r.value("versions", Json(0)), days = r.value("days", Json(0)), failed = r.value("failed", Json(0));
  mark(rt, PAPER);
  notify_done(rt, PAPER, failed == Json(0),
              count_text(versions) + " 个定版，推进 " + count_text(days) + " 个交易日");
  return Json{{"versions", versions}, {"days", days}, {"failed", failed}};
}

Json run_report_pre(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().generate_report), REPORT_PRE);
  if (auto manual = manual_report(rt, ctx)) return *manual;
  const std::int32_t today = today_cn(rt);
  if (!is_trading_day("cn", today)) return skipped("非交易日");
  return callees().generate_report(rt, "cn", "pre", today, true);
}

Json run_report_post(Runtime& rt, jobs::JobContext& ctx) {
  require(bool(callees().generate_report), REPORT_POST);
  if (auto manual = manual_report(rt, ctx)) return *manual;
  const SysTime now = rt.now();
  const auto local = tz::to_local(now, tz::Zone::Shanghai);
  const auto hour =
      std::chrono::duration_cast<std::chrono::hours>(local - std::chrono::floor<std::chrono::days>(local)).count();
  // Before noon the US session of the night is the one to report, holiday or not.
  if (hour < 12) return callees().generate_report(rt, "us", "post", last_session_date("us", now), true);
  const std::int32_t today = today_cn(rt);
  if (!is_trading_day("cn", today)) return skipped("非交易日");
  return callees().generate_report(rt, "cn", "post", today, true);
}

Json run_sentiment_backfill(Runtime& rt, jobs::JobContext& ctx) {
  require(waits_for(SENTIMENT_BACKFILL).empty(), SENTIMENT_BACKFILL);
  const auto& c = callees();
  ctx.progress(0, 4, "A 股宽度");
  const std::int64_t cn = c.sentiment_backfill_cn(rt);
  ctx.check_cancelled();
  ctx.progress(1, 4, "美股宽度");
  const std::int64_t us = c.sentiment_backfill_us(rt);
  ctx.progress(2, 4, "情绪温度");
  c.recompute(rt, "cn", std::nullopt);
  c.recompute(rt, "us", std::nullopt);
  mark(rt, SENTIMENT_BACKFILL);
  notify_done(rt, SENTIMENT_BACKFILL, true, "A 股 " + std::to_string(cn) + " 天、美股 " + std::to_string(us) + " 天");
  return Json{{"cn_days", cn}, {"us_days", us}};
}

void install_handover() {
  using Body = Json (*)(Runtime&, jobs::JobContext&);
  const std::pair<std::string_view, Body> entries[] = {
      {ALERTS_EOD, run_alerts_eod},
      {DECISIONS_EVAL, run_decisions_eval},
      {FEATURES, run_features},
      {FEATURES_BACKFILL, run_features_backfill},
      {PERF_BACKFILL, run_perf_backfill},
      {SIGNALS, run_signals},
      {SIGNAL_STATS, run_signal_stats},
      {SIGNALS_BACKFILL, run_signals_backfill},
      {PAPER, run_paper},
      {REPORT_PRE, run_report_pre},
      {REPORT_POST, run_report_post},
      {SENTIMENT_BACKFILL, run_sentiment_backfill},
  };
  auto& registry = sched::task_registry();
  for (const auto& [task, body] : entries) {
    const std::string waits = waits_for(task);
    if (waits.empty()) {
      registry.set_body(task, body);
    } else {
      registry.set_waits_for(task, waits);
      handover_log.debug("{} stays disabled: {}", task, waits);
    }
  }
}

}  // namespace qx::sync::handover
