/*
 * Stores daily option chains and volatility rows, and fills in past implied volatility from
 * exchange figures. The task body run takes the market and the underlyings from the job parameters
 * or the clock and passes them to snapshot, which groups them by market and calls snapshot_one for
 * each. snapshot_one gathers the chain and closes first and only then opens its write transaction.
 * After the snapshot, run starts backfill_sse_iv if a Shanghai underlying was listed and the sync
 * state holds no earlier success. Both paths build the volatility row with iv_row, so its columns
 * stay the same.
 */
#include "services/derivatives/options_snap.h"

#include <algorithm>
#include <map>
#include <set>
#include <typeinfo>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_table.h"
#include "services/derivatives/options_vol.h"
#include "services/market/stock_common.h"

namespace qx::options {
namespace {

const log::Logger lg("quibex.options.snap");

// An empty value becomes a null cell instead of being dropped, so the column keeps the same row
// count as its neighbours in the table.
Column f64_col(std::string name, const std::vector<std::optional<double>>& v) {
  Column c(std::move(name), ColType::F64);
  c.reserve(v.size());
  for (const auto& x : v) {
    if (x) c.push(*x);
    else c.push_null();
  }
  return c;
}

// The iv_daily row of an underlying and date (columns in table order).
Table iv_row(std::string_view underlying, std::int32_t date, std::optional<double> iv30, std::span<const double> closes,
             std::string_view source) {
  Column u("underlying", ColType::Text), d("date", ColType::Date), src("source", ColType::Text);
  u.push_text(std::string(underlying));
  d.push_int(date);
  src.push_text(std::string(source));
  // hv needs one close more than the returns it measures: hv20 stays null below 21 usable closes
  // and hv60 below 61. The row is built all the same, with nulls in those cells.
  return Table({u, d, f64_col("iv30", {iv30}), f64_col("hv20", {hv(closes, 20)}), f64_col("hv60", {hv(closes, 60)}),
                src});
}

void write_iv_row(Runtime& rt, std::string_view underlying, std::int32_t date, std::optional<double> iv30,
                  std::span<const double> closes, std::string_view source) {
  rt.duck->upsert_df("iv_daily", iv_row(underlying, date, iv30, closes, source));
}

std::string error_text(const std::exception& e) {
  if (auto* q = dynamic_cast<const QxError*>(&e)) return q->message();
  std::string w = e.what();
  // An exception with an empty text is reported by its type name, so the log line and the failed
  // entry still say something.
  return w.empty() ? typeid(e).name() : w;
}

}  // namespace

UsCalendarUpdate& us_calendar_update() {
  // The static inside the function is built at the first call, so an installer may run before or
  // after other globals are set up. All callers share this one object and assigning to it takes no
  // lock, so set it before snapshot jobs start.
  static UsCalendarUpdate hook;
  return hook;
}

std::vector<std::pair<std::int32_t, double>> underlying_closes(Runtime& rt, std::string_view symbol,
                                                               std::optional<std::int32_t> last_date) {
  auto read = [&] {
    std::vector<std::pair<std::int32_t, double>> out;
    if (!rt.bars_repo) return out;
    Table t = rt.bars_repo->daily(symbol);
    for (std::size_t i = 0; i < t.rows(); ++i) {
      auto d = date_cell(t, "date", i);
      auto c = num_cell(t, "close", i);
      if (!d || !c || (last_date && *d > *last_date)) continue;
      out.emplace_back(*d, *c);
    }
    return out;
  };
  auto closes = read();
  // 61 closes give the 60 returns that hv60 needs. A call with last_date returns here whatever the
  // count, so it reads the store and never fetches.
  if (last_date || closes.size() >= 61 || !rt.bars_repo) return closes;
  try {
    // Index symbols come from the index history, not the ETF one.
    const bool us = symbol.starts_with("US:"), usi = symbol.starts_with("USI:");
    FetchResult r = usi  ? fetch_cap(rt, "us.index", Json{{"symbol", symbol}, {"period", "1y"}})
                    : us ? fetch_cap(rt, "us.daily", Json{{"symbol", symbol}, {"period", "1y"}})
                         : fetch_cap(rt, "cn.etf_daily", Json{{"symbol", symbol}});
    // The fetched bars go through the store and are read back, so the result joins them with bars
    // stored earlier. An empty answer changes nothing and the second read returns the same short
    // list.
    if (r.df && !r.df->empty()) rt.bars_repo->upsert_daily(symbol, *r.df, r.source);
    closes = read();
  } catch (const std::exception& e) {
    lg.warning("options_snap: {} 日线不可用：{}", symbol, error_text(e));
  }
  return closes;
}

SnapOne snapshot_one(Runtime& rt, std::string_view underlying, std::int32_t snap_date) {
  ChainRows c = chain_rows(rt, underlying, false);
  // These are pointers into c.rows, so c must stay alive and its rows unmoved until the columns
  // below are filled.
  std::vector<const OptionRow*> kept;
  for (const auto& r : c.rows) {
    if (r.dte <= MAX_DTE) kept.push_back(&r);
  }
  SnapOne out;
  out.rows = std::int64_t(kept.size());
  // This is the figure of the whole chain; the MAX_DTE cut above limits the stored rows and does
  // not change it.
  out.iv30 = c.iv30;
  const std::string source = c.meta.source.value_or("computed");
  Table chain;
  if (!kept.empty()) {
    Column u("underlying", ColType::Text), sd("snap_date", ColType::Date), contract("contract", ColType::Text),
        expiry("expiry", ColType::Date), cp("cp", ColType::Text), src("source", ColType::Text),
        gs("greeks_source", ColType::Text), ts("ts", ColType::Instant);
    // The vectors and the columns above run in parallel: each turn of the loop must push exactly
    // one entry, null or not, to each of them, or the values of different contracts would be mixed
    // in a row.
    std::vector<std::optional<double>> strike, bid, ask, last, iv, delta, gamma, theta, vega, oi, volume, mult, price;
    for (const OptionRow* r : kept) {
      u.push_text(std::string(underlying));
      sd.push_int(snap_date);
      contract.push_text(r->contract);
      expiry.push_int(r->expiry.days);
      cp.push_text(r->cp);
      src.push_text(c.meta.source.value_or(""));
      gs.push_text(r->greeks_source);
      if (c.meta.as_of) ts.push_int(to_micros(c.meta.as_of->instant));
      else ts.push_null();
      strike.push_back(r->strike);
      bid.push_back(r->bid);
      ask.push_back(r->ask);
      last.push_back(r->last);
      iv.push_back(r->iv);
      delta.push_back(r->delta);
      gamma.push_back(r->gamma);
      theta.push_back(r->theta);
      vega.push_back(r->vega);
      oi.push_back(r->oi);
      volume.push_back(r->volume);
      mult.push_back(r->multiplier);
      // The chain's one underlying price is repeated in each row, so a reader of the table finds
      // it without a second look-up.
      price.push_back(c.underlying_price);
    }
    Table frame({u, sd, contract, expiry, f64_col("strike", strike), cp, f64_col("bid", bid), f64_col("ask", ask),
                 f64_col("last", last), f64_col("iv", iv), f64_col("delta", delta), f64_col("gamma", gamma),
                 f64_col("theta", theta), f64_col("vega", vega), f64_col("oi", oi), f64_col("volume", volume),
                 f64_col("multiplier", mult), src, gs, f64_col("underlying_price", price), ts});
    chain = std::move(frame);
  }
  std::vector<double> closes;
  // This may go to the network and writes bars to the store, so it comes before the write block
  // and does not hold the transaction open.
  for (const auto& [d, v] : underlying_closes(rt, underlying)) closes.push_back(v);
  const Table iv = iv_row(underlying, snap_date, c.iv30, closes, source);
  // The date's chain rows and its volatility row change together: a run cut
  // short leaves the old pair or the new one.
  const db::Params key{std::string(underlying), db::DateDays{snap_date}};
  rt.duck->write([&](db::DuckCursor& cur) {
    // With no contract kept, chain has no rows: the chain rows already stored for that date stay,
    // and the volatility row alone is replaced.
    if (!chain.empty()) {
      cur.execute("DELETE FROM options_chain_snap WHERE underlying = ? AND snap_date = ?", key);
      cur.append("options_chain_snap", chain);
    }
    cur.execute("DELETE FROM iv_daily WHERE underlying = ? AND date = ?", key);
    cur.append("iv_daily", iv);
  });
  return out;
}

Json snapshot(Runtime& rt, const std::vector<std::string>& underlyings, jobs::JobContext* ctx) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> groups;
  Json failed = Json::array(), done_list = Json::array();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& u : underlyings) {
    // A repeated underlying is taken once, so it is neither fetched twice nor counted twice in
    // total. One that market_of rejects goes to failed and does not count towards total either.
    if (!seen.insert(u).second) continue;
    std::string market;
    try {
      market = market_of(u);
    } catch (const QxError&) {
      failed.push_back(Json{{"underlying", u}, {"error", "不支持的标的"}});
      continue;
    }
    // order remembers the markets as first met, which the sorted map would lose: underlyings of
    // us, cn, us are run as the us group of two, then cn.
    if (!groups.count(market)) order.push_back(market);
    groups[market].push_back(u);
    ++total;
  }
  std::size_t pos = 0;
  std::int64_t done = 0;
  for (const auto& market : order) {
    // The date is fixed once per market, so a group that takes long to fetch is still stored under
    // a single snap_date.
    const std::int32_t snap_date = last_session_date(market, rt.now());
    for (const auto& u : groups[market]) {
      if (ctx) {
        ctx->check_cancelled();
        // Progress is reported before the work: the first of four underlyings shows 0 of 4 and the
        // last 3 of 4.
        ctx->progress(double(pos), double(total), u);
      }
      ++pos;
      try {
        snapshot_one(rt, u, snap_date);
        ++done;
        done_list.push_back(u);
      } catch (const jobs::JobCancelled&) {
        // Cancellation and database errors have handlers ahead of the general one, which would
        // turn what it catches into a failed entry and go on to the next underlying.
        throw;
      } catch (const db::DuckError&) {
        throw;  // a database failure fails the job, not the underlying
      } catch (const std::exception& e) {
        lg.warning("options_snap: {} failed: {}", u, error_text(e));
        failed.push_back(Json{{"underlying", u}, {"error", error_text(e)}});
      }
    }
    // The refresh runs once after the whole US group and also gets the underlyings whose snapshot
    // failed. Its own failure adds a us.calendar entry and leaves done as it is.
    if (market == "us" && !groups[market].empty()) {
      auto& update = us_calendar_update();
      if (update) {
        try {
          update(rt, groups[market], local_today(rt, "us"));
        } catch (const std::exception& e) {
          failed.push_back(Json{{"underlying", "us.calendar"}, {"error", typeid(e).name()}});
        }
      } else {
        lg.info("options_snap: the US event calendar is not built; earnings and dividends not refreshed");
      }
    }
  }
  return Json{{"done", done}, {"failed", failed}, {"underlyings", done_list}};
}

std::int64_t backfill_sse_iv(Runtime& rt, jobs::JobContext* ctx, int days, std::optional<std::int32_t> end_in) {
  // By default the range ends one trading day before the last session, because that session's row
  // is the daily snapshot's to write.
  const std::int32_t end = end_in ? *end_in : prev_trading_day("cn", last_session_date("cn", rt.now()));
  std::vector<std::string> syms;
  for (const auto& u : CN_UNDERLYINGS) syms.emplace_back(u.symbol);
  std::set<std::pair<std::string, std::int32_t>> have;
  std::set<std::int32_t> any;
  Table stored = rt.duck->df("SELECT underlying, date FROM iv_daily WHERE underlying = ANY(?)", {syms});
  for (std::size_t i = 0; i < stored.rows(); ++i) {
    const std::int32_t d = *date_cell(stored, "date", i);
    have.emplace(std::string(*stored.col("underlying").text(i)), d);
    any.insert(d);
  }
  std::vector<std::int32_t> dates;
  for (std::int32_t d : trading_days("cn", end - days, end)) {
    if (!any.count(d)) dates.push_back(d);
  }
  std::map<std::string, std::vector<std::pair<std::int32_t, double>>> closes;
  // The order of these two loops matters. Calls without a date may fetch missing bars into the
  // store; calls with end only read it. Without the first loop a thin store would leave hv20 and
  // hv60 null.
  for (const auto& s : syms) underlying_closes(rt, s);
  for (const auto& s : syms) closes[s] = underlying_closes(rt, s, end);
  std::int64_t written = 0;
  for (std::size_t k = 0; k < dates.size(); ++k) {
    const std::int32_t date = dates[k];
    if (ctx) {
      // Cancellation is checked between dates. Each row is written by its own call, so those
      // written before a cancel stay.
      ctx->check_cancelled();
      ctx->progress(double(k), double(dates.size()), "回补 IV " + iso_date(date));
    }
    Table greeks;
    try {
      FetchResult r = fetch_cap(rt, "opt.sse_greeks", Json{{"date", iso_date(date)}});
      if (r.df) greeks = *r.df;
    } catch (const std::exception& e) {
      lg.info("options_iv_backfill: {} skipped: {}", iso_date(date), error_text(e));
      // A date whose figures can't be fetched is left without rows, and the loop goes on with the
      // next one.
      continue;
    }
    for (const auto& s : syms) {
      if (have.count({s, date})) continue;
      // SH:510050 becomes 510050, the prefix by which the contracts of this underlying are picked
      // from a table that covers the whole date.
      const std::string code = s.substr(s.find(':') + 1);
      std::vector<OptionRow> rows;
      for (std::size_t i = 0; i < greeks.rows(); ++i) {
        auto contract = greeks.col("contract").text(i);
        if (!contract || !contract->starts_with(code)) continue;
        auto parsed = parse_sse(*contract, s);
        auto iv = num_cell(greeks, "iv", i);
        if (!parsed || !iv || *iv <= 0) continue;
        OptionRow r;
        r.cp = parsed->cp;
        r.strike = parsed->strike;
        // Days to expiry count from the past date being filled, not from today: for 2024-02-26 a
        // contract expiring on 2024-03-27 has 30.
        r.dte = std::int64_t(parsed->expiry) - date;
        r.iv = iv;
        r.delta = num_cell(greeks, "delta", i);
        rows.push_back(std::move(r));
      }
      // No spot price is passed, so the at-the-money contract is found by the delta nearest 0.5 in
      // size; that is why delta is copied into the rows above. If no value results, no row is
      // written.
      auto v = iv30(rows, std::nullopt);
      if (!v) continue;
      std::vector<double> upto;
      for (const auto& [d, c] : closes[s]) {
        // Closes after the date are left out, so the historical volatility is the one that could
        // be known on that day.
        if (d <= date) upto.push_back(c);
      }
      write_iv_row(rt, s, date, v, upto, "sse");
      ++written;
    }
  }
  // The mark is set once the loop has ended, also when some dates were skipped. A cancel or a
  // database error leaves before it, so the next run that touches a Shanghai underlying starts the
  // backfill again.
  if (rt.sync_state) rt.sync_state->mark_success(IV_BACKFILL_TASK, "cn");
  return written;
}

Json run(Runtime& rt, jobs::JobContext& ctx) {
  const Json& p = ctx.params();
  std::string market;
  if (p.is_object() && p.contains("market") && p["market"].is_string()) {
    market = p["market"].get<std::string>();
  } else {
    // The Shanghai time of day decides when no market is given: a run at 05:30 takes us, the New
    // York session having ended by then, and one at 16:00 takes cn.
    market = tz::to_local(rt.now(), tz::Zone::Shanghai).time_since_epoch() % std::chrono::days(1) <
                     std::chrono::hours(12)
                 ? "us"
                 : "cn";
  }
  std::vector<std::string> unds;
  const bool given = p.is_object() && p.contains("underlyings") && p["underlyings"].is_array();
  if (given) {
    for (const auto& u : p["underlyings"]) {
      if (u.is_string()) unds.push_back(u.get<std::string>());
    }
  } else if (market == "us") {
    unds = us_scope(rt, 60);
  } else {
    // This check guards the default Shanghai list alone; underlyings named in the parameters are
    // taken on any day. The early return comes before mark_success, so a skipped day is not
    // recorded as a success.
    if (!is_trading_day("cn", tz::china_date(rt.now()))) return Json{{"skipped", "非交易日"}};
    for (const auto& u : CN_UNDERLYINGS) unds.emplace_back(u.symbol);
  }
  Json result = snapshot(rt, unds, &ctx);
  if (rt.sync_state) rt.sync_state->mark_success(SNAP_TASK, market);
  // The list is tested, not the market, because given underlyings may belong to either family
  // whatever market says.
  const bool touches_cn = std::any_of(unds.begin(), unds.end(), [](const std::string& u) { return cn_name(u); });
  if (touches_cn && rt.sync_state && !rt.sync_state->has_success(IV_BACKFILL_TASK, "cn")) {
    result["iv_backfill"] = backfill_sse_iv(rt, &ctx);
  }
  return result;
}

}  // namespace qx::options
