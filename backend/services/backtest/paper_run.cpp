// Advancing paper accounts: one version's run from its signal day over the
// days not yet written, each day a fresh simulation from the signal day,
// and the walk over every paper-enabled version.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "services/alerts/alert_engine.h"
#include "services/backtest/job.h"
#include "services/backtest/paper.h"
#include "services/backtest/strategies.h"
#include "services/backtest/runner.h"
#include "services/strategy_code/pool.h"

namespace qx::backtest::paper {

namespace {

// The name under which the warnings of run_version and run_all reach the log.
const log::Logger paper_log("quibex.backtest.paper");

struct VersionRow {
  std::int64_t id = 0;
  std::string strategy_name;
  std::int64_t version = 0;
  bool push_enabled = false;
  Json snapshot;
};

// An unknown id throws not_found. The LEFT JOIN keeps a version whose strategy row is gone, and
// its name then reads as an empty string.
VersionRow version_row(Runtime& rt, std::int64_t id) {
  auto r = user_db(rt).one(
      "SELECT v.id, s.name, v.version, v.push_enabled, v.snapshot FROM strategy_versions v "
      "LEFT JOIN strategies s ON s.id = v.strategy_id WHERE v.id = ?",
      {id});
  if (!r) throw not_found("version", Json(id));
  return {(*r)[0].as_int(), (*r)[1].opt_text().value_or(""), (*r)[2].as_int(), (*r)[3].as_int() != 0,
          parse_json_or_throw((*r)[4].as_text(), "strategy_versions")};
}

// A snapshot without a mode counts as blocks. A definition that is no object, or a code that is no
// string, is left unset here rather than refused. The parameters come from the parsed settings,
// not from the snapshot's JSON.
strategy::StrategySpec spec_of(const Json& snapshot, const schemas::BacktestSettings& settings) {
  strategy::StrategySpec spec;
  spec.mode = snapshot.value("mode", std::string("blocks"));
  if (snapshot.contains("definition") && snapshot["definition"].is_object())
    spec.definition = std::make_shared<const Json>(snapshot["definition"]);
  if (snapshot.contains("code") && snapshot["code"].is_string()) spec.code = snapshot["code"].get<std::string>();
  spec.params = settings.params.items;
  return spec;
}

// What one version's run prepared: the data, the signal matrices and the
// simulation's fixed inputs.
struct Run {
  Prepared prepared;
  Signals signals;
  SimSettings sim;
  // Days since 1970-01-01. last_day is the last day that may be written, even when the prepared
  // range reaches one day further.
  std::int32_t signal_day = 0, last_day = 0;
};

// Loads the data once and computes the signals for the whole range, so that the loop in
// run_version only has to simulate. Returns nothing when the last day lies before the signal day,
// which run_version turns into zero days written. A last_day given by the caller wins over the
// market's last session.
std::optional<Run> prepare_run(Runtime& rt, const VersionRow& v, const Account& acc,
                               std::optional<std::int32_t> last_day, jobs::JobContext* ctx) {
  if (!rt.duck) throw internal_error();
  schemas::BacktestSettings settings = snapshot_settings(v.snapshot);
  const std::string market = settings.market;
  // Signals start one session ahead of the account's start date, so that the orders they leave can
  // fill on the start date itself.
  const std::int32_t signal_day = prev_trading_day(market, acc.start_date);
  const std::int32_t last = last_day.value_or(last_session_date(market, rt.now()));
  if (last < signal_day) return std::nullopt;

  schemas::BacktestSettings run = settings;
  run.start = IsoDate{signal_day};
  // resolve refuses a start that is not before the end, so a run whose last day is the signal day
  // is stretched by one day: 20000 and 20000 become 20000 to 20001. The loop in run_version still
  // stops at last_day, so the added day is never written.
  run.end = IsoDate{std::max(last, signal_day + 1)};
  run.initial_cash = acc.initial_cash;
  const strategy::StrategySpec spec = spec_of(v.snapshot, settings);
  std::vector<std::string> symbols = universe(*rt.duck, settings, universe_sources(rt));

  Run r{prepare(*rt.duck, spec, run, symbols, rt.now(), 1), {}, {}, signal_day, last};
  // A code strategy never runs in the backend: one worker is enough for
  // the few symbols of a paper account, and it keeps the machine free.
  std::unique_ptr<strategy::Pool> pool = spec.blocks() ? nullptr : strategy::make_pool(spec.mode, 1);
  std::function<void()> cancelled;
  if (ctx) cancelled = [ctx] { ctx->check_cancelled(); };
  // The pool is stopped on both ways out, since a cancelled job or a failing strategy can throw in
  // the middle of the computation. Block strategies have no pool to stop.
  try {
    r.signals = compute_signals(r.prepared, {}, pool.get(), cancelled);
  } catch (...) {
    if (pool) pool->stop();
    throw;
  }
  if (pool) pool->stop();
  // The daily simulations read the days, the benchmark closes and the signals, so the payloads are
  // dropped before that loop begins.
  r.prepared.payloads.reset();
  r.sim = sim_settings(r.prepared.resolved);
  return r;
}

// Simulates from the first prepared day through days[k] and no further. write_day relies on this,
// because it takes the output's last row as its own day. The input points into run, which must
// outlive the call.
Output simulate_through(const Run& run, std::size_t k, const std::string& market) {
  const auto& days = run.prepared.data.days;
  SimInput in;
  in.m = &run.signals.combo.m;
  in.days = days;
  in.bench_close = run.prepared.data.bench_close;
  in.settings = run.sim;
  in.risk = run.signals.combo.risk;
  in.entry_reason = run.signals.combo.entry_reason;
  in.exit_reason = run.signals.combo.exit_reason;
  in.first = 0;
  // The end is exclusive: k = 2 covers the indexes 0, 1 and 2.
  in.last = k + 1;
  // The last prepared day has no successor in the data, so the calendar supplies it.
  in.next_day = k + 1 < days.size() ? days[k + 1] : next_trading_day(market, days[k]);
  return simulate(in);
}

// The refusal of a settled order that the simulation did not fill.
std::string rejection(const Output& out, const Matrices& m, std::int32_t day, const std::string& symbol,
                      const std::string& side, const std::set<std::string>& held_before, std::size_t held_now,
                      std::int64_t max_positions) {
  // A refusal the engine recorded for this day, symbol and side comes first; the reasons further
  // down are inferred from the holdings only when there is none.
  for (const auto& r : out.rejected) {
    if (r.date == day && m.symbols[static_cast<std::size_t>(r.col)] == symbol &&
        (r.side == Side::entry) == (side == "entry"))
      return std::string(r.reason);
  }
  if (side == "exit") return NOT_HELD;
  // The order of these checks decides the reason: a symbol already held is named ahead of full
  // slots, and full slots ahead of cash. With max_positions 5, five holdings on the day give
  // SLOTS_FULL and four give NO_CASH.
  if (held_before.count(symbol)) return HELD_ALREADY;
  if (static_cast<std::int64_t>(held_now) >= max_positions) return SLOTS_FULL;
  return NO_CASH;
}

// Settles the orders decided after the previous day's close, writes day d's
// equity and holdings. Inside the day's transaction.
void write_day(db::SQLiteConnection& conn, std::int64_t version_id, const Output& out, const Matrices& m,
               std::int32_t prev, std::int32_t d, std::int64_t max_positions) {
  // Read before the DELETE further down, while the table still holds the positions of the previous
  // written day.
  std::set<std::string> held_before;
  for (const auto& r : conn.query("SELECT symbol FROM paper_positions WHERE version_id = ?", {version_id}))
    held_before.insert(r[0].as_text());
  std::vector<const HoldingRow*> holdings;
  for (const auto& h : out.holdings)
    if (h.date == d) holdings.push_back(&h);

  // Fills are matched to orders by symbol, with entries and exits kept apart because one symbol
  // may have both on the same day. The output ends on day d, so a trade without an exit date is
  // still open then.
  std::map<std::string, const Trade*> entered, exited, open;
  for (const auto& t : out.trades) {
    if (t.entry_date == d) entered[t.symbol] = &t;
    if (t.exit_date && *t.exit_date == d) exited[t.symbol] = &t;
    if (!t.exit_date) open[t.symbol] = &t;
  }
  const std::string exec = iso_date(d);
  // Only orders signalled on prev are taken, and each one ends as filled or rejected; none is
  // carried over to a later day.
  for (const auto& o : conn.query(
           "SELECT id, symbol, side FROM paper_orders WHERE version_id = ? AND signal_date = ? AND status = 'pending' "
           "ORDER BY id",
           {version_id, iso_date(prev)})) {
    const std::string symbol = o[1].as_text(), side = o[2].as_text();
    const auto& filled = side == "entry" ? entered : exited;
    auto it = filled.find(symbol);
    if (it != filled.end()) {
      const Trade& t = *it->second;
      // An exit that records no quantity of its own takes the quantity of the entry.
      const double qty = side == "entry" ? t.qty : t.exit_qty.value_or(t.qty);
      const double price = side == "entry" ? t.entry_price : t.exit_price.value_or(0);
      conn.execute("UPDATE paper_orders SET status = 'filled', exec_date = ?, qty = ?, price = ? WHERE id = ?",
                   {exec, qty, price, o[0].as_int()});
    } else {
      conn.execute("UPDATE paper_orders SET status = 'rejected', exec_date = ?, reason = ? WHERE id = ?",
                   {exec, rejection(out, m, d, symbol, side, held_before, holdings.size(), max_positions),
                    o[0].as_int()});
    }
  }

  // The last row of the output is day d, as simulate_through stops there.
  const std::size_t k = out.dates.size() - 1;
  conn.execute("INSERT OR REPLACE INTO paper_equity (version_id, date, equity, cash) VALUES (?, ?, ?, ?)",
               {version_id, exec, out.equity[k], out.cash[k]});
  // Positions are rewritten whole from the day's holdings, so a symbol sold today drops out
  // without a delete of its own.
  conn.execute("DELETE FROM paper_positions WHERE version_id = ?", {version_id});
  for (const HoldingRow* h : holdings) {
    const std::string& symbol = m.symbols[static_cast<std::size_t>(h->col)];
    auto t = open.find(symbol);
    // The cost and the entry date come from the open trade, so a holding without one gets no row.
    if (t == open.end()) continue;
    const Trade& trade = *t->second;
    // Spreads the entry's total cost over the quantity now held: 100 shares bought at 10 and held
    // as 200 give 1000 / 200 = 5. A zero quantity takes the entry price instead of dividing.
    const double avg = h->qty != 0 ? trade.entry_price * trade.qty / h->qty : trade.entry_price;
    conn.execute(
        "INSERT INTO paper_positions (version_id, symbol, qty, avg_cost, entry_date) VALUES (?, ?, ?, ?, ?)",
        {version_id, symbol, h->qty, avg, iso_date(trade.entry_date)});
  }
  conn.execute("UPDATE paper_accounts SET cash = ?, equity = ? WHERE version_id = ?",
               {out.cash[k], out.equity[k], version_id});
}

// Keeps the order and length of the input. A symbol without a known name stands for itself, as do
// all of them when there is no securities store.
std::vector<std::string> display_names(Runtime& rt, const std::vector<std::string>& symbols) {
  std::map<std::string, std::string> names;
  if (rt.securities && !symbols.empty()) names = rt.securities->names(symbols);
  std::vector<std::string> out;
  for (const auto& s : symbols) {
    auto it = names.find(s);
    out.push_back(it == names.end() ? s : it->second);
  }
  return out;
}

}  // namespace

// Resumes after the account's last_date and commits day by day, so a cancelled or failed run keeps
// the days it finished. Returns the number of days settled with an equity row; the first prepared
// day only issues orders and is not counted.
std::int64_t run_version(Runtime& rt, std::int64_t version_id, std::optional<std::int32_t> last_day,
                         jobs::JobContext* ctx) {
  const VersionRow v = version_row(rt, version_id);
  const Account acc = ensure_account(rt, version_id);
  std::optional<Run> run = prepare_run(rt, v, acc, last_day, ctx);
  if (!run) return 0;
  const auto& days = run->prepared.data.days;
  const std::string market = run->prepared.resolved.s.market;
  if (days.empty()) return 0;
  // The run goes on regardless: the first day that has data then takes the part of the signal day.
  if (days.front() != run->signal_day)
    paper_log.warning("paper v{}: the benchmark has no bar on the signal day {}", version_id, iso_date(run->signal_day));

  const Matrices& m = run->signals.combo.m;
  std::int64_t written = 0;
  std::size_t done = 0;
  std::optional<Output> last_out;
  for (std::size_t k = 0; k < days.size() && days[k] <= run->last_day; ++k) {
    // last_date moves in the same transaction as the day's rows, so the days skipped here are
    // complete. Running one again would insert its pending orders a second time.
    if (acc.last_date && days[k] <= *acc.last_date) continue;
    if (ctx) ctx->check_cancelled();
    Output out = simulate_through(*run, k, market);
    auto conn = user_db(rt).connect();
    db::tx(conn, [&] {
      // The first day has no earlier orders to settle. After that each day settles the orders of
      // the day before and then records its own: at k = 1, those signalled on days[0] are settled
      // on days[1].
      if (k > 0) write_day(conn, version_id, out, m, days[k - 1], days[k], run->sim.max_positions);
      const std::string signal = iso_date(days[k]);
      for (const auto& [symbol, reason] : out.pending_exits)
        conn.execute(
            "INSERT INTO paper_orders (version_id, signal_date, symbol, side, status, reason) "
            "VALUES (?, ?, ?, 'exit', 'pending', ?)",
            {version_id, signal, symbol, reason});
      for (const auto& symbol : out.pending_entries)
        conn.execute(
            "INSERT INTO paper_orders (version_id, signal_date, symbol, side, status, reason) "
            "VALUES (?, ?, ?, 'entry', 'pending', ?)",
            {version_id, signal, symbol, run->signals.combo.entry_reason});
      conn.execute("UPDATE paper_accounts SET last_date = ?, updated_at = ? WHERE version_id = ?",
                   {signal, iso_utc(rt.now()), version_id});
    });
    // Counts the first day too, so a run that got only that far still writes the expected curve
    // although it returns 0.
    ++done;
    if (k > 0) {
      ++written;
      // Reached only after the transaction has returned, so a day that failed to write is not
      // announced.
      if (v.push_enabled && rt.alerts && (!out.pending_entries.empty() || !out.pending_exits.empty())) {
        PaperDay day;
        day.version_id = version_id;
        day.strategy_name = v.strategy_name;
        day.version = v.version;
        day.date = iso_date(days[k]);
        day.entries = display_names(rt, out.pending_entries);
        std::vector<std::string> exits;
        for (const auto& e : out.pending_exits) exits.push_back(e.first);
        day.exits = display_names(rt, exits);
        rt.alerts->on_paper(day);
      }
    }
    // Moved last, since the alert still reads the pending orders of out.
    last_out = std::move(out);
  }
  if (done > 0) {
    // Each output starts at the first prepared day, so the latest one alone carries the whole
    // curve.
    write_expected(rt, version_id, {last_out->dates, last_out->equity, last_out->benchmark});
    check_deviation(rt, version_id);
  }
  return written;
}

// Walks the versions in id order. A QxError from one version is logged and counted, and the walk
// goes on; an exception of another type ends it.
Json run_all(Runtime& rt, std::optional<std::string> market, jobs::JobContext* ctx) {
  auto rows = user_db(rt).query("SELECT id, snapshot FROM strategy_versions WHERE paper_enabled = 1 ORDER BY id");
  std::int64_t days = 0, failed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t id = rows[i][0].as_int();
    if (market) {
      // The market is read from the snapshot first, so a version of another market is passed over
      // before its data are loaded. A snapshot without a settings object or a market counts as cn.
      Json snapshot = parse_json(rows[i][1].as_text());
      const Json* s = snapshot.is_object() && snapshot.contains("settings") ? &snapshot["settings"] : nullptr;
      const std::string m = s && s->is_object() ? s->value("market", std::string("cn")) : "cn";
      if (m != *market) continue;
    }
    if (ctx) {
      ctx->check_cancelled();
      ctx->progress(static_cast<double>(i), static_cast<double>(rows.size()), "v" + std::to_string(id));
    }
    try {
      days += run_version(rt, id, std::nullopt, ctx);
    } catch (const QxError& e) {
      paper_log.warning("paper v{}: {}", id, e.message());
      ++failed;
    }
  }
  return Json{{"versions", static_cast<std::int64_t>(rows.size())}, {"days", days}, {"failed", failed}};
}

}  // namespace qx::backtest::paper
