// Backtest routes (/api/v1/backtests): single runs, walk-forward and
// sensitivity tests submitted as background jobs after every cheap check,
// and the stored runs: the list, a comparison, one run's record, daily
// series, monthly returns, trades, chart marks and holdings, and deletion
// (which cancels a queued or running job).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/jobs/job.h"
#include "core/jobs/job_manager.h"
#include "data/store/adjust.h"
#include "data/store/bars_repo.h"
#include "data/store/securities_repo.h"
#include "data/symbol_input.h"
#include "core/db/stored_rows.h"
#include "schemas/backtests.h"
#include "services/backtest/job.h"
#include "services/backtest/metrics.h"
#include "services/backtest/resolve.h"
#include "services/backtest/robust_run.h"
#include "services/backtest/strategies.h"

namespace qx::api {
namespace {

using backtest::RunRecord;
using backtest::RunStore;

constexpr std::string_view kSource = "db";
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr std::size_t kCompareMax = 6;

std::optional<ZonedTime> zoned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ZonedTime::parse(*text);
}

IsoDate day_of(const Column& c, std::size_t row) {
  return IsoDate{static_cast<std::int32_t>(c.i64[row] / kMicrosPerDay - (c.i64[row] % kMicrosPerDay < 0 ? 1 : 0))};
}

std::optional<double> opt_number(const Column& c, std::size_t row) {
  if (c.is_null(row)) return std::nullopt;
  double v = c.number(row);
  if (std::isnan(v)) return std::nullopt;
  return v;
}

std::optional<double> metric(const Json& m, const char* key) {
  if (!m.is_object() || !m.contains(key) || !m[key].is_number()) return std::nullopt;
  return m[key].get<double>();
}

schemas::BacktestRun run_of(const RunRecord& r) {
  schemas::BacktestRun out;
  out.id = r.id;
  out.strategy_id = r.strategy_id;
  out.version_id = r.version_id;
  out.kind = r.kind;
  out.status = r.status;
  out.settings = r.settings;
  out.metrics = r.metrics;
  out.warnings = r.warnings;
  out.job_id = r.job_id;
  out.created_at = ZonedTime::parse(r.created_at).value_or(ZonedTime{});
  out.finished_at = zoned(r.finished_at);
  return out;
}

// The run's record. A queued or running run whose job already ended without
// the wrapper finishing it (cancelled while waiting its turn, or left by an
// earlier process) is finished now as its job ended, so that it never stays
// "running" for good. A run an earlier process did not live to finish (its
// job failed at this process's start, or is known no more) says so.
RunRecord current(Runtime& rt, RunStore& store, std::string_view id) {
  RunRecord r = store.get(id);
  if ((r.status != "queued" && r.status != "running") || !r.job_id || !rt.jobs) return r;
  auto j = rt.jobs->get(*r.job_id);
  if (j && jobs::is_active(j->status)) return r;
  if (!j || (j->status == jobs::JobStatus::Failed && j->error == jobs::kRestartError))
    store.finish(id, "failed", nullptr, {std::string(backtest::INTERRUPTED_TEXT)});
  else if (j->status == jobs::JobStatus::Cancelled) store.finish(id, "cancelled");
  else if (j->status == jobs::JobStatus::Failed) store.finish(id, "failed", nullptr, {j->error.value_or("")});
  else return r;
  return store.get(id);
}

// The run's record when it has succeeded; 409 DATA_NOT_READY otherwise.
RunRecord ready(Runtime& rt, RunStore& store, std::string_view id) {
  RunRecord r = current(rt, store, id);
  if (r.status == "succeeded") return r;
  Json job_id = r.job_id ? Json(*r.job_id) : Json();
  if (r.status == "queued" || r.status == "running") {
    Json progress;
    if (r.job_id && rt.jobs) {
      if (auto j = rt.jobs->get(*r.job_id)) progress = j->progress;
    }
    throw data_not_ready("回测还在运行", job_id, progress);
  }
  throw data_not_ready("这次回测没有结果", job_id, Json());
}

double initial_cash_of(const RunRecord& r) {
  if (auto v = metric(r.settings, "initial_cash")) return *v;
  return schemas::BacktestSettings{}.initial_cash;
}

std::map<std::string, std::string> names_of(Runtime& rt, const Column* symbols, std::size_t rows) {
  std::set<std::string> distinct;
  for (std::size_t i = 0; symbols && i < rows; ++i)
    if (auto s = symbols->text(i)) distinct.emplace(*s);
  if (!rt.securities || distinct.empty()) return {};
  return rt.securities->names({distinct.begin(), distinct.end()});
}

std::string name_or_symbol(const std::map<std::string, std::string>& names, const std::string& symbol) {
  auto it = names.find(symbol);
  return it == names.end() ? symbol : it->second;
}

// --- submission --------------------------------------------------------------

struct Submission {
  strategy::StrategySpec spec;
  Json snapshot;
};

// A strategy that passed the validity check with the settings' rebalance
// and market, with the settings' parameters, and its snapshot. A single run
// is checked with those parameters laid over the strategy's own; a sweep
// leaves that to check_grid, which checks every combination over them (a
// value the grid replaces does not refuse the sweep).
Submission checked(const std::string& mode, const Json& definition, const std::optional<std::string>& code,
                   const schemas::BacktestSettings& settings, bool with_params) {
  const Json* def = definition.is_null() ? nullptr : &definition;
  if (with_params) backtest::ensure_valid(mode, def, code, settings);
  else backtest::ensure_valid(mode, def, code, settings.rebalance, settings.market);
  Submission out;
  out.spec.mode = mode;
  if (!definition.is_null()) out.spec.definition = std::make_shared<const Json>(definition);
  out.spec.code = code;
  out.spec.params = settings.params.items;
  out.snapshot = Json{{"mode", mode}, {"definition", definition}, {"code", code ? Json(*code) : Json()}};
  return out;
}

Submission saved(Runtime& rt, std::int64_t strategy_id, const schemas::BacktestSettings& settings,
                 bool with_params) {
  schemas::Strategy s = backtest::StrategyService(rt).get(strategy_id);
  return checked(s.mode, s.definition.get(), s.code, settings, with_params);
}

// A saved strategy wins over an inline one sent beside its id.
Submission strategy_of(Runtime& rt, const schemas::BacktestRequest& body) {
  if (body.strategy_id) return saved(rt, *body.strategy_id, body.settings, true);
  if (!body.mode) throw bad_request("需要 strategy_id，或 mode 加 definition / code", Json{{"field", "mode"}});
  return checked(*body.mode, body.definition.get(), body.code, body.settings, true);
}

schemas::BacktestJobRef submit(Runtime& rt, std::optional<std::int64_t> strategy_id, const std::string& kind,
                               const schemas::BacktestSettings& settings, const Json& snapshot,
                               backtest::RunFn fn) {
  if (!rt.jobs) throw internal_error();
  auto store = backtest::run_store(rt);
  const std::string run_id = RunStore::new_run_id();
  store->create(run_id, strategy_id, std::nullopt, kind, backtest::settings_json(settings), std::nullopt, "queued",
                &snapshot);
  const std::string job_id =
      rt.jobs->submit("backtest", backtest::job(store, run_id, std::move(fn)), Json{{"run_id", run_id}, {"kind", kind}});
  store->set_job(run_id, job_id);
  return {job_id, run_id};
}

schemas::BacktestJobRef submit_single(Runtime& rt, const schemas::BacktestRequest& body) {
  if (!rt.duck) throw internal_error();
  Submission sub = strategy_of(rt, body);
  backtest::resolve(body.settings, rt.now());
  std::vector<std::string> symbols = backtest::universe(*rt.duck, body.settings, backtest::universe_sources(rt));
  Runtime* r = &rt;
  auto spec = sub.spec;
  auto settings = body.settings;
  return submit(rt, body.strategy_id, "single", body.settings, sub.snapshot,
                [r, spec, settings, symbols](jobs::JobContext& ctx) {
                  return backtest::run_single(*r->duck, spec, settings, symbols, backtest::run_options(ctx, r->now()));
                });
}

backtest::WalkForwardSpec wf_spec(const schemas::WalkForwardSpec& wf) {
  backtest::WalkForwardSpec out;
  out.train_months = static_cast<int>(wf.train_months);
  out.test_months = static_cast<int>(wf.test_months);
  if (wf.step_months) out.step_months = static_cast<int>(*wf.step_months);
  out.objective = wf.objective;
  return out;
}

schemas::BacktestJobRef submit_walk_forward(Runtime& rt, const schemas::WalkForwardRequest& body) {
  if (!rt.duck) throw internal_error();
  Submission sub = saved(rt, body.strategy_id, body.settings, false);
  backtest::Resolved resolved = backtest::resolve(body.settings, rt.now());
  std::vector<std::string> symbols = backtest::universe(*rt.duck, body.settings, backtest::universe_sources(rt));
  const backtest::WalkForwardSpec wf = wf_spec(body.wf);
  backtest::check_step(wf);
  const backtest::Grid grid = body.wf.grid.items;
  const std::size_t combinations = backtest::check_grid(sub.spec, grid, "wf.grid").size();
  backtest::checked_windows(backtest::bench_days(*rt.duck, resolved).days, resolved, wf, combinations);
  Runtime* r = &rt;
  auto spec = sub.spec;
  auto settings = body.settings;
  return submit(rt, body.strategy_id, "walk_forward", body.settings, sub.snapshot,
                [r, spec, settings, symbols, wf, grid](jobs::JobContext& ctx) {
                  return backtest::run_walk_forward(*r->duck, spec, settings, symbols, wf, grid,
                                                    backtest::run_options(ctx, r->now()));
                });
}

schemas::BacktestJobRef submit_sensitivity(Runtime& rt, const schemas::SensitivityRequest& body) {
  if (!rt.duck) throw internal_error();
  Submission sub = saved(rt, body.strategy_id, body.settings, false);
  backtest::resolve(body.settings, rt.now());
  std::vector<std::string> symbols = backtest::universe(*rt.duck, body.settings, backtest::universe_sources(rt));
  const backtest::Grid grid = body.grid.grid.items;
  backtest::check_sensitivity(sub.spec, grid);
  Runtime* r = &rt;
  auto spec = sub.spec;
  auto settings = body.settings;
  auto metric = body.grid.metric;
  return submit(rt, body.strategy_id, "sensitivity", body.settings, sub.snapshot,
                [r, spec, settings, symbols, grid, metric](jobs::JobContext& ctx) {
                  return backtest::run_sensitivity(*r->duck, spec, settings, symbols, grid, metric,
                                                   backtest::run_options(ctx, r->now()));
                });
}

// --- reads -------------------------------------------------------------------

schemas::BacktestSeries series_of(const Table& t) {
  schemas::BacktestSeries s;
  const std::size_t n = t.rows();
  if (n == 0) return s;
  const Column &date = t.col("date"), &equity = t.col("equity"), &bench = t.col("benchmark"),
               &dd = t.col("drawdown_pct"), &cash = t.col("cash"), &expo = t.col("exposure_pct"),
               &pos = t.col("positions");
  for (std::size_t i = 0; i < n; ++i) {
    s.dates.push_back(day_of(date, i));
    s.equity.push_back(equity.number(i));
    s.benchmark.push_back(opt_number(bench, i));
    s.drawdown_pct.push_back(dd.number(i));
    s.cash.push_back(cash.number(i));
    s.exposure_pct.push_back(expo.number(i));
    s.positions.push_back(pos.integer(i).value_or(0));
  }
  return s;
}

std::vector<schemas::MonthRet> monthly_of(const Table& t, double initial) {
  std::vector<std::int32_t> dates;
  std::vector<double> equity;
  if (t.rows()) {
    const Column &d = t.col("date"), &e = t.col("equity");
    for (std::size_t i = 0; i < t.rows(); ++i) {
      dates.push_back(day_of(d, i).days);
      equity.push_back(e.number(i));
    }
  }
  std::vector<schemas::MonthRet> out;
  for (const auto& m : backtest::monthly(dates, equity, initial)) out.push_back({m.year, m.month, m.ret_pct});
  return out;
}

Page<schemas::Trade> trades_page(Runtime& rt, RunStore& store, const schemas::RunTradesQuery& q) {
  if (q.symbol) data::require_symbol(*q.symbol);  // named, not answered with an empty page
  ready(rt, store, q.run_id);
  std::string clause = "WHERE (? IS NULL OR symbol = ?) AND (? IS NULL OR id < ?) ORDER BY id DESC LIMIT ?";
  db::Params params{q.symbol ? db::Value(*q.symbol) : db::Value(), q.symbol ? db::Value(*q.symbol) : db::Value(),
                    q.before ? db::Value(*q.before) : db::Value(), q.before ? db::Value(*q.before) : db::Value(),
                    db::Value(q.limit + 1)};
  Table t = store.read(q.run_id, "trades", clause, params);
  Page<schemas::Trade> page;
  const std::size_t n = std::min<std::size_t>(t.rows(), static_cast<std::size_t>(q.limit));
  if (n == 0) return page;
  auto names = names_of(rt, t.find("symbol"), n);
  const Column &id = t.col("id"), &sym = t.col("symbol"), &ed = t.col("entry_date"), &ep = t.col("entry_price"),
               &xd = t.col("exit_date"), &xp = t.col("exit_price"), &qty = t.col("qty"), &pnl = t.col("pnl"),
               &ret = t.col("ret_pct"), &hold = t.col("holding_days"), &fees = t.col("fees"),
               &er = t.col("entry_reason"), &xr = t.col("exit_reason");
  for (std::size_t i = 0; i < n; ++i) {
    schemas::Trade tr;
    tr.id = id.integer(i).value_or(0);
    tr.symbol = std::string(sym.text(i).value_or(""));
    tr.name = name_or_symbol(names, tr.symbol);
    tr.entry_date = day_of(ed, i);
    tr.entry_price = ep.number(i);
    if (!xd.is_null(i)) tr.exit_date = day_of(xd, i);
    tr.exit_price = opt_number(xp, i);
    tr.qty = qty.number(i);
    tr.pnl = opt_number(pnl, i);
    tr.ret_pct = opt_number(ret, i);
    tr.holding_days = hold.integer(i);
    tr.fees = fees.number(i);
    tr.entry_reason = std::string(er.text(i).value_or(""));
    if (auto x = xr.text(i)) tr.exit_reason = std::string(*x);
    page.items.push_back(std::move(tr));
  }
  if (t.rows() > n) page.next_cursor = std::to_string(page.items.back().id);
  return page;
}

// The forward-adjustment ratio of each date: the back-adjustment factor in
// force on it over that of the latest ex-date (1 for US symbols and A-shares
// without factors, whose stored prices are what the chart shows).
std::vector<double> mark_ratios(Runtime& rt, const std::string& symbol, const std::vector<std::int32_t>& dates) {
  std::vector<double> ones(dates.size(), 1.0);
  const bool a_share = symbol.starts_with("SH:") || symbol.starts_with("SZ:") || symbol.starts_with("BJ:");
  if (!a_share || !rt.bars_repo || dates.empty()) return ones;
  Table f = rt.bars_repo->factors(symbol);
  if (f.rows() == 0) return ones;
  const Column &ex = f.col("ex_date"), &hfq = f.col("hfq_factor");
  std::size_t last = 0;
  for (std::size_t i = 1; i < f.rows(); ++i)
    if (ex.i64[i] > ex.i64[last]) last = i;
  const double latest = hfq.number(last);
  std::vector<double> out = factor_series(dates, f);
  for (auto& v : out) v /= latest;
  return out;
}

std::vector<schemas::TradeMark> marks_of(Runtime& rt, RunStore& store, const schemas::RunMarksQuery& q) {
  data::require_symbol(q.symbol);  // named, not answered with no marks
  ready(rt, store, q.run_id);
  Table t = store.read(q.run_id, "trades", "WHERE symbol = ? ORDER BY id", {q.symbol});
  std::vector<schemas::TradeMark> out;
  if (t.rows() == 0) return out;
  const Column &ed = t.col("entry_date"), &ep = t.col("entry_price"), &xd = t.col("exit_date"),
               &xp = t.col("exit_price"), &qty = t.col("qty"), &er = t.col("entry_reason"), &xr = t.col("exit_reason");
  std::vector<std::int32_t> dates;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    dates.push_back(day_of(ed, i).days);
    dates.push_back(xd.is_null(i) ? day_of(ed, i).days : day_of(xd, i).days);
  }
  std::vector<double> ratio = mark_ratios(rt, q.symbol, dates);
  constexpr std::int64_t kMsPerDay = 86400000;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    out.push_back({dates[2 * i] * kMsPerDay, "entry", ep.number(i) * ratio[2 * i], qty.number(i),
                   std::string(er.text(i).value_or(""))});
    if (!xd.is_null(i))
      out.push_back({dates[2 * i + 1] * kMsPerDay, "exit", xp.number(i) * ratio[2 * i + 1], qty.number(i),
                     std::string(xr.text(i).value_or(""))});
  }
  return out;
}

std::vector<schemas::HoldingRow> holdings_of(Runtime& rt, RunStore& store, const schemas::RunHoldingsQuery& q) {
  ready(rt, store, q.run_id);
  Table series = store.read(q.run_id, "series", "ORDER BY date");
  std::vector<schemas::HoldingRow> out;
  if (series.rows() == 0) return out;
  const Column &dates = series.col("date"), &equity = series.col("equity");
  std::optional<std::size_t> row;
  if (q.date) {
    for (std::size_t i = 0; i < series.rows() && day_of(dates, i) <= *q.date; ++i) row = i;
    if (!row) return out;
  } else {
    row = series.rows() - 1;
  }
  const double eq = equity.number(*row);
  Table h = store.read(q.run_id, "holdings", "WHERE CAST(date AS DATE) = ? ORDER BY value DESC, symbol",
                       {db::Value(db::DateDays{day_of(dates, *row).days})});
  auto names = names_of(rt, h.find("symbol"), h.rows());
  for (std::size_t i = 0; i < h.rows(); ++i) {
    schemas::HoldingRow r;
    r.symbol = std::string(h.col("symbol").text(i).value_or(""));
    r.name = name_or_symbol(names, r.symbol);
    r.qty = h.col("qty").number(i);
    r.price = h.col("price").number(i);
    r.value = h.col("value").number(i);
    r.weight_pct = eq > 0 ? r.value / eq * 100 : 0;
    out.push_back(std::move(r));
  }
  return out;
}

std::string label_of(Runtime& rt, const RunRecord& r, std::map<std::int64_t, std::string>& names) {
  std::string name = "临时策略";
  if (r.strategy_id) {
    auto it = names.find(*r.strategy_id);
    if (it == names.end())
      it = names.emplace(*r.strategy_id, backtest::StrategyService(rt).name_of(*r.strategy_id).value_or("已删除的策略"))
               .first;
    name = it->second;
  }
  std::string when;
  if (auto z = ZonedTime::parse(r.created_at)) when = ZonedTime::utc(z->instant).iso().substr(0, 16);
  std::replace(when.begin(), when.end(), 'T', ' ');
  return name + " · " + when;
}

schemas::RunCompare compare(Runtime& rt, RunStore& store, const std::string& run_ids) {
  std::vector<std::string> ids;
  std::size_t from = 0;
  while (from <= run_ids.size()) {
    std::size_t comma = run_ids.find(',', from);
    if (comma == std::string::npos) comma = run_ids.size();
    std::string part = run_ids.substr(from, comma - from);
    if (!part.empty() && std::find(ids.begin(), ids.end(), part) == ids.end()) ids.push_back(part);
    from = comma + 1;
  }
  if (ids.empty() || ids.size() > kCompareMax) throw bad_request("run_ids 需要 1–6 个", Json{{"field", "run_ids"}});
  std::vector<RunRecord> runs;
  for (const auto& id : ids) runs.push_back(ready(rt, store, id));
  std::vector<std::map<std::int32_t, double>> curves;
  std::set<std::int32_t> all;
  for (const auto& r : runs) {
    Table t = store.read(r.id, "series", "ORDER BY date");
    const double initial = initial_cash_of(r);
    std::map<std::int32_t, double> curve;
    for (std::size_t i = 0; i < t.rows(); ++i) {
      const auto d = day_of(t.col("date"), i).days;
      curve[d] = t.col("equity").number(i) / initial;
      all.insert(d);
    }
    curves.push_back(std::move(curve));
  }
  schemas::RunCompare out;
  for (auto d : all) out.dates.push_back(IsoDate{d});
  std::map<std::int64_t, std::string> names;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    schemas::RunCompareSeries s;
    s.run_id = runs[k].id;
    s.label = label_of(rt, runs[k], names);
    for (auto d : all) {
      auto it = curves[k].find(d);
      s.equity.push_back(it == curves[k].end() ? std::nullopt : std::optional<double>(it->second));
    }
    Json m = backtest::core(runs[k].kind == "single" ? &runs[k].metrics : nullptr);
    m["run_id"] = s.run_id;
    m["label"] = s.label;
    out.metrics.emplace_back(m);
    out.series.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void add_backtest_routes(RouteGroup& g) {
  g.post("", [](const Call& call, const NoParams&, const schemas::BacktestRequest& body) {
     return envelope(call.rt, kSource, submit_single(call.rt, body));
   }).summary("发起回测（后台任务）");
  g.post("/walk-forward", [](const Call& call, const NoParams&, const schemas::WalkForwardRequest& body) {
     return envelope(call.rt, kSource, submit_walk_forward(call.rt, body));
   }).summary("滚动样本外（后台任务）");
  g.post("/sensitivity", [](const Call& call, const NoParams&, const schemas::SensitivityRequest& body) {
     return envelope(call.rt, kSource, submit_sensitivity(call.rt, body));
   }).summary("参数敏感性（后台任务）");
  g.get("", [](const Call& call, const schemas::RunListQuery& q) {
     db::LeftOutRows left;
     std::vector<schemas::RunBrief> out;
     auto store = backtest::run_store(call.rt);
     for (const auto& r : store->list(q.strategy_id, q.kind, q.limit))
       out.push_back(backtest::run_brief(r.status == "queued" || r.status == "running" ? current(call.rt, *store, r.id) : r));
     auto e = envelope(call.rt, kSource, std::move(out));
     e.meta.note = left.note();
     return e;
   }).summary("回测列表");
  // Before the run-id paths, so that "compare" is never taken as a run id.
  g.get("/compare", [](const Call& call, const schemas::RunCompareQuery& q) {
     return envelope(call.rt, kSource, compare(call.rt, *backtest::run_store(call.rt), q.run_ids));
   }).summary("对比多次回测（最多 6 个）");
  g.get("/{run_id}", [](const Call& call, const schemas::RunPath& p) {
     return envelope(call.rt, kSource, run_of(current(call.rt, *backtest::run_store(call.rt), p.run_id)));
   }).summary("回测详情");
  g.del("/{run_id}", [](const Call& call, const schemas::RunPath& p) {
     auto store = backtest::run_store(call.rt);
     RunRecord r = store->get(p.run_id);
     if ((r.status == "queued" || r.status == "running") && r.job_id && call.rt.jobs) call.rt.jobs->cancel(*r.job_id);
     store->remove(p.run_id);
     return envelope(call.rt, kSource, Empty{});
   }).summary("删除回测");
  g.get("/{run_id}/series", [](const Call& call, const schemas::RunPath& p) {
     auto store = backtest::run_store(call.rt);
     ready(call.rt, *store, p.run_id);
     return envelope(call.rt, kSource, series_of(store->read(p.run_id, "series", "ORDER BY date")));
   }).summary("每日净值序列");
  g.get("/{run_id}/monthly", [](const Call& call, const schemas::RunPath& p) {
     auto store = backtest::run_store(call.rt);
     RunRecord r = ready(call.rt, *store, p.run_id);
     return envelope(call.rt, kSource, monthly_of(store->read(p.run_id, "series", "ORDER BY date"), initial_cash_of(r)));
   }).summary("月度收益");
  g.get("/{run_id}/trades", [](const Call& call, const schemas::RunTradesQuery& q) {
     return envelope(call.rt, kSource, trades_page(call.rt, *backtest::run_store(call.rt), q));
   }).summary("交易记录（按入场日期倒序分页）");
  g.get("/{run_id}/marks", [](const Call& call, const schemas::RunMarksQuery& q) {
     return envelope(call.rt, kSource, marks_of(call.rt, *backtest::run_store(call.rt), q));
   }).summary("K 线上的入场 / 离场标记");
  g.get("/{run_id}/holdings", [](const Call& call, const schemas::RunHoldingsQuery& q) {
     return envelope(call.rt, kSource, holdings_of(call.rt, *backtest::run_store(call.rt), q));
   }).summary("某天的持仓（默认最后一天）");
}

}  // namespace qx::api
