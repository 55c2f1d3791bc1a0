/*
 * Builds the option rows of one underlying from a live source or the newest stored snapshot, and
 * derives implied volatility figures, expiries and the term structure from them. chain_rows is the
 * centre: it settles the market, gets raw contracts, and passes them through build_rows, which
 * filters, fills in missing greeks and sorts. A live failure falls back to the snapshot and is
 * marked stale; without a snapshot the error goes to the caller. expiries and term_of rely on the
 * sort order of build_rows, since they group by comparing neighbouring rows. The last functions
 * choose which underlyings are offered at all.
 */
#include "services/derivatives/options_chain.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/symbols.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "services/derivatives/greeks.h"
#include "services/derivatives/options_table.h"
#include "services/market/quotes.h"
#include "services/market/stock_common.h"
#include "services/market/watchlists.h"

namespace qx::options {
namespace {

constexpr std::string_view kUnsupportedText = "该标的暂不支持期权（A 股只支持上交所 5 只 ETF 期权）";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Checks neither digits nor overflow, so callers run is_digits first; the longest field passed in
// is the 8-digit strike, which fits an int.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}
// parse_occ strips both sides with this, so a root written ABC matches an underlying written AB.C.
std::string without_points(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '.') out.push_back(c);
  }
  return out;
}
std::string_view code_of(std::string_view symbol) {
  auto p = symbol.find(':');
  return p == std::string_view::npos ? symbol : symbol.substr(p + 1);
}
// A real calendar date, or null.
std::optional<std::int32_t> make_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // The day limit above is the same for all months, so the date is converted to a day number and
  // back: 30 February returns as a day in March and fails the comparison.
  const std::int32_t days = days_from_civil(y, unsigned(m), unsigned(d));
  int yy;
  unsigned mm, dd;
  civil_from_days(days, yy, mm, dd);
  if (yy != y || int(mm) != m || int(dd) != d) return std::nullopt;
  return days;
}

// Treats 0 like a missing value, because a zero bid, ask or implied volatility carries no usable
// figure here.
std::optional<double> nz(std::optional<double> v) {
  return v && *v != 0 && std::isfinite(*v) ? v : std::nullopt;
}

}  // namespace

std::string market_of(std::string_view underlying) {
  // The code goes into outside requests and stored rows: only the symbol form,
  // and a malformed one is named as such before its market is judged.
  if (!data::is_well_formed_symbol(underlying))
    throw bad_request(data::bad_symbol_message(underlying), Json{{"underlying", std::string(underlying)}});
  if (underlying.starts_with("US:") || underlying.starts_with("USI:")) return "us";
  if (cn_name(underlying)) return "cn";
  throw QxError("UNSUPPORTED_MARKET", 400, std::string(kUnsupportedText),
                Json{{"underlying", underlying}, {"feature", "options"}});
}

std::optional<std::string_view> cn_name(std::string_view symbol) {
  for (const auto& u : CN_UNDERLYINGS) {
    if (u.symbol == symbol) return u.name;
  }
  return std::nullopt;
}

// The date in the market's own time zone. Days to expiry count from it, and early in the Chinese
// morning New York is still on the previous day.
std::int32_t local_today(const Runtime& rt, std::string_view market) {
  return market == "us" ? tz::local_date(rt.now(), tz::Zone::NewYork) : tz::china_date(rt.now());
}

// The rate is a fraction, as bs_greeks expects. Absent settings or a value that is not a number
// give the market's fallback.
double risk_free(const Runtime& rt, std::string_view market) {
  const double fallback = market == "us" ? 0.04 : 0.015;
  if (!rt.settings) return fallback;
  Json v = rt.settings->get(market == "us" ? "options.risk_free_us" : "options.risk_free_cn");
  return v.is_number() ? v.get<double>() : fallback;
}

// Reads the code from its end, because only the root varies in length. ABC240119C00150000 for
// US:ABC splits into root ABC, expiry 2024-01-19, a call, and strike 150000 / 1000 = 150.
std::optional<ParsedCode> parse_occ(std::string_view code, std::string_view underlying) {
  // A fixed tail of 15 characters plus a root of 1 to 6; this also keeps the subtractions below
  // from wrapping under zero.
  if (code.size() < 16 || code.size() > 21) return std::nullopt;
  const std::string_view root = code.substr(0, code.size() - 15), tail = code.substr(code.size() - 15);
  for (char c : root) {
    if (!((c >= 'A' && c <= 'Z') || c == '.')) return std::nullopt;
  }
  if (!is_digits(tail.substr(0, 6)) || (tail[6] != 'C' && tail[6] != 'P') || !is_digits(tail.substr(7))) {
    return std::nullopt;
  }
  if (without_points(root) != without_points(code_of(underlying))) return std::nullopt;
  auto expiry = make_date(2000 + to_int(tail.substr(0, 2)), to_int(tail.substr(2, 2)), to_int(tail.substr(4, 2)));
  if (!expiry) return std::nullopt;
  return ParsedCode{std::string(1, tail[6]), to_int(tail.substr(7)) / 1000.0, *expiry};
}

// Expiry day of a contract month: the first Wednesday plus 21 days, moved forward to a trading
// day. For February 2024 the 1st is a Thursday (3), so 6 days lead to the 7th and 21 more to the
// 28th.
std::int32_t fourth_wednesday(int year, int month) {
  const std::int32_t first = days_from_civil(year, unsigned(month), 1);
  // The second modulo keeps the result within 0 to 6 for day numbers before 1970, where % gives
  // negative values.
  const int weekday = int(((first + 3) % 7 + 7) % 7);  // Monday 0; 1970-01-01 was a Thursday
  std::int32_t d = first + ((2 - weekday) % 7 + 7) % 7 + 21;
  // The limit of 31 steps ends the search even if the calendar reports no trading day in that
  // span.
  for (int i = 0; i < 31 && !is_trading_day("cn", d); ++i) ++d;
  return d;
}

// Splits a fixed layout of 17 characters. 510050C2401M02500 gives id 510050, a call, January 2024,
// mark M and strike 2500 / 1000 = 2.5.
std::optional<ParsedCode> parse_sse(std::string_view code, std::string_view underlying) {
  if (code.size() != 17) return std::nullopt;
  const std::string_view id = code.substr(0, 6), cp = code.substr(6, 1), yy = code.substr(7, 2),
                         mm = code.substr(9, 2), mark = code.substr(11, 1), k = code.substr(12, 5);
  if (!is_digits(id) || (cp != "C" && cp != "P") || !is_digits(yy) || !is_digits(mm) || !is_digits(k)) {
    return std::nullopt;
  }
  if (mark != "M" || id != code_of(underlying)) return std::nullopt;
  const int month = to_int(mm);
  if (month < 1 || month > 12) return std::nullopt;
  // The code holds only year and month, so the day comes from the fourth-Wednesday rule; live_cn
  // replaces it when the quote table supplies an expiry.
  return ParsedCode{std::string(cp), to_int(k) / 1000.0, fourth_wednesday(2000 + to_int(yy), month)};
}

// Common path for live and stored contracts, so both get the same filters, derived fields and
// order. s may be missing: rows are still built, but itm stays false and no greeks can be
// computed.
std::vector<OptionRow> build_rows(std::span<const RawOption> raw, std::string_view market, std::optional<double> s,
                                  std::int32_t today, double r) {
  const double m = multiplier_of_market(market);
  std::vector<OptionRow> out;
  out.reserve(raw.size());
  for (const RawOption& x : raw) {
    const auto bid = finite_opt(x.bid), ask = finite_opt(x.ask), last = finite_opt(x.last);
    // A contract needs a non-zero bid or ask, or some last price; a last of 0 is enough to keep
    // it.
    if (!nz(bid) && !nz(ask) && !last) continue;
    const std::int64_t dte = std::int64_t(x.expiry) - today;
    // Contracts past their expiry are dropped, while those expiring today stay with dte 0.
    if (dte < 0) continue;
    OptionRow row;
    row.contract = x.contract;
    row.cp = x.cp;
    row.strike = x.strike;
    row.expiry = IsoDate{x.expiry};
    row.dte = dte;
    row.bid = bid;
    row.ask = ask;
    row.last = last;
    // A mid needs both sides. Bid 1.0 and ask 1.2 give mid 1.1 and a spread of about 18.2 percent;
    // a one-sided quote leaves both fields null.
    if (nz(bid) && nz(ask)) row.mid = (*bid + *ask) / 2;
    if (nz(row.mid)) row.spread_pct = (*ask - *bid) / *row.mid * 100;
    row.itm = s && ((x.cp == "P" && x.strike > *s) || (x.cp == "C" && x.strike < *s));
    row.iv = finite_opt(x.iv);
    row.oi = finite_opt(x.oi);
    row.volume = finite_opt(x.volume);
    row.delta = finite_opt(x.delta);
    row.gamma = finite_opt(x.gamma);
    row.theta = finite_opt(x.theta);
    row.vega = finite_opt(x.vega);
    row.greeks_source = x.greeks_source.value_or("source");
    // Delta decides for the whole set: without it the source's gamma, theta and vega are replaced
    // too, so one row never mixes source and model greeks. When the model has no answer, as with
    // dte 0 or no iv, all four become null and the label still reads computed.
    if (!row.delta) {
      auto g = bs_greeks(x.cp, s, x.strike, double(dte), r, row.iv);
      row.delta = g ? std::optional(g->delta) : std::nullopt;
      row.gamma = g ? std::optional(g->gamma) : std::nullopt;
      row.theta = g ? std::optional(g->theta) : std::nullopt;
      row.vega = g ? std::optional(g->vega) : std::nullopt;
      row.greeks_source = "computed";
    }
    row.multiplier = m;
    out.push_back(std::move(row));
  }
  // Calls sort before puts within an expiry. Equal expiries must end up adjacent for expiries and
  // term_of, and get_chain takes the first row as the earliest expiry.
  std::stable_sort(out.begin(), out.end(), [](const OptionRow& a, const OptionRow& b) {
    if (a.expiry.days != b.expiry.days) return a.expiry.days < b.expiry.days;
    if (a.cp != b.cp) return a.cp < b.cp;
    return a.strike < b.strike;
  });
  return out;
}

// Averages the iv of the rows at the strike nearest the price, and expects rows of a single
// expiry. With s 101, strikes 100 and 105, and iv 0.20 and 0.24 on the call and put at 100, the
// result is 0.22.
std::optional<double> atm_iv(std::span<const OptionRow* const> rows, std::optional<double> s) {
  std::vector<const OptionRow*> kept;
  for (const OptionRow* r : rows) {
    if (nz(r->iv)) kept.push_back(r);
  }
  if (kept.empty()) return std::nullopt;
  std::optional<double> strike;
  if (s) {
    for (const OptionRow* r : kept) {
      // The strict comparison lets the first row met win a tie, so the input order matters when
      // the price lies midway between two strikes.
      if (!strike || std::abs(r->strike - *s) < std::abs(*strike - *s)) strike = r->strike;
    }
  } else {
    // Without a price, the row whose absolute delta is nearest 0.5 stands for at the money. Calls
    // are tried first, and other rows only if no call has a delta.
    auto pick = [&](bool calls_only) {
      const OptionRow* best = nullptr;
      for (const OptionRow* r : kept) {
        if (!r->delta || (calls_only && r->cp != "C")) continue;
        if (!best || std::abs(std::abs(*r->delta) - 0.5) < std::abs(std::abs(*best->delta) - 0.5)) best = r;
      }
      return best;
    };
    const OptionRow* best = pick(true);
    if (!best) best = pick(false);
    if (!best) return std::nullopt;
    strike = best->strike;
  }
  double sum = 0;
  int n = 0;
  for (const OptionRow* r : kept) {
    // The strike was copied from one of these rows, so exact equality works on doubles and n is at
    // least 1 at the division.
    if (r->strike == *strike) {
      sum += *r->iv;
      ++n;
    }
  }
  return finite_opt(sum / n);
}

// Adapts a contiguous block of rows to the pointer version; the pointers are used only during the
// call.
std::optional<double> atm_iv(std::span<const OptionRow> rows, std::optional<double> s) {
  std::vector<const OptionRow*> ptrs;
  ptrs.reserve(rows.size());
  for (const auto& r : rows) ptrs.push_back(&r);
  return atm_iv(std::span<const OptionRow* const>(ptrs), s);
}

// Interpolates total variance (iv squared times time) linearly between the expiries on either side
// of 30 days, then turns it back into a volatility.
std::optional<double> iv30(std::span<const OptionRow> rows, std::optional<double> s) {
  std::map<std::int64_t, std::vector<const OptionRow*>> by_dte;
  for (const auto& r : rows) {
    // Rows expiring today have no time left and are skipped. The map also yields the groups in
    // rising dte, which the search for lo and hi depends on.
    if (r.dte > 0) by_dte[r.dte].push_back(&r);
  }
  std::vector<std::pair<double, double>> points;  // (dte, atm iv)
  for (const auto& [dte, group] : by_dte) {
    if (auto v = nz(atm_iv(std::span<const OptionRow* const>(group), s))) points.emplace_back(double(dte), *v);
  }
  if (points.empty()) return std::nullopt;
  std::optional<std::pair<double, double>> lo, hi;
  for (const auto& p : points) {
    // lo is overwritten until the last point at or below 30, while hi keeps the first at or above
    // it. An expiry of exactly 30 days sets both.
    if (p.first <= 30) lo = p;
    if (p.first >= 30 && !hi) hi = p;
  }
  // With all expiries on one side of 30 days, the nearest one's value is used as it is, without
  // extrapolation. Since points is not empty, one of the two is set.
  if (!lo || !hi) return lo ? lo->second : hi->second;
  const auto [d1, s1] = *lo;
  const auto [d2, s2] = *hi;
  // Returning here avoids dividing by t2 - t1 = 0 below.
  if (d1 == d2) return s1;
  const double t1 = d1 / 365, t2 = d2 / 365, t30 = 30.0 / 365;
  // For 20 days at 0.20 and 40 days at 0.30, iv squared times days is 0.8 and 3.6; halfway is 2.2,
  // and the root of 2.2 / 30 is about 0.271.
  const double var = s1 * s1 * t1 + (s2 * s2 * t2 - s1 * s1 * t1) * (t30 - t1) / (t2 - t1);
  if (!(var > 0)) return std::nullopt;
  return finite_opt(std::sqrt(var / t30));
}

// Returns a snapshot without a date when there is no database, table or row; callers test
// present() before using it. The subquery limits the result to this underlying's newest date, so
// rows of different days never mix.
Snapshot latest_snapshot(Runtime& rt, std::string_view underlying) {
  Snapshot snap;
  if (!rt.duck || !rt.duck->table_exists("options_chain_snap")) return snap;
  Table t = rt.duck->df(
      "SELECT " + std::string(SNAP_READ_COLUMNS) +
          " FROM options_chain_snap WHERE underlying = ? AND snap_date = "
          "(SELECT max(snap_date) FROM options_chain_snap WHERE underlying = ?) ORDER BY contract",
      {std::string(underlying), std::string(underlying)});
  if (t.empty()) return snap;
  // The WHERE clause matched snap_date by equality, so it cannot be null in a returned row.
  snap.date = std::int32_t(*t.col("snap_date").integer(0));
  snap.rows = raw_options(t, 0, t.rows());
  snap.underlying_price = first_number(t.col("underlying_price"), 0, t.rows());
  snap.ts = latest_instant(t.col("ts"), 0, t.rows());
  return snap;
}

// Labels the data with the snapshot's date and instant, so the reader sees its age; the note is
// appended when a failed live request led here.
PartMeta snapshot_meta(const Snapshot& snap, bool stale, std::optional<std::string> note) {
  std::string text = "期权链快照（" + (snap.date ? iso_date(*snap.date) : std::string()) + "）";
  if (note) text += "；" + *note;
  std::optional<ZonedTime> as_of;
  if (snap.ts) as_of = ZonedTime::utc(*snap.ts);
  return part_meta_from("db", as_of, Delay::delayed, stale, text);
}

namespace {

// A failed quote request is swallowed on purpose of keeping the chain: the rows can be shown
// without an underlying price, so a QxError becomes a null.
std::optional<double> quote_price(Runtime& rt, std::string_view underlying) {
  try {
    QuotesResult q = get_quotes(rt, {std::string(underlying)});
    if (!q.quotes.empty()) return finite_opt(q.quotes.front().price);
  } catch (const QxError&) {
  }
  return std::nullopt;
}

LiveChain live_us(Runtime& rt, std::string_view underlying) {
  FetchResult r = fetch_cap(rt, "us.options",
                            Json{{"symbol", underlying}, {"today", iso_date(local_today(rt, "us"))}});
  LiveChain out;
  out.meta = fetch_part(r);
  const Table& t = *r.df;
  bool first = true;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto code = t.col("contract").text(i);
    auto parsed = code ? parse_occ(*code, underlying) : std::nullopt;
    // Rows whose code does not parse for this underlying are skipped; for the rest, the type,
    // strike and expiry in the code override whatever raw_option read.
    if (!parsed) continue;
    RawOption o = raw_option(t, i);
    o.cp = parsed->cp;
    o.strike = parsed->strike;
    o.expiry = parsed->expiry;
    // The price and iv30 are read from the first accepted row alone. If its price cell is empty
    // the quote service is asked below, and an empty iv30 is computed later by chain_rows.
    if (first) {
      out.underlying_price = num_cell(t, "underlying_price", i);
      out.iv30 = num_cell(t, "iv30", i);
      first = false;
    }
    out.rows.push_back(std::move(o));
  }
  if (!out.underlying_price) out.underlying_price = quote_price(rt, underlying);
  return out;
}

// Joins two tables: the end-of-day greeks supply the contract list and iv, then a quote request
// for those contracts' ids supplies prices, open interest and volume.
LiveChain live_cn(Runtime& rt, std::string_view underlying) {
  const std::int32_t session = last_session_date("cn", rt.now());
  auto [greeks, gres] = sse_greeks(rt, session);
  const std::string_view code = code_of(underlying);
  std::vector<RawOption> rows;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < greeks.rows(); ++i) {
    auto contract = greeks.col("contract").text(i);
    if (!contract || !contract->starts_with(code)) continue;
    auto parsed = parse_sse(*contract, underlying);
    if (!parsed) continue;
    RawOption o = raw_option(greeks, i);
    o.cp = parsed->cp;
    o.strike = parsed->strike;
    o.expiry = parsed->expiry;
    rows.push_back(std::move(o));
    auto id = greeks.col("security_id").text(i);
    // ids[k] must belong to rows[k] in the join below, so a contract without an id still takes a
    // slot.
    ids.emplace_back(id ? *id : "");
  }
  LiveChain out;
  // With no matching contract there is nothing to quote, so the second request is skipped and the
  // metadata describes the greeks request.
  if (rows.empty()) {
    out.meta = fetch_part(gres);
    return out;
  }
  Json jids = Json::array();
  for (const auto& id : ids) jids.push_back(id);
  FetchResult q = fetch_cap(rt, "opt.sse_quotes", Json{{"ids", jids}});
  const Table& qt = *q.df;
  std::map<std::string, std::size_t, std::less<>> by_id;
  for (std::size_t i = 0; i < qt.rows(); ++i) {
    // emplace keeps the first row if an id occurs twice.
    if (auto id = qt.col("security_id").text(i)) by_id.emplace(std::string(*id), i);
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    auto it = by_id.find(ids[k]);
    // A contract without a quote stays in the list with the values from the greeks table;
    // build_rows later decides whether it has enough prices to be kept.
    if (it == by_id.end()) continue;
    const std::size_t i = it->second;
    rows[k].bid = num_cell(qt, "bid", i);
    rows[k].ask = num_cell(qt, "ask", i);
    rows[k].last = num_cell(qt, "last", i);
    rows[k].oi = num_cell(qt, "oi", i);
    rows[k].volume = num_cell(qt, "volume", i);
    // The quoted expiry takes precedence over the date derived from the contract month.
    if (auto e = date_cell(qt, "expiry", i)) rows[k].expiry = *e;
  }
  // sse_greeks may have gone back a trading day, so the note below takes its date from the table,
  // with the session only as a fallback.
  std::int32_t used = greeks.empty() ? session : std::int32_t(greeks.col("trade_date").integer(0).value_or(session));
  out.rows = std::move(rows);
  out.underlying_price = quote_price(rt, underlying);
  out.meta = fetch_part(q);
  out.meta.note = "希腊值与 IV 为上交所 " + iso_date(used) + " 日终数据";
  return out;
}

// Dereferences rt.duck unchecked, so it must be called only once a snapshot has been read, which
// implies a database. A stored 0 counts as missing.
std::optional<double> stored_iv30(Runtime& rt, std::string_view underlying, std::int32_t date) {
  if (!rt.duck->table_exists("iv_daily")) return std::nullopt;
  auto row = rt.duck->one("SELECT iv30 FROM iv_daily WHERE underlying = ? AND date = ?",
                          {std::string(underlying), db::DateDays{date}});
  if (!row || (*row)[0].is_null()) return std::nullopt;
  return nz((*row)[0].as_double());
}

// Requires a present snapshot, because its date is dereferenced. stored_iv selects the recorded
// iv30 first; otherwise, or if none is stored, it is computed from the rows.
ChainRows from_snapshot(Runtime& rt, std::string_view underlying, const Snapshot& snap, std::string_view market,
                        std::int32_t today, double r, bool stored_iv) {
  ChainRows out;
  // Days to expiry count from today rather than the snapshot date, so contracts that expired since
  // then fall out.
  out.rows = build_rows(snap.rows, market, snap.underlying_price, today, r);
  out.underlying_price = snap.underlying_price;
  if (stored_iv) out.iv30 = stored_iv30(rt, underlying, *snap.date);
  if (!out.iv30) out.iv30 = iv30(out.rows, snap.underlying_price);
  out.snap_date = snap.date;
  return out;
}

}  // namespace

// Tries the given date and, if its table is empty, the trading day before, one step only. The
// result of the second request is returned even when empty, so callers must handle a table without
// rows.
std::pair<Table, FetchResult> sse_greeks(Runtime& rt, std::int32_t date) {
  FetchResult r = fetch_cap(rt, "opt.sse_greeks", Json{{"date", iso_date(date)}});
  if (r.df && !r.df->empty()) return {*r.df, r};
  r = fetch_cap(rt, "opt.sse_greeks", Json{{"date", iso_date(prev_trading_day("cn", date))}});
  return {r.df ? *r.df : Table(), r};
}

LiveChain live_chain(Runtime& rt, std::string_view underlying) {
  return market_of(underlying) == "us" ? live_us(rt, underlying) : live_cn(rt, underlying);
}

// use_snapshot sets the preference: when true, a stored snapshot is returned without a live
// request and live data is used only if there is none; when false, live data comes first and the
// snapshot is the fallback.
ChainRows chain_rows(Runtime& rt, std::string_view underlying, bool use_snapshot) {
  const std::string market = market_of(underlying);
  const std::int32_t today = local_today(rt, market);
  const double r = risk_free(rt, market);
  std::optional<Snapshot> snap;
  if (use_snapshot) {
    snap = latest_snapshot(rt, underlying);
    if (snap->present()) {
      ChainRows out = from_snapshot(rt, underlying, *snap, market, today, r, true);
      out.meta = snapshot_meta(*snap);
      return out;
    }
  }
  LiveChain live;
  try {
    live = live_chain(rt, underlying);
  } catch (const QxError& e) {
    // If the snapshot was already looked up above and found absent, it is not queried again, and
    // the live error is rethrown unchanged.
    if (!snap) snap = latest_snapshot(rt, underlying);
    if (!snap->present()) throw;
    ChainRows out = from_snapshot(rt, underlying, *snap, market, today, r, false);
    out.meta = snapshot_meta(*snap, true, "实时期权链不可用：" + e.message());
    return out;
  }
  ChainRows out;
  out.rows = build_rows(live.rows, market, live.underlying_price, today, r);
  out.underlying_price = live.underlying_price;
  // The source's own iv30 wins; a missing or zero value is replaced by the interpolated one.
  out.iv30 = nz(live.iv30);
  if (!out.iv30) out.iv30 = iv30(out.rows, live.underlying_price);
  out.meta = live.meta;
  return out;
}

std::pair<std::vector<schemas::Expiry>, PartMeta> expiries(Runtime& rt, std::string_view underlying) {
  ChainRows c = chain_rows(rt, underlying, false);
  std::vector<schemas::Expiry> out;
  for (const auto& r : c.rows) {
    // Comparing with the last entry alone removes duplicates, because the rows arrive sorted by
    // expiry.
    if (out.empty() || out.back().expiry != r.expiry) out.push_back({r.expiry, r.dte});
  }
  return {out, c.meta};
}

schemas::TermStructure term_of(std::string_view underlying, const ChainRows& c) {
  schemas::TermStructure t;
  t.underlying = std::string(underlying);
  t.underlying_price = c.underlying_price;
  t.iv30 = c.iv30;
  std::size_t i = 0;
  // Walks the sorted rows in runs of equal expiry: j stops at the first row of the next expiry,
  // and i jumps there. Unsorted rows would yield several points for one expiry.
  while (i < c.rows.size()) {
    std::size_t j = i;
    while (j < c.rows.size() && c.rows[j].expiry == c.rows[i].expiry) ++j;
    std::span<const OptionRow> group(c.rows.data() + i, j - i);
    schemas::TermPoint p;
    p.expiry = c.rows[i].expiry;
    p.dte = c.rows[i].dte;
    p.atm_iv = atm_iv(group, c.underlying_price);
    // Missing open interest or volume adds 0, so a total of 0 can also mean that no figures were
    // supplied.
    for (const auto& r : group) {
      (r.cp == "C" ? p.call_oi : p.put_oi) += r.oi.value_or(0);
      (r.cp == "C" ? p.call_volume : p.put_volume) += r.volume.value_or(0);
    }
    t.points.push_back(p);
    i = j;
  }
  return t;
}

std::pair<schemas::TermStructure, PartMeta> term_structure(Runtime& rt, std::string_view underlying) {
  ChainRows c = chain_rows(rt, underlying, false);
  return {term_of(underlying, c), c.meta};
}

// Picks the expiry nearest 30 days. The set runs from the earliest date and the comparison is
// strict, so 25 and 35 days, both 5 away, resolve to 25. Null when no row has a dte above 0.
std::optional<std::int32_t> default_expiry(std::span<const OptionRow> rows) {
  std::optional<std::int32_t> best;
  std::int64_t best_gap = 0;
  std::set<std::pair<std::int32_t, std::int64_t>> pairs;
  for (const auto& r : rows) {
    if (r.dte > 0) pairs.emplace(r.expiry.days, r.dte);
  }
  for (const auto& [expiry, dte] : pairs) {
    const std::int64_t gap = std::abs(dte - 30);
    if (!best || gap < best_gap) {
      best = expiry;
      best_gap = gap;
    }
  }
  return best;
}

std::pair<schemas::OptionChain, PartMeta> get_chain(Runtime& rt, std::string_view underlying,
                                                     std::optional<std::int32_t> expiry, std::string_view cp,
                                                     bool use_snapshot) {
  ChainRows c = chain_rows(rt, underlying, use_snapshot);
  if (c.rows.empty()) {
    throw QxError("NO_DATA", 404, "没有期权数据", Json{{"underlying", underlying}});
  }
  const bool given = expiry.has_value();
  // If all rows expire today default_expiry is null, and the first row's date, the earliest, is
  // used.
  std::int32_t e = expiry ? *expiry : default_expiry(c.rows).value_or(c.rows.front().expiry.days);
  schemas::OptionChain out;
  out.underlying = std::string(underlying);
  out.underlying_price = c.underlying_price;
  out.iv30 = c.iv30;
  out.expiry = IsoDate{e};
  // Any text other than call or put keeps both sides.
  const std::string side = cp == "call" ? "C" : cp == "put" ? "P" : "";
  for (auto& r : c.rows) {
    // Rows are moved out of c, so only its metadata may be used after this loop.
    if (r.expiry.days == e && (side.empty() || r.cp == side)) out.rows.push_back(std::move(r));
  }
  // An empty result is an error only for an expiry the caller asked for; with the default expiry,
  // a side without contracts returns an empty list.
  if (out.rows.empty() && given) {
    throw bad_request("该到期日没有期权", Json{{"expiry", iso_date(e)}});
  }
  return {std::move(out), c.meta};
}

// Oldest entries come first, with the symbol settling equal times; us_scope cuts the list at its
// limit, so this order decides who stays in.
std::vector<std::string> pool_symbols(Runtime& rt) {
  std::vector<std::string> out;
  if (!rt.sqlite || !rt.sqlite->table_exists("sellput_pool")) return out;
  for (const auto& row : rt.sqlite->query("SELECT symbol FROM sellput_pool ORDER BY added_at, symbol")) {
    out.push_back(row[0].as_text());
  }
  return out;
}

// The pool goes ahead of the watchlists, so its symbols take the places first when the limit is
// reached.
std::vector<std::string> us_scope(Runtime& rt, std::size_t limit) {
  std::vector<std::string> all = pool_symbols(rt);
  if (rt.watchlists) {
    auto w = rt.watchlists->all_symbols();
    all.insert(all.end(), w.begin(), w.end());
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& s : all) {
    if (out.size() >= limit) break;
    // Other markets and repeats do not count towards the limit. The set stores its own copy, so
    // moving s out afterwards is fine.
    if (!s.starts_with("US:") || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Any market other than cn gets the US list. The cn list is fixed and needs no database.
std::vector<schemas::OptionUnderlying> underlyings(Runtime& rt, std::string_view market) {
  std::vector<schemas::OptionUnderlying> out;
  if (market == "cn") {
    for (const auto& u : CN_UNDERLYINGS) {
      out.push_back({std::string(u.symbol), std::string(u.name), "cn", MULTIPLIER_CN, "sse"});
    }
    return out;
  }
  auto syms = us_scope(rt);
  auto names = rt.securities ? rt.securities->names(syms) : std::map<std::string, std::string>{};
  for (const auto& s : syms) {
    auto it = names.find(s);
    // A symbol with no name, or an empty one, is shown by its code, the part after the colon.
    out.push_back({s, it != names.end() && !it->second.empty() ? it->second : std::string(code_of(s)), "us",
                   MULTIPLIER_US, "cboe"});
  }
  return out;
}

}  // namespace qx::options
