/*
 * Measures how stocks fared after each signal and answers which stocks a signal hit on a day.
 * compute_stats reads the stored events, groups their forward returns by signal, universe and
 * horizon, sets each group against a baseline of ordinary stock days from the same dates, and
 * replaces the contents of signal_stats. defs_with_stats reads that table back, and hits combines
 * its result with one day's events, so statistics appear there only after compute_stats has run.
 * The state shared between these steps is in the database, not in memory.
 */
#include "services/screener/signal_stats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/table.h"
#include "core/db/duck.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "schemas/screener.h"
#include "services/screener/screen_runs.h"
#include "services/screener/signal_defs.h"
#include "services/screener/signals.h"

namespace qx::screener {
namespace {

// Throws when the runtime has no database, so callers can use the reference without a check;
// hit_symbols avoids this helper because it answers with an empty set instead.
db::DuckDB& stats_db(Runtime& rt) {
  if (!rt.duck) throw internal_error();
  return *rt.duck;
}

struct StoredEvent {
  std::string signal_id, symbol;
  std::int32_t date = 0;
  // Percent values, as stored; an empty one means the event does not count at that horizon.
  std::optional<double> ret[2];  // 5 and 20 bars
  std::optional<double> dd20;
};

// One sample's baseline request and its running sums.
struct Baseline {
  int horizon = 5;
  std::int32_t s0 = 0, s1 = 0;
  // Borrowed pointer: the set must outlive run_baselines.
  const std::set<std::string>* members = nullptr;  // null: every stock
  std::int64_t n = 0, wins = 0;
  double sum = 0;
};

// Accumulates every baseline over one pass of the A-share bars in batches:
// a row's return is the adjusted close h rows later over the next row's
// adjusted open, counted for a sample when the row lies in s0..s1 and the
// exit bar within s1 + FWD_LOOKAHEAD_DAYS.
void run_baselines(Runtime& rt, std::vector<Baseline>& bases) {
  // The next line reads the first element, so an empty list has to leave here.
  if (bases.empty()) return;
  // The widest span over all samples is loaded once, and each sample then picks its own dates from
  // it.
  std::int32_t lo = bases.front().s0, hi = bases.front().s1;
  for (const auto& b : bases) {
    lo = std::min(lo, b.s0);
    hi = std::max(hi, b.s1);
  }
  std::vector<std::string> all;
  for (const auto& r : stats_db(rt).rows("SELECT symbol FROM securities WHERE market = 'cn' AND type = 'stock' ORDER BY symbol"))
    all.push_back(r[0].as_text());
  // Batches limit how many stocks' bars are held at once: 450 symbols load as 200, 200 and 50.
  for (std::size_t k = 0; k < all.size(); k += SIGNAL_CHUNK) {
    const std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(k),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), k + SIGNAL_CHUNK)));
    // The extra days after the last sample date supply exit bars for rows near the end of the
    // window.
    for (const auto& [symbol, f] : load_hfq(rt, batch, lo, hi + FWD_LOOKAHEAD_DAYS)) {
      const std::size_t n = f.size();
      for (auto& b : bases) {
        if (b.members != nullptr && !b.members->contains(symbol)) continue;
        const std::size_t h = static_cast<std::size_t>(b.horizon);
        const std::int32_t cap = b.s1 + FWD_LOOKAHEAD_DAYS;
        // The binary search relies on each stock's dates being ascending.
        auto first = std::lower_bound(f.date.begin(), f.date.end(), b.s0) - f.date.begin();
        // Since h is at least 1, i + h < n also keeps the entry row i + 1 within range.
        for (auto i = static_cast<std::size_t>(first); i + h < n && f.date[i] <= b.s1; ++i) {
          // Horizons count rows, not calendar days, so a long trading halt can push the exit far
          // out. Dates ascend, so once one exit is past the cap all later ones are too, and the
          // loop can stop.
          if (f.date[i + h] > cap) break;
          // With h = 5, an open of 10 on row i + 1 and a close of 10.5 on row i + 5 give 0.05.
          // This is a fraction, unlike the stored event returns.
          const double r = f.close[i + h] / f.open[i + 1] - 1;
          // A missing price or a zero open gives NaN or infinity, which would spoil the whole sum.
          if (!std::isfinite(r)) continue;
          ++b.n;
          b.wins += r > 0 ? 1 : 0;
          b.sum += r;
        }
      }
    }
  }
}

// Turns NaN and infinity into an empty value, so they are reported as missing.
std::optional<double> opt(double v) { return std::isfinite(v) ? std::optional(v) : std::nullopt; }

}  // namespace

// Produces one row for each universe, signal and horizon, including combinations without events,
// and returns the number of rows written.
std::int64_t compute_stats(Runtime& rt, std::optional<SysTime> now) {
  std::vector<StoredEvent> events;
  // IS NOT TRUE also keeps events whose entry_blocked is null; a plain NOT would drop them.
  for (const auto& r : stats_db(rt).rows(
           "SELECT signal_id, symbol, date, fwd_ret_5_pct, fwd_ret_20_pct, fwd_max_dd_20_pct FROM signal_events "
           "WHERE entry_blocked IS NOT TRUE")) {
    StoredEvent e{r[0].as_text(), r[1].as_text(), static_cast<std::int32_t>(r[2].as_int()), {}, {}};
    e.ret[0] = r[3].opt_double();
    e.ret[1] = r[4].opt_double();
    e.dd20 = r[5].opt_double();
    events.push_back(std::move(e));
  }
  std::map<std::string, std::set<std::string>> members;
  for (const auto u : STAT_UNIVERSES)
    if (u != "all" && rt.groups) {
      // One member list per index is applied to events of every date.
      const auto list = rt.groups->index_members(CN_INDEX(u));
      members[std::string(u)] = std::set<std::string>(list.begin(), list.end());
    }

  struct Row {
    std::string signal_id, universe;
    int horizon;
    std::vector<double> rets, dds;
    std::int32_t start = 0, end = 0;
    int base = -1;  // index into the baselines
  };
  std::vector<Row> rows;
  std::vector<Baseline> bases;
  for (const auto u : STAT_UNIVERSES) {
    // The subscript creates an empty set when no members were loaded, so that universe gets rows
    // with n = 0. Map nodes do not move, so the pointer stays valid while further sets are added.
    const std::set<std::string>* in = u == "all" ? nullptr : &members[std::string(u)];
    for (const auto& def : DEFS()) {
      // hi is the position of the horizon in STAT_HORIZONS and in StoredEvent::ret, so the two
      // must keep the same order.
      for (int hi = 0; hi < 2; ++hi) {
        Row row{def.id, std::string(u), STAT_HORIZONS[hi], {}, {}, 0, 0, -1};
        for (const auto& e : events) {
          if (e.signal_id != def.id || !e.ret[hi] || (in != nullptr && !in->contains(e.symbol))) continue;
          // An empty rets marks the first matching event, which sets both dates; these tests must
          // therefore come before the push below.
          if (row.rets.empty() || e.date < row.start) row.start = e.date;
          if (row.rets.empty() || e.date > row.end) row.end = e.date;
          row.rets.push_back(*e.ret[hi]);
          // Drawdown is measured over 20 bars only, so it is collected for the second horizon
          // alone and may have fewer values than rets.
          if (hi == 1 && e.dd20) row.dds.push_back(*e.dd20);
        }
        if (!row.rets.empty()) {
          // An index is kept instead of a pointer because bases may reallocate as it grows.
          row.base = static_cast<int>(bases.size());
          bases.push_back(Baseline{row.horizon, row.start, row.end, in, 0, 0, 0});
        }
        rows.push_back(std::move(row));
      }
    }
  }
  // Runs once after every sample is known, so the bars are read in a single pass for all of them.
  run_baselines(rt, bases);

  const SysTime at = now.value_or(rt.now());
  // The pushes below address columns by number, so this order and those indices must change
  // together. Columns from 5 on are null for an empty sample.
  Table t({Column("signal_id", ColType::Text), Column("universe", ColType::Text), Column("horizon", ColType::I64),
           Column("n", ColType::I64), Column("computed_at", ColType::Instant), Column("start_date", ColType::Date),
           Column("end_date", ColType::Date), Column("win_ratio", ColType::F64), Column("mean_ret_pct", ColType::F64),
           Column("median_ret_pct", ColType::F64), Column("mean_max_dd_pct", ColType::F64),
           Column("base_win_ratio", ColType::F64), Column("base_mean_ret_pct", ColType::F64)});
  auto& c = t.columns();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  for (auto& row : rows) {
    const auto n = static_cast<std::int64_t>(row.rets.size());
    c[0].push_text(row.signal_id);
    c[1].push_text(row.universe);
    c[2].push_int(row.horizon);
    c[3].push_int(n);
    c[4].push_int(micros);
    if (n == 0) {
      // Every column needs a value for each row, or the columns would end up with different
      // lengths.
      for (std::size_t k = 5; k < c.size(); ++k) c[k].push_null();
      continue;
    }
    c[5].push_int(row.start);
    c[6].push_int(row.end);
    double sum = 0;
    std::int64_t wins = 0;
    for (double r : row.rets) {
      sum += r;
      wins += r > 0 ? 1 : 0;
    }
    // The win ratio is a fraction from 0 to 1, while the mean and median stay in percent. A return
    // of exactly 0 is not a win.
    c[7].push(static_cast<double>(wins) / static_cast<double>(n));
    c[8].push(sum / static_cast<double>(n));
    std::sort(row.rets.begin(), row.rets.end());
    const auto m = row.rets.size() / 2;
    // For an even count the two middle values are averaged: 1, 2, 4, 9 gives m = 2 and (2 + 4) / 2
    // = 3.
    c[9].push(row.rets.size() % 2 == 1 ? row.rets[m] : (row.rets[m - 1] + row.rets[m]) / 2);
    if (row.horizon == 20 && !row.dds.empty()) {
      double s = 0;
      for (double d : row.dds) s += d;
      c[10].push(s / static_cast<double>(row.dds.size()));
    } else {
      c[10].push_null();
    }
    // The index is valid here because a baseline was added for every row with at least one return.
    const Baseline& b = bases[static_cast<std::size_t>(row.base)];
    if (b.n > 0) {
      c[11].push(static_cast<double>(b.wins) / static_cast<double>(b.n));
      // Baseline returns are fractions, so they are scaled to match the percent columns: a sum of
      // 0.03 over 2 rows gives 1.5.
      c[12].push(b.sum / static_cast<double>(b.n) * 100);
    } else {
      c[11].push_null();
      c[12].push_null();
    }
  }
  // Clearing first removes rows for signals or universes that are no longer produced, which an
  // upsert alone would leave behind.
  stats_db(rt).execute("DELETE FROM signal_stats");
  stats_db(rt).upsert_df("signal_stats", t);
  return static_cast<std::int64_t>(t.rows());
}

// Lists every definition in DEFS order, with an empty stats list for a signal that has no stored
// rows.
std::vector<schemas::SignalDef> defs_with_stats(Runtime& rt) {
  std::map<std::string, std::vector<schemas::SignalStatRow>> stats;
  for (const auto& r : stats_db(rt).rows(
           "SELECT signal_id, universe, horizon, n, win_ratio, mean_ret_pct, median_ret_pct, mean_max_dd_pct, "
           "base_win_ratio, base_mean_ret_pct, start_date, end_date FROM signal_stats ORDER BY universe, horizon")) {
    schemas::SignalStatRow s;
    s.universe = r[1].as_text();
    s.horizon = r[2].as_int();
    s.n = r[3].opt_int().value_or(0);
    // The order of these pointers must match columns 4 to 9 of the query.
    std::optional<double>* nums[] = {&s.win_ratio,      &s.mean_ret_pct,   &s.median_ret_pct,
                                     &s.mean_max_dd_pct, &s.base_win_ratio, &s.base_mean_ret_pct};
    for (std::size_t k = 0; k < 6; ++k) *nums[k] = r[4 + k].is_null() ? std::nullopt : opt(r[4 + k].as_double());
    if (!r[10].is_null()) s.start_date = IsoDate{static_cast<std::int32_t>(r[10].as_int())};
    if (!r[11].is_null()) s.end_date = IsoDate{static_cast<std::int32_t>(r[11].as_int())};
    stats[r[0].as_text()].push_back(std::move(s));
  }
  std::vector<schemas::SignalDef> out;
  for (const auto& d : DEFS()) {
    schemas::SignalDef s;
    s.id = d.id;
    s.name = d.name;
    s.description = d.description;
    s.rules_text = d.rules_text;
    s.params = *d.params;
    s.stats = std::move(stats[d.id]);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::int32_t> signal_latest_date(Runtime& rt) {
  const auto v = stats_db(rt).scalar("SELECT max(date) FROM signal_events");
  // max() over an empty table still returns one row holding null, which here means no events
  // exist.
  if (v.is_null()) return std::nullopt;
  return static_cast<std::int32_t>(v.as_int());
}

// Parses a comma-separated id list, ignoring case, surrounding blanks, unknown ids and repeats,
// and keeps the order given: "s3, S1,s3,zz" yields S3, S1. Without a list, every signal is
// requested.
std::vector<std::string> requested_ids(const std::optional<std::string>& ids) {
  std::vector<std::string> out;
  if (ids) {
    std::size_t from = 0;
    while (from <= ids->size()) {
      // When no comma is left, find returns npos, which is clamped to the length; the last piece
      // then runs to the end and the next start lies past it, ending the loop.
      const auto comma = std::min(ids->find(',', from), ids->size());
      std::string piece = ids->substr(from, comma - from);
      const auto b = piece.find_first_not_of(" \t");
      const auto e = piece.find_last_not_of(" \t");
      piece = b == std::string::npos ? "" : piece.substr(b, e - b + 1);
      // The cast is needed because toupper is undefined for negative char values, which non-ASCII
      // bytes may produce.
      for (char& ch : piece) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (find_signal(piece) != nullptr && std::find(out.begin(), out.end(), piece) == out.end())
        out.push_back(piece);
      from = comma + 1;
    }
    // Pieces given but none known: nothing is requested.
    if (out.empty()) return {""};
  }
  if (out.empty())
    for (const auto& d : DEFS()) out.push_back(d.id);
  return out;
}

// Collects one day's events per stock, applies the universe and combine filters, then adds name
// and market data. The definitions are filled in first, so every early return still carries them.
schemas::SignalHits hits(Runtime& rt, std::optional<std::int32_t> on, const std::optional<std::string>& ids,
                         std::string_view combine, std::string_view universe) {
  schemas::SignalHits out;
  out.defs = defs_with_stats(rt);
  // Without a given day, the newest day that has events is used, which may be older than the last
  // session.
  const auto day = on ? on : signal_latest_date(rt);
  if (!day) {
    out.date = IsoDate{last_session_date("cn", rt.now())};
    return out;
  }
  out.date = IsoDate{*day};
  auto wanted = requested_ids(ids);
  // Drops the placeholder requested_ids returns when none of the given ids is known; the result
  // then has no rows instead of all signals.
  std::erase(wanted, std::string());
  if (wanted.empty()) return out;
  std::vector<db::Value> idv(wanted.begin(), wanted.end());
  const auto rows = stats_db(rt).rows(
      "SELECT signal_id, symbol, score, reason FROM signal_events WHERE date = ? AND signal_id IN (SELECT unnest(?::VARCHAR[])) "
      "ORDER BY symbol, signal_id",
      {db::DateDays{*day}, db::Value(std::move(idv))});
  std::optional<std::set<std::string>> allowed;
  if (universe != "all") {
    // Membership is resolved for the queried day.
    const auto list = resolve_universe(rt, universe, "cn", *day);
    allowed = std::set<std::string>(list.begin(), list.end());
  }
  std::map<std::string, std::vector<schemas::SignalHit>> by_symbol;
  for (const auto& r : rows) {
    const std::string symbol = r[1].as_text();
    if (allowed && !allowed->contains(symbol)) continue;
    by_symbol[symbol].push_back({r[0].as_text(), r[2].opt_double().value_or(0), r[3].opt_text().value_or("")});
  }
  // Keeps stocks hit by every requested signal: with S1 and S3 wanted, a stock with only S3 is
  // dropped. Comparing counts works because wanted has no repeats, and it needs at most one event
  // per signal, stock and day. Any other combine value keeps stocks with at least one hit.
  if (combine == "all")
    std::erase_if(by_symbol, [&](const auto& kv) { return kv.second.size() < wanted.size(); });
  if (by_symbol.empty()) return out;
  std::vector<std::string> symbols;
  for (const auto& [s, _] : by_symbol) symbols.push_back(s);
  std::map<std::string, std::vector<db::Value>> feats;
  for (auto& r : stats_db(rt).rows("SELECT symbol, close, change_pct, total_mv, sw_l1_name FROM features_daily "
                                   "WHERE market = 'cn' AND date = ? AND symbol IN (SELECT unnest(?::VARCHAR[]))",
                                   {db::DateDays{*day}, db::Value(std::vector<db::Value>(symbols.begin(), symbols.end()))}))
    feats[r[0].as_text()] = std::vector<db::Value>(r.begin(), r.end());
  const auto names = rt.securities ? rt.securities->names(symbols) : std::map<std::string, std::string>{};
  for (auto& [symbol, list] : by_symbol) {
    schemas::SignalRow row;
    row.symbol = symbol;
    const auto n = names.find(symbol);
    // A stock without a known name is shown by its symbol.
    row.name = n != names.end() && !n->second.empty() ? n->second : symbol;
    // A stock without a feature row for that day stays in the list with these fields empty.
    if (const auto f = feats.find(symbol); f != feats.end()) {
      const auto& v = f->second;
      row.close = v[1].is_null() ? std::nullopt : opt(v[1].as_double());
      row.change_pct = v[2].is_null() ? std::nullopt : opt(v[2].as_double());
      row.total_mv = v[3].is_null() ? std::nullopt : opt(v[3].as_double());
      row.industry = v[4].opt_text();
    }
    // The row's score is the sum over its hits and must be taken before the list is moved away on
    // the next step.
    for (const auto& h : list) row.score += h.score;
    row.hits = std::move(list);
    out.rows.push_back(std::move(row));
  }
  // Highest score first; equal scores are ordered by symbol, so the result is repeatable.
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const auto& a, const auto& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.symbol < b.symbol;
  });
  return out;
}

// Returns those of the given symbols that have any event on the last session. Symbols outside the
// three mainland exchanges are ignored, and a missing database or table gives an empty set, not an
// error.
std::set<std::string> hit_symbols(Runtime& rt, const std::vector<std::string>& symbols) {
  std::vector<db::Value> cn;
  for (const auto& s : symbols)
    if (s.starts_with("SH:") || s.starts_with("SZ:") || s.starts_with("BJ:")) cn.emplace_back(s);
  std::set<std::string> out;
  if (cn.empty() || !rt.duck || !rt.duck->table_exists("signal_events")) return out;
  // Unlike hits, this does not fall back to an older day: if the last session has no events, the
  // set is empty.
  const std::int32_t day = last_session_date("cn", rt.now());
  for (const auto& r : rt.duck->rows(
           "SELECT DISTINCT symbol FROM signal_events WHERE date = ? AND symbol IN (SELECT unnest(?::VARCHAR[]))",
           {db::DateDays{day}, db::Value(std::move(cn))}))
    out.insert(r[0].as_text());
  return out;
}

}  // namespace qx::screener
