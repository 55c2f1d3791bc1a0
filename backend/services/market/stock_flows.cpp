/*
 * Turns stored DuckDB tables and router fetches into one stock's flow, southbound, listing, seat,
 * margin and holder views. Each builder checks the market first, reads its rows as a Table, copies
 * them into schema structs and merges the named parts that say where the data came from. Where a
 * builder fills a gap on demand, the fetched rows are stored and the table is read again, so the
 * answer has the query's columns and order however the rows arrived. Floating-point cells go
 * through num_at, so a missing or non-finite number stays null instead of becoming zero.
 */
#include "services/market/stock_flows.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "data/flowsync/flow_jobs.h"
#include "data/flowsync/flow_store.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"
#include "services/market/stock_common.h"

namespace qx {

namespace {

// Raises when the runtime has no DuckDB. The builders do their first read outside any try block,
// so this error reaches the caller instead of turning into a stale part.
db::DuckDB& duck_of(Runtime& rt) {
  if (!rt.duck) throw source_unavailable("market.duckdb", Json::array(), "本地行情库");
  return *rt.duck;
}

// A flow day from a stored or ranking row; close and change from the stored closes.
schemas::FlowDay flow_day(const Table& t, std::size_t i, std::int32_t date, const StoredCloses& closes) {
  schemas::FlowDay d;
  d.date = iso_of(date);
  d.main_net = num_at(t, "main_net", i);
  d.xl_net = num_at(t, "xl_net", i);
  d.l_net = num_at(t, "l_net", i);
  d.m_net = num_at(t, "m_net", i);
  d.s_net = num_at(t, "s_net", i);
  d.main_pct = num_at(t, "main_pct", i);
  // Null unless both are known: with m_net 300 and s_net missing, 300 alone would pass for the
  // whole retail figure.
  if (d.m_net && d.s_net) d.retail_net = *d.m_net + *d.s_net;
  d.close = closes.on(date);
  // The last stored close before the date is used, so days without a close are bridged. Closes of
  // 10.0 and then 10.5 give (10.5 / 10.0 - 1) * 100 = 5; a missing or zero previous close leaves
  // change_pct null.
  auto prev = closes.before(date);
  if (d.close && prev && *prev != 0) d.change_pct = finite((*d.close / *prev - 1) * 100);
  return d;
}

// build_flows relies on the date order: row 0 sets how far back closes are loaded, the last row
// gives the as-of date, and the tail feeds the sums and the history.
Table read_flows(Runtime& rt, std::string_view symbol) {
  return duck_of(rt).df(
      "SELECT date, main_net, xl_net, l_net, m_net, s_net, main_pct FROM fund_flow_daily WHERE symbol = ? "
      "ORDER BY date",
      {std::string(symbol)});
}

}  // namespace

schemas::FlowSum flow_sum(const std::vector<schemas::FlowDay>& days, std::int64_t n) {
  schemas::FlowSum s;
  s.days = n;
  // A short history gives no partial sum: with 12 stored days the 1-day and 5-day sums are filled,
  // while the 20-day one carries just days = 20. The test also keeps end() - n inside the vector.
  if (static_cast<std::int64_t>(days.size()) < n) return s;
  for (auto it = days.end() - n; it != days.end(); ++it) {
    // The sum comes into being with the first known value, so days of null, 5 and -2 add up to 3,
    // and a window of nulls stays null rather than 0.
    if (it->main_net) s.main_net = s.main_net.value_or(0) + *it->main_net;
    if (it->retail_net) s.retail_net = s.retail_net.value_or(0) + *it->retail_net;
  }
  return s;
}

std::vector<std::optional<double>> southbound_net(const std::vector<schemas::SouthboundRow>& rows) {
  std::vector<std::optional<double>> out(rows.size());
  // Starts at 1 because row 0 has no predecessor. Going from 1000 to 1200 shares at a close of 50
  // gives 200 * 50 = 10000, and a fall in shares gives a negative figure. Rows are compared with
  // their neighbour whatever the dates, so the change over a gap lands on the later row.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1];
    const auto& b = rows[i];
    if (a.hold_shares && b.hold_shares && b.close) out[i] = finite((*b.hold_shares - *a.hold_shares) * *b.close);
  }
  return out;
}

View<schemas::FlowsData> build_flows(Runtime& rt, std::string_view symbol, std::int64_t days,
                                     std::optional<SysTime> now_opt) {
  require_cn(symbol, "flows");
  const SysTime now = now_opt.value_or(rt.now());
  const std::string sym(symbol);
  NamedMap<PartMeta> parts;
  Table rows = read_flows(rt, sym);
  // If this fetch fails, the zero or one row read before stays in use beside the stale note.
  if (rows.rows() < 2) {
    try {
      FetchResult r = fetch_cap(rt, "cn.fund_flow_stock", Json{{"symbol", sym}});
      if (r.df) flowsync::save_flow_history(duck_of(rt), sym, *r.df, r.source);
      parts.set("history", fetch_part(r));
      // Read again only after a store: a failed fetch changed nothing.
      rows = read_flows(rt, sym);
    } catch (const QxError& e) {
      parts.set("history", note_part("资金流历史暂不可用：" + e.message()));
    }
  } else {
    parts.set("history", db_meta(date_at(rows, "date", rows.rows() - 1), "cn"));
  }
  // Closes only for the stored flow days (and the close before the first).
  const std::optional<std::int32_t> first_day = rows.rows() ? date_at(rows, "date", 0) : std::nullopt;
  StoredCloses closes = first_day ? stored_closes(rt, sym, *first_day) : StoredCloses{};
  std::vector<schemas::FlowDay> all;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    // A row without a date can be neither matched to a close nor placed in the history, so it is
    // dropped.
    if (auto d = date_at(rows, "date", i)) all.push_back(flow_day(rows, i, *d, closes));
  }
  View<schemas::FlowsData> out;
  auto& data = out.data;
  data.symbol = sym;
  data.caliber_note = std::string(CALIBER_NOTE);
  Phase phase = market_phase("cn", now);
  // In session, lunch included, today comes from the live ranking alone: when the fetch fails or
  // the symbol is not ranked, data.today stays empty rather than showing an earlier day. In other
  // phases the newest stored day stands in, and its date tells which day it is.
  if (phase == Phase::open || phase == Phase::lunch) {
    try {
      FetchResult r = fetch_cap(rt, "cn.fund_flow_rank", Json{{"indicator", "今日"}});
      // The conditional yields a Table by value, and the const reference keeps that temporary
      // alive to the end of the block. A result without a table becomes an empty one, so the loop
      // simply finds nothing.
      const Table& t = r.df ? *r.df : Table();
      for (std::size_t i = 0; i < t.rows(); ++i) {
        if (text_at(t, "symbol", i) != sym) continue;
        // The ranking row brings its own price and change, so flow_day gets no closes and the two
        // fields are set from the row right after. The date is the current session's, not one read
        // from the row.
        schemas::FlowDay d = flow_day(t, i, current_session_date("cn", now), StoredCloses{});
        d.close = num_at(t, "price", i);
        d.change_pct = num_at(t, "change_pct", i);
        data.today = d;
        break;
      }
      parts.set("today", fetch_part(r));
    } catch (const QxError& e) {
      parts.set("today", note_part("盘中资金流暂不可用：" + e.message()));
    }
  } else if (!all.empty()) {
    data.today = all.back();
  }
  // The sums use all stored days before the cut below, so a request with days = 3 still gets its
  // 20-day sum. The live ranking row is not in this list and is not counted.
  for (std::int64_t n : SUM_DAYS) data.sums.push_back(flow_sum(all, n));
  // A negative days becomes 0 and gives an empty history. With 80 stored days and days = 60 the
  // last 60 are copied, oldest first.
  const std::size_t keep = std::min(all.size(), static_cast<std::size_t>(std::max<std::int64_t>(days, 0)));
  data.history.assign(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
  std::optional<std::string> note;
  if (all.empty() && !data.today) note = "暂无资金流数据";
  out.meta = merge_meta(parts, note);
  return out;
}

View<std::vector<schemas::SouthboundRow>> build_southbound(Runtime& rt, std::string_view symbol,
                                                           std::int64_t days) {
  std::string market = checked_market(symbol);
  if (market != "hk") throw unsupported_market(market, "southbound", "南向持股只适用于港股");
  FetchResult r = fetch_cap(rt, "hk.southbound", Json{{"symbol", std::string(symbol)}});
  const Table& t = r.df ? *r.df : Table();
  const std::size_t n = t.rows();
  // One row more than asked is taken so that the oldest row returned has a predecessor for its
  // estimate. With 300 rows and days = 250, rows 49 to 299 are read and the extra one is cut off
  // at the end; with 100 rows all are returned and the first has no estimate.
  const std::size_t take = std::min(n, static_cast<std::size_t>(days) + 1);
  std::vector<schemas::SouthboundRow> slice;
  for (std::size_t i = n - take; i < n; ++i) {
    auto d = date_at(t, "date", i);
    if (!d) continue;
    slice.push_back({iso_of(*d), num_at(t, "close", i), num_at(t, "hold_shares", i), num_at(t, "hold_value", i),
                     num_at(t, "hold_pct", i), std::nullopt});
  }
  // Computed once undated rows are gone, so net[i] belongs to slice[i], and before the cut to the
  // answer, which would otherwise lose the extra predecessor.
  auto net = southbound_net(slice);
  for (std::size_t i = 0; i < slice.size(); ++i) slice[i].net_est = net[i];
  View<std::vector<schemas::SouthboundRow>> out;
  const std::size_t answer = std::min(slice.size(), static_cast<std::size_t>(days));
  out.data.assign(slice.end() - static_cast<std::ptrdiff_t>(answer), slice.end());
  PartMeta part = fetch_part(r);
  // A fetch that succeeds without rows is an answer, not an error, so the view is returned with a
  // note on its part.
  if (out.data.empty()) part.note = "不是港股通标的，或暂无南向持股数据";
  NamedMap<PartMeta> parts;
  parts.set("southbound", part);
  out.meta = merge_meta(parts);
  return out;
}

View<std::vector<schemas::LhbRecord>> build_lhb(Runtime& rt, std::string_view symbol, std::int64_t days,
                                                std::optional<SysTime> now) {
  require_cn(symbol, "lhb");
  const std::string sym(symbol);
  // Counts calendar days back from the date in China; the start day itself is included by the
  // query.
  const std::int32_t start = tz::china_date(now.value_or(rt.now())) - static_cast<std::int32_t>(days);
  // The left join keeps a listing that has no institution row, with its inst_ fields null. A day
  // listed for two reasons gives two records sharing that day's institution figures, and ordering
  // by reason keeps their sequence stable.
  Table t = duck_of(rt).df(
      "SELECT l.date, l.reason, l.interpretation, l.net_buy, l.buy_amount, l.sell_amount, l.net_buy_ratio_pct, "
      "i.inst_net, i.inst_buy_count, i.inst_sell_count FROM lhb_daily l "
      "LEFT JOIN lhb_inst_daily i ON i.symbol = l.symbol AND i.date = l.date "
      "WHERE l.symbol = ? AND l.date >= ? ORDER BY l.date DESC, l.reason ASC",
      {sym, db::DateDays{start}});
  // Returns after a listing need the closes from the oldest listing on only.
  std::optional<std::int32_t> oldest;
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (auto d = date_at(t, "date", i); d && (!oldest || *d < *oldest)) oldest = d;
  StoredCloses closes = oldest ? stored_closes(rt, sym, *oldest) : StoredCloses{};
  View<std::vector<schemas::LhbRecord>> out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto d = date_at(t, "date", i);
    if (!d) continue;
    schemas::LhbRecord r;
    r.date = iso_of(*d);
    r.reason = text_at(t, "reason", i).value_or("");
    r.interpretation = text_at(t, "interpretation", i);
    r.net_buy = num_at(t, "net_buy", i);
    r.buy_amount = num_at(t, "buy_amount", i);
    r.sell_amount = num_at(t, "sell_amount", i);
    r.net_buy_ratio_pct = num_at(t, "net_buy_ratio_pct", i);
    r.inst_net = num_at(t, "inst_net", i);
    r.inst_buy_count = t.col("inst_buy_count").integer(i);
    r.inst_sell_count = t.col("inst_sell_count").integer(i);
    // Runs parallel to RET_AFTER: entry k receives the return RET_AFTER[k] closes later. The two
    // arrays and the loop bound have to change together.
    std::optional<double>* rets[] = {&r.ret_after_1d_pct, &r.ret_after_5d_pct, &r.ret_after_10d_pct};
    // Needs a close stored on the listing day itself; without one all three returns stay null.
    if (auto p = closes.index_of(*d)) {
      for (std::size_t k = 0; k < 3; ++k) {
        // Positions count stored closes, so weekends use up no steps. For *p = 40 and a step of 5,
        // q is 45; closes of 20 and 23 give (23 / 20 - 1) * 100 = 15. A q past the end has no
        // stored close yet and leaves the return null.
        std::size_t q = *p + static_cast<std::size_t>(RET_AFTER[k]);
        if (q < closes.closes.size()) *rets[k] = finite((closes.closes[q] / closes.closes[*p] - 1) * 100);
      }
    }
    out.data.push_back(std::move(r));
  }
  std::optional<ZonedTime> as_of;
  // The as-of time is that of the last successful listing sync, not of the newest listing, so an
  // empty answer still shows how current it is.
  if (rt.sync_state) {
    if (auto t0 = rt.sync_state->last_success(flowsync::CN_LHB)) as_of = ZonedTime::utc(*t0);
  }
  NamedMap<PartMeta> parts;
  parts.set("lhb", part_meta_from("em", as_of, Delay::eod, false));
  out.meta = merge_meta(parts);
  return out;
}

namespace {

Table read_seats(Runtime& rt, const std::string& sym, std::int32_t day) {
  return duck_of(rt).df(
      "SELECT side, rank, seat_name, seat_type, buy_amount, sell_amount, net FROM lhb_seats "
      "WHERE symbol = ? AND date = ? ORDER BY CASE side WHEN 'buyer' THEN 0 ELSE 1 END, rank",
      {sym, db::DateDays{day}});
}

}  // namespace

View<std::vector<schemas::LhbSeat>> build_seats(Runtime& rt, std::string_view symbol, std::int32_t day) {
  require_cn(symbol, "lhb");
  const std::string sym(symbol);
  Table t = read_seats(rt, sym, day);
  PartMeta part;
  if (t.empty()) {
    try {
      FetchResult r = fetch_cap(rt, "cn.lhb_seats", Json{{"symbol", sym}, {"date", iso_date(day)}});
      if (r.df) flowsync::save_seats(duck_of(rt), sym, day, *r.df);
      t = read_seats(rt, sym, day);
      // Seats fetched just now carry the current time, while seats found in the table carry the
      // listing day.
      part = part_meta_from("em", ZonedTime::utc(rt.now()), Delay::eod, false);
    } catch (const QxError& e) {
      part = note_part("席位数据暂不可用：" + e.message());
    }
  } else {
    part = db_meta(day, "cn");
  }
  View<std::vector<schemas::LhbSeat>> out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    schemas::LhbSeat s;
    s.side = text_at(t, "side", i).value_or("");
    s.rank = t.col("rank").integer(i).value_or(0);
    s.seat_name = text_at(t, "seat_name", i).value_or("");
    auto type = text_at(t, "seat_type", i);
    // The view knows three types: a missing or unknown stored one falls back to branch.
    s.seat_type = type && (*type == "institution" || *type == "hk_connect") ? *type : "branch";
    s.buy_amount = num_at(t, "buy_amount", i);
    s.sell_amount = num_at(t, "sell_amount", i);
    s.net = num_at(t, "net", i);
    out.data.push_back(std::move(s));
  }
  NamedMap<PartMeta> parts;
  parts.set("seats", part);
  out.meta = merge_meta(parts, out.data.empty() ? std::optional<std::string>("这一天该股没有龙虎榜席位数据")
                                               : std::nullopt);
  return out;
}

View<std::vector<schemas::MarginDay>> build_margin(Runtime& rt, std::string_view symbol, std::int64_t days) {
  require_cn(symbol, "margin");
  // The inner query picks the newest rows and the outer one puts them back oldest first. An
  // ascending LIMIT would return the oldest rows instead, and the last element serves as the as-of
  // date below.
  Table t = duck_of(rt).df(
      "SELECT * FROM (SELECT date, rz_balance, rz_buy, rz_repay, rq_balance_shares, rzrq_balance FROM margin_daily "
      "WHERE symbol = ? ORDER BY date DESC LIMIT ?) ORDER BY date",
      {std::string(symbol), days});
  View<std::vector<schemas::MarginDay>> out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto d = date_at(t, "date", i);
    if (!d) continue;
    schemas::MarginDay m;
    m.date = iso_of(*d);
    m.rz_balance = num_at(t, "rz_balance", i);
    m.rz_buy = num_at(t, "rz_buy", i);
    m.rz_repay = num_at(t, "rz_repay", i);
    // Null when either side is missing; buying 500 and repaying 620 gives -120.
    if (m.rz_buy && m.rz_repay) m.rz_net = *m.rz_buy - *m.rz_repay;
    m.rq_balance_shares = num_at(t, "rq_balance_shares", i);
    m.rzrq_balance = num_at(t, "rzrq_balance", i);
    out.data.push_back(std::move(m));
  }
  NamedMap<PartMeta> parts;
  if (out.data.empty()) {
    parts.set("margin", note_part("暂无融资融券数据（非两融标的，或同步任务还没运行）", false));
  } else {
    parts.set("margin", db_meta(out.data.back().date.days, "cn"));
  }
  out.meta = merge_meta(parts);
  return out;
}

namespace {

Table read_counts(Runtime& rt, const std::string& sym) {
  return duck_of(rt).df(
      "SELECT end_date, holders, holders_change_pct, avg_shares, avg_mv, announce_date FROM holder_counts "
      "WHERE symbol = ? ORDER BY end_date",
      {sym});
}

// Takes the newest stored report of the symbol alone, so holders of different reports do not mix.
// The symbol is bound twice, once for the subquery.
Table read_float(Runtime& rt, const std::string& sym) {
  return duck_of(rt).df(
      "SELECT report_date, holder_name, holder_type, shares, change_shares, change_type, float_mv FROM float_holders "
      "WHERE symbol = ? AND report_date = (SELECT max(report_date) FROM float_holders WHERE symbol = ?) "
      "ORDER BY shares DESC NULLS LAST",
      {sym, sym});
}

}  // namespace

View<schemas::HoldersData> build_holders(Runtime& rt, std::string_view symbol, std::optional<SysTime> now) {
  require_cn(symbol, "holders");
  const std::string sym(symbol);
  NamedMap<PartMeta> parts;
  Table counts = read_counts(rt, sym);
  // After a fetch the rows are read again only when it stored something: a
  // failed fetch (a source cooling down answers at once) changed nothing.
  if (counts.empty()) {
    try {
      flowsync::update_counts(rt, sym);
      counts = read_counts(rt, sym);
    } catch (const QxError& e) {
      parts.set("counts", note_part("股东户数暂不可用：" + e.message()));
    }
  }
  Table fl = read_float(rt, sym);
  if (fl.empty()) {
    bool stored = false;
    try {
      const std::int32_t r = flowsync::latest_report_date(tz::china_date(now.value_or(rt.now())));
      // Tries the report that latest_report_date gives for the date in China, then the one before
      // it if nothing was stored. An error in either call ends the attempts with stored still
      // false, so the second read is skipped.
      stored = flowsync::update_float(rt, sym, r) > 0;
      if (!stored) stored = flowsync::update_float(rt, sym, flowsync::report_before(r)) > 0;
    } catch (const QxError& e) {
      parts.set("float", note_part("十大流通股东暂不可用：" + e.message()));
    }
    if (stored) fl = read_float(rt, sym);
  }
  View<schemas::HoldersData> out;
  auto& data = out.data;
  // Guards the unsigned subtraction: 30 rows start at 18 and give the newest 12, while 8 rows
  // start at 0 instead of wrapping round.
  const std::size_t from = counts.rows() > HOLDER_PERIODS ? counts.rows() - HOLDER_PERIODS : 0;
  for (std::size_t i = from; i < counts.rows(); ++i) {
    auto d = date_at(counts, "end_date", i);
    if (!d) continue;
    schemas::HolderCount c;
    c.end_date = iso_of(*d);
    c.holders = counts.col("holders").integer(i);
    c.change_pct = num_at(counts, "holders_change_pct", i);
    c.avg_shares = num_at(counts, "avg_shares", i);
    c.avg_mv = num_at(counts, "avg_mv", i);
    if (auto a = date_at(counts, "announce_date", i)) c.announce_date = iso_of(*a);
    data.counts.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < fl.rows(); ++i) {
    auto d = date_at(fl, "report_date", i);
    if (!d) continue;
    data.latest_report = iso_of(*d);
    data.top_float.push_back({iso_of(*d), text_at(fl, "holder_name", i).value_or(""), text_at(fl, "holder_type", i),
                              num_at(fl, "shares", i), num_at(fl, "change_shares", i), text_at(fl, "change_type", i),
                              num_at(fl, "float_mv", i)});
  }
  // A failure part set above must not be overwritten, so the stored-data part is added only when
  // none is there. Its date is that of the newest count kept, or null without rows; float below
  // works alike.
  if (!parts.find("counts")) {
    parts.set("counts", db_meta(data.counts.empty() ? std::nullopt
                                                     : std::optional<std::int32_t>(data.counts.back().end_date.days),
                                "cn"));
  }
  if (!parts.find("float")) {
    parts.set("float", db_meta(data.latest_report ? std::optional<std::int32_t>(data.latest_report->days)
                                                  : std::nullopt,
                               "cn"));
  }
  out.meta = merge_meta(parts);
  return out;
}

}  // namespace qx
