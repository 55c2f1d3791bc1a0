/*
 * Turns stored 13F and float-holder rows into the holdings of one investor, a consensus across
 * investors, and holder lookups. holdings() picks the US or the mainland path by the investor's
 * kind, lists the periods newest first, and compares the chosen period with the nearest earlier
 * one to label each position and append exits. consensus() applies the same change_of() rule to US
 * filers but reads them all in one query. Periods travel as day numbers and are wrapped in
 * DateDays for queries and IsoDate for answers. The last two functions normalize issuer names and
 * use them to find tickers for CUSIPs.
 */
#include "services/screener/holdings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "services/screener/gurus.h"

namespace qx::screener::holdings {

// The table column (the screener also has a field column of its own).
using ::qx::Column;
namespace {

// Null, NaN and infinity all become "no value", so one bad cell cannot turn a whole sum into NaN.
std::optional<double> num(const Column& c, std::size_t i) {
  if (c.is_null(i)) return std::nullopt;
  double v = c.number(i);
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}
std::optional<std::string> text(const Column& c, std::size_t i) {
  if (c.is_null(i)) return std::nullopt;
  return std::string(c.text(i).value_or(""));
}

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 127 would be where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "US:BRK.B" from "brk/b" or "BRK-B".
std::string us_symbol_of(std::string_view ticker) {
  std::string t = upper(std::string(ticker));
  for (auto& c : t)
    if (c == '/' || c == '-') c = '.';
  return "US:" + t;
}

// Tells which symbols the securities table knows. Callers set a holding's symbol only from this
// set, so an unknown ticker is shown as text without pointing to a security.
std::unordered_set<std::string> existing(Runtime& rt, const std::vector<std::string>& symbols) {
  std::unordered_set<std::string> out;
  if (symbols.empty()) return out;
  for (const auto& r : rt.duck->rows("SELECT symbol FROM securities WHERE symbol = ANY(?)", {symbols}))
    out.insert(r[0].as_text());
  return out;
}

// Expects the date in the first column of each row and keeps it as a day number.
std::vector<std::int32_t> dates_of(const std::vector<db::Row>& rows) {
  std::vector<std::int32_t> out;
  for (const auto& r : rows) out.push_back(static_cast<std::int32_t>(r[0].as_int()));
  return out;
}

// Takes the largest period strictly below the given one, whatever the order of the list. With
// periods 300, 200 and 100, the previous of 200 is 100, and 100 has none. Gaps are allowed, so the
// result need not be the adjacent quarter.
std::optional<std::int32_t> previous_of(std::int32_t period, const std::vector<std::int32_t>& periods) {
  std::optional<std::int32_t> best;
  for (auto p : periods)
    if (p < period && (!best || p > *best)) best = p;
  return best;
}

// One position of a 13F filing. It is identified by cusip together with put_call, since shares and
// options on the same security are separate positions; an empty put_call marks the shares.
struct UsRow {
  std::string cusip, put_call;
  std::optional<std::string> issuer, title, ticker;
  std::optional<double> value, shares;
};

std::vector<UsRow> us_rows(Runtime& rt, std::string_view cik, std::int32_t period) {
  const Table t = rt.duck->df(
      "SELECT cusip, put_call, issuer, title, ticker, value, shares FROM us13f_holdings "
      "WHERE cik = ? AND period = ? ORDER BY cusip, put_call",
      {cik, db::DateDays{period}});
  std::vector<UsRow> out;
  for (std::size_t i = 0; i < t.rows(); ++i)
    out.push_back({std::string(t.col("cusip").text(i).value_or("")),
                   std::string(t.col("put_call").text(i).value_or("")), text(t.col("issuer"), i),
                   text(t.col("title"), i), text(t.col("ticker"), i), num(t.col("value"), i),
                   num(t.col("shares"), i)});
  return out;
}

// Missing values sort as zero. The sort is stable, so equal values keep the order of the query and
// the answer does not change between calls.
void sort_by_value(std::vector<schemas::GuruHolding>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.value.value_or(0) > b.value.value_or(0); });
}

// Takes a holding built from the previous period and overwrites its figures: nothing is left, so
// the change is -100 percent. Descriptive fields such as issuer and ticker remain from the old
// row.
schemas::GuruHolding exit_row(schemas::GuruHolding h) {
  h.value = 0;
  h.shares = 0;
  h.weight_ratio = 0;
  h.change_type = "exit";
  h.shares_change_pct = -100;
  return h;
}

// The source states the change in words, so nothing is computed here. A missing or unrecognized
// text counts as "hold".
std::string cn_change(const std::optional<std::string>& text) {
  if (!text) return "hold";
  if (*text == "新进") return "new";
  if (*text == "增加") return "add";
  if (*text == "减少") return "reduce";
  return "hold";
}

std::map<std::string, std::string> cn_names(Runtime& rt, const std::vector<std::string>& symbols) {
  std::map<std::string, std::string> out;
  if (symbols.empty()) return out;
  for (const auto& r : rt.duck->rows("SELECT symbol, name FROM securities WHERE symbol = ANY(?)", {symbols}))
    if (!r[1].is_null()) out[r[0].as_text()] = r[1].as_text();
  return out;
}


}  // namespace

// The order of the checks matters. Without an earlier period nothing can be called new, so
// everything is "hold"; with one, a position lacking an earlier row is "new". Unknown share
// counts, or an earlier count of zero, give "hold" without a percentage, which also avoids the
// division by zero. From 200 to 250 shares the result is (250 / 200 - 1) * 100 = 25, and it
// becomes "add" only if that exceeds CHANGE_PCT_BAND. A change exactly on the band is "hold" but
// keeps its percentage.
Change change_of(std::optional<double> shares, std::optional<double> prev_shares, bool prev_row, bool prev_period) {
  if (!prev_period) return {"hold", std::nullopt};
  if (!prev_row) return {"new", std::nullopt};
  if (!prev_shares || *prev_shares == 0 || !shares) return {"hold", std::nullopt};
  const double pct = (*shares / *prev_shares - 1) * 100;
  if (pct > CHANGE_PCT_BAND) return {"add", pct};
  if (pct < -CHANGE_PCT_BAND) return {"reduce", pct};
  return {"hold", pct};
}

// Newest first, which callers depend on when they take front() as the latest period. A missing
// table means no periods, not an error.
std::vector<std::int32_t> us_periods(Runtime& rt, std::string_view cik) {
  if (!rt.duck->table_exists("us13f_holdings")) return {};
  return dates_of(
      rt.duck->rows("SELECT DISTINCT period FROM us13f_holdings WHERE cik = ? ORDER BY period DESC", {cik}));
}

// Matches the two periods by CUSIP and put_call. Current positions come first, by value, and
// positions that have gone follow as exits. The periods list should be that of the same CIK,
// because the comparison period is chosen from it.
PeriodHoldings us_holdings(Runtime& rt, std::string_view cik, std::int32_t period,
                           const std::vector<std::int32_t>& periods) {
  PeriodHoldings out;
  const auto current = us_rows(rt, cik, period);
  const auto prev_period = previous_of(period, periods);
  const auto previous = prev_period ? us_rows(rt, cik, *prev_period) : std::vector<UsRow>{};

  if (auto f = rt.duck->one("SELECT max(total_value), max(filed_date) FROM us13f_filings WHERE cik = ? AND period = ?",
                            {cik, db::DateDays{period}})) {
    // A null, non-finite or zero total is ignored, so that the sum of the rows below can stand in
    // for it.
    if (!(*f)[0].is_null() && std::isfinite((*f)[0].as_double()) && (*f)[0].as_double() != 0)
      out.total_value = (*f)[0].as_double();
    if (!(*f)[1].is_null()) out.filed_date = static_cast<std::int32_t>((*f)[1].as_int());
  }
  if (!out.total_value && !current.empty()) {
    double sum = 0;
    for (const auto& r : current) sum += r.value.value_or(0);
    out.total_value = sum;
  }

  // Tickers of both periods are collected so that exit rows can carry a symbol too, with a single
  // lookup for all of them.
  std::vector<std::string> candidates;
  for (const auto* rows : {&current, &previous})
    for (const auto& r : *rows)
      if (r.ticker) candidates.push_back(us_symbol_of(*r.ticker));
  const auto known = existing(rt, candidates);
  auto holding_of = [&](const UsRow& r) {
    schemas::GuruHolding h;
    h.ticker = r.ticker;
    if (r.ticker) {
      std::string s = us_symbol_of(*r.ticker);
      if (known.count(s)) h.symbol = std::move(s);
    }
    // The CUSIP stands in for a missing or empty issuer, so a row is never without a label.
    h.issuer = r.issuer && !r.issuer->empty() ? *r.issuer : r.cusip;
    h.title = r.title;
    h.value = r.value;
    h.shares = r.shares;
    h.put_call = r.put_call;
    h.cusip = r.cusip;
    return h;
  };

  // The map points into previous, which therefore must stay unchanged while the map is in use.
  std::map<std::pair<std::string, std::string>, const UsRow*> prev_by_key;
  for (const auto& r : previous) prev_by_key.emplace(std::make_pair(r.cusip, r.put_call), &r);
  std::set<std::pair<std::string, std::string>> matched;
  for (const auto& r : current) {
    schemas::GuruHolding h = holding_of(r);
    auto it = prev_by_key.find({r.cusip, r.put_call});
    const bool prev_row = it != prev_by_key.end();
    if (prev_row) matched.insert(it->first);
    Change c = change_of(r.shares, prev_row ? it->second->shares : std::nullopt, prev_row, prev_period.has_value());
    h.change_type = c.type;
    h.shares_change_pct = c.pct;
    // The weight is a fraction, not a percentage: a value of 250 in a total of 1000 gives 0.25. It
    // stays unset when the value is missing or the total is zero.
    if (h.value && out.total_value && *out.total_value != 0) h.weight_ratio = *h.value / *out.total_value;
    out.rows.push_back(std::move(h));
  }
  // Sorting comes before the exits are appended; they have a value of zero but would otherwise mix
  // with current rows whose value is zero or missing. Exits keep the CUSIP order of the query.
  sort_by_value(out.rows);
  for (const auto& r : previous)
    if (!matched.count({r.cusip, r.put_call})) out.rows.push_back(exit_row(holding_of(r)));
  return out;
}

std::vector<std::int32_t> cn_periods(Runtime& rt, std::string_view keyword) {
  if (!rt.duck->table_exists("float_holders")) return {};
  return dates_of(rt.duck->rows(
      "SELECT DISTINCT report_date FROM float_holders WHERE holder_name LIKE '%' || ? || '%' "
      "ORDER BY report_date DESC",
      {keyword}));
}

// Works on holder rows, so one stock can appear several times when several holders match the
// keyword. The change label and percentage of current rows come from the data itself; the earlier
// period is read only to find exits.
PeriodHoldings cn_holdings(Runtime& rt, std::string_view keyword, std::int32_t period,
                           const std::vector<std::int32_t>& periods) {
  static constexpr std::string_view kSql =
      "SELECT symbol, holder_name, shares, change_pct, change_type, float_mv FROM float_holders "
      "WHERE report_date = ? AND holder_name LIKE '%' || ? || '%' ORDER BY symbol, holder_name";
  PeriodHoldings out;
  const Table cur = rt.duck->df(kSql, {db::DateDays{period}, keyword});
  const auto prev_period = previous_of(period, periods);
  const Table prev = prev_period ? rt.duck->df(kSql, {db::DateDays{*prev_period}, keyword}) : Table();

  std::vector<std::string> symbols;
  for (const Table* t : {&cur, &prev})
    for (std::size_t i = 0; i < t->rows(); ++i) symbols.emplace_back(t->col("symbol").text(i).value_or(""));
  const auto names = cn_names(rt, symbols);

  if (cur.rows()) {
    double sum = 0;
    for (std::size_t i = 0; i < cur.rows(); ++i) sum += num(cur.col("float_mv"), i).value_or(0);
    // The total covers the matching rows only, so weights are shares of this visible sum and not
    // of a reported portfolio.
    out.total_value = sum;
  }
  auto holding_of = [&](const Table& t, std::size_t i) {
    schemas::GuruHolding h;
    const std::string symbol(t.col("symbol").text(i).value_or(""));
    const auto colon = symbol.find(':');
    // The ticker is the part after the market prefix: "SH:600000" gives "600000", and a symbol
    // without a colon is used whole.
    h.ticker = colon == std::string::npos ? symbol : symbol.substr(colon + 1);
    h.symbol = symbol;
    auto n = names.find(symbol);
    h.issuer = n != names.end() ? n->second : symbol;
    h.holder_name = text(t.col("holder_name"), i);
    h.put_call = "";
    return h;
  };
  std::set<std::pair<std::string, std::string>> current_pairs;
  std::unordered_set<std::string> loaded;
  for (std::size_t i = 0; i < cur.rows(); ++i) {
    schemas::GuruHolding h = holding_of(cur, i);
    h.value = num(cur.col("float_mv"), i);
    h.shares = num(cur.col("shares"), i);
    h.change_type = cn_change(text(cur.col("change_type"), i));
    h.shares_change_pct = num(cur.col("change_pct"), i);
    if (out.total_value && *out.total_value != 0) h.weight_ratio = h.value.value_or(0) / *out.total_value;
    // Stock and holder name together form the identity. A holder that leaves a stock is thus an
    // exit even if another matching holder remains in it.
    current_pairs.emplace(*h.symbol, h.holder_name.value_or(""));
    out.rows.push_back(std::move(h));
  }
  sort_by_value(out.rows);
  if (prev.rows()) {
    // A stock's current top ten counts as loaded when any row of it exists
    // for the period, whoever the holders are.
    std::vector<std::string> prev_symbols;
    for (std::size_t i = 0; i < prev.rows(); ++i) prev_symbols.emplace_back(prev.col("symbol").text(i).value_or(""));
    for (const auto& r : rt.duck->rows("SELECT DISTINCT symbol FROM float_holders WHERE report_date = ? AND "
                                       "symbol = ANY(?)",
                                       {db::DateDays{period}, prev_symbols}))
      loaded.insert(r[0].as_text());
    for (std::size_t i = 0; i < prev.rows(); ++i) {
      schemas::GuruHolding h = holding_of(prev, i);
      // A previous row is an exit only if its pair is gone and the stock has some row for the
      // current period. If stock A has current rows without this holder, the holder left; if stock
      // B has none at all, nothing is known yet and B is left out.
      if (current_pairs.count({*h.symbol, h.holder_name.value_or("")}) || !loaded.count(*h.symbol)) continue;
      out.rows.push_back(exit_row(std::move(h)));
    }
  }
  return out;
}

// Unknown investors and periods outside the list are refused with not_found. Without a requested
// period the newest one is used. An investor with no data at all still gets an answer, with a note
// and the fixed currency and delay texts.
HoldingsAnswer holdings(Runtime& rt, std::int64_t id, std::optional<std::int32_t> period) {
  auto g = gurus::find(rt, id);
  if (!g) throw not_found("大佬", id);
  const bool us = g->kind == "us13f";
  const auto periods = us ? us_periods(rt, g->key) : cn_periods(rt, g->key);
  HoldingsAnswer out;
  auto& d = out.data;
  d.guru = gurus::get(rt, id);
  std::vector<std::string> notes;
  if (periods.empty()) {
    // An investor added before its first sync: nothing is wrong, there is
    // nothing yet (a period asked for cannot be among none).
    if (period) throw not_found("报告期", iso_date(*period));
    notes.emplace_back("还没有这位大佬的持仓数据");
  } else {
    const std::int32_t p = period.value_or(periods.front());
    if (std::find(periods.begin(), periods.end(), p) == periods.end()) throw not_found("报告期", iso_date(p));
    PeriodHoldings h = us ? us_holdings(rt, g->key, p, periods) : cn_holdings(rt, g->key, p, periods);
    d.period = IsoDate{p};
    d.total_value = h.total_value;
    d.holdings = std::move(h.rows);
    for (auto x : periods) d.periods.push_back(IsoDate{x});
    if (h.filed_date) d.filed_date = IsoDate{*h.filed_date};
    if (!previous_of(p, periods)) notes.emplace_back(NO_PREV_NOTE);
  }
  if (us) {
    d.currency = "USD";
    d.delay_note = std::string(US_DELAY);
  } else {
    d.currency = "CNY";
    d.delay_note = std::string(CN_DELAY);
    // The scope note goes to the front so that it precedes any note about missing data; the loop
    // below then joins all notes into one text.
    notes.insert(notes.begin(), std::string(CN_SCOPE_NOTE));
  }
  for (const auto& n : notes) out.note = out.note ? *out.note + "；" + n : n;
  return out;
}

// Finds the newest period that at least half of the enabled US investors have filed, so that a few
// early filers do not make a nearly empty quarter the default.
std::optional<std::int32_t> default_period(Runtime& rt) {
  std::vector<std::string> ciks;
  for (const auto& g : gurus::enabled_us13f(rt)) ciks.push_back(g.key);
  if (ciks.empty() || !rt.duck->table_exists("us13f_holdings")) return std::nullopt;
  // Half, rounded up: 5 investors need (5 + 1) / 2 = 3, and 4 need 2 by integer division.
  const std::int64_t need = (static_cast<std::int64_t>(ciks.size()) + 1) / 2;
  auto row = rt.duck->one(
      "SELECT period FROM us13f_holdings WHERE cik = ANY(?) GROUP BY period "
      "HAVING count(DISTINCT cik) >= ? ORDER BY period DESC LIMIT 1",
      {ciks, need});
  if (!row) return std::nullopt;
  return static_cast<std::int32_t>((*row)[0].as_int());
}

// Groups the share positions of all enabled US investors by CUSIP and keeps those held by at least
// min_gurus of them. The chosen period is returned even when no rows result. Exits are not
// counted, since only current holdings are walked.
ConsensusAnswer consensus(Runtime& rt, std::optional<std::int32_t> period, std::int64_t min_gurus) {
  ConsensusAnswer out;
  const auto investors = gurus::enabled_us13f(rt);
  out.period = period ? period : default_period(rt);
  if (!out.period || investors.empty() || !rt.duck->table_exists("us13f_holdings")) return out;
  const std::int32_t p = *out.period;
  std::vector<std::string> ciks;
  for (const auto& g : investors) ciks.push_back(g.key);

  // One read for every institution: the share rows (puts and calls never
  // count) of the period and of each filer's own previous period, for the
  // filers that hold the period at all. Per-filer reads cost a round of the
  // engine each, which twenty filers multiplied into the whole answer time.
  const Table t = rt.duck->df(
      "WITH f AS (SELECT cik, max(period) FILTER (WHERE period < ?) AS prev FROM us13f_holdings "
      "WHERE cik = ANY(?) GROUP BY cik HAVING bool_or(period = ?)) "
      "SELECT h.cik, h.period = ? AS cur, f.prev IS NOT NULL AS has_prev, h.cusip, h.issuer, h.ticker, h.value, "
      "h.shares FROM us13f_holdings h JOIN f ON f.cik = h.cik "
      "WHERE h.put_call = '' AND (h.period = ? OR h.period = f.prev)",
      {db::DateDays{p}, ciks, db::DateDays{p}, db::DateDays{p}, db::DateDays{p}});

  // The string views here and in the maps below refer to text held by t, which must therefore
  // outlive them; row leads back to the remaining columns.
  struct Held {
    std::string_view cusip;
    std::size_t row;
    double value;
  };
  struct Filer {
    bool has_prev = false;
    std::vector<Held> current;
    std::unordered_map<std::string_view, std::size_t> previous;  // cusip -> row
  };
  const Column &cik_c = t.col("cik"), &cur_c = t.col("cur"), &has_prev_c = t.col("has_prev"),
               &cusip_c = t.col("cusip"), &issuer_c = t.col("issuer"), &ticker_c = t.col("ticker"),
               &value_c = t.col("value"), &shares_c = t.col("shares");
  std::unordered_map<std::string_view, Filer> filers;
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    Filer& f = filers[*cik_c.text(i)];
    f.has_prev = has_prev_c.integer(i).value_or(0) != 0;
    const std::string_view cusip = cusip_c.text(i).value_or("");
    if (cur_c.integer(i).value_or(0) != 0) {
      f.current.push_back({cusip, i, num(value_c, i).value_or(0)});
      if (!ticker_c.is_null(i)) candidates.push_back(us_symbol_of(*ticker_c.text(i)));
    } else {
      f.previous.emplace(cusip, i);
    }
  }
  const auto known = existing(rt, candidates);

  // The hash map has no useful order, so the CUSIPs are recorded as they are first met. This makes
  // the final stable sort repeatable when rows tie.
  std::vector<std::string> order;
  std::unordered_map<std::string, schemas::ConsensusRow> by_cusip;
  // Walking the investors in id order, not the hash map, fixes the order of the names in each row
  // and decides which filer supplies the labels.
  for (const auto& g : investors) {
    auto fit = filers.find(g.key);
    if (fit == filers.end()) continue;
    Filer& f = fit->second;
    // A filer's holdings in answer order: by value, largest first, then by CUSIP.
    std::stable_sort(f.current.begin(), f.current.end(), [](const Held& a, const Held& b) {
      return a.value != b.value ? a.value > b.value : a.cusip < b.cusip;
    });
    for (const Held& h : f.current) {
      const std::size_t i = h.row;
      auto prev = f.previous.find(h.cusip);
      const bool prev_row = prev != f.previous.end();
      const Change c = change_of(num(shares_c, i), prev_row ? num(shares_c, prev->second) : std::nullopt, prev_row,
                                 f.has_prev);
      auto [it, fresh] = by_cusip.try_emplace(std::string(h.cusip));
      auto& r = it->second;
      // Ticker, symbol and issuer come from the first filer that holds the CUSIP; later filers
      // only add to the counts and the total.
      if (fresh) {
        order.emplace_back(h.cusip);
        if (!ticker_c.is_null(i)) {
          r.ticker = std::string(*ticker_c.text(i));
          std::string s = us_symbol_of(*r.ticker);
          if (known.count(s)) r.symbol = std::move(s);
        }
        const auto issuer = text(issuer_c, i);
        r.issuer = issuer && !issuer->empty() ? *issuer : std::string(h.cusip);
      }
      r.n_gurus += 1;
      r.gurus.push_back(g.name);
      r.total_value += num(value_c, i).value_or(0);
      if (c.type == "new") ++r.n_new;
      else if (c.type == "add") ++r.n_add;
      else if (c.type == "reduce") ++r.n_reduce;
    }
  }
  // Each CUSIP occurs once in order, so moving its row out of the map is harmless.
  for (const auto& c : order)
    if (by_cusip[c].n_gurus >= min_gurus) out.rows.push_back(std::move(by_cusip[c]));
  std::stable_sort(out.rows.begin(), out.rows.end(), [](const auto& a, const auto& b) {
    if (a.n_gurus != b.n_gurus) return a.n_gurus > b.n_gurus;
    return a.total_value > b.total_value;
  });
  return out;
}

std::optional<std::int32_t> latest_cn_report(Runtime& rt) {
  if (!rt.duck->table_exists("float_holders")) return std::nullopt;
  auto v = rt.duck->scalar("SELECT max(report_date) FROM float_holders");
  // max() over an empty table still returns a value, namely null.
  if (v.is_null()) return std::nullopt;
  return static_cast<std::int32_t>(v.as_int());
}

// Types with the most rows come first, ties by name. The count is of holder rows, so a holder
// present in ten stocks counts ten times.
std::vector<schemas::CnHolderType> cn_holder_types(Runtime& rt, std::optional<std::int32_t> report_date) {
  std::vector<schemas::CnHolderType> out;
  const auto date = report_date ? report_date : latest_cn_report(rt);
  if (!date) return out;
  for (const auto& r : rt.duck->rows("SELECT holder_type, count(*) AS n FROM float_holders WHERE report_date = ? "
                                     "AND holder_type IS NOT NULL GROUP BY holder_type ORDER BY n DESC, holder_type",
                                     {db::DateDays{*date}}))
    out.push_back({r[0].as_text(), r[1].as_int()});
  return out;
}

std::vector<schemas::CnHolderRow> cn_holders(Runtime& rt, const std::optional<std::string>& holder_type,
                                             const std::optional<std::string>& query,
                                             std::optional<std::int32_t> report_date) {
  std::vector<schemas::CnHolderRow> out;
  const auto date = report_date ? report_date : latest_cn_report(rt);
  if (!date) return out;
  // The left join keeps holders of stocks that securities lacks, with the symbol in place of the
  // name.
  std::string sql =
      "SELECT f.holder_name, f.holder_type, f.symbol, coalesce(s.name, f.symbol) AS name, f.shares, f.change_type, "
      "f.change_shares, f.float_mv FROM float_holders f LEFT JOIN securities s ON s.symbol = f.symbol "
      "WHERE f.report_date = ?";
  db::Params params{db::DateDays{*date}};
  // Each optional condition adds its text and its parameter together, because the placeholders
  // bind by position.
  if (holder_type) {
    sql += " AND f.holder_type = ?";
    params.emplace_back(*holder_type);
  }
  if (query) {
    sql += " AND f.holder_name LIKE '%' || ? || '%'";
    params.emplace_back(*query);
  }
  // Rows without a market value go last; otherwise they could use up the limit ahead of valued
  // ones.
  sql += " ORDER BY f.float_mv DESC NULLS LAST LIMIT " + std::to_string(CN_HOLDERS_LIMIT);
  const Table t = rt.duck->df(sql, params);
  for (std::size_t i = 0; i < t.rows(); ++i) {
    schemas::CnHolderRow r;
    r.holder_name = text(t.col("holder_name"), i).value_or("");
    r.holder_type = text(t.col("holder_type"), i);
    r.symbol = text(t.col("symbol"), i).value_or("");
    r.name = text(t.col("name"), i).value_or(r.symbol);
    r.shares = num(t.col("shares"), i);
    r.change_type = text(t.col("change_type"), i);
    r.change_shares = num(t.col("change_shares"), i);
    r.float_mv = num(t.col("float_mv"), i);
    r.report_date = IsoDate{*date};
    out.push_back(std::move(r));
  }
  return out;
}

// Looks at each investor's own latest period, so the dates in one answer can differ. Exit rows
// from us_holdings() are included, which shows who sold the stock entirely, with zero shares.
std::vector<schemas::GuruPosition> positions_for_symbol(Runtime& rt, std::string_view symbol) {
  std::vector<schemas::GuruPosition> out;
  const std::string sym(symbol);
  const auto colon = sym.find(':');
  const std::string code = upper(colon == std::string::npos ? sym : sym.substr(colon + 1));
  for (const auto& g : gurus::enabled_us13f(rt)) {
    const auto periods = us_periods(rt, g.key);
    if (periods.empty()) continue;
    for (const auto& h : us_holdings(rt, g.key, periods.front(), periods).rows) {
      if (!h.put_call.empty()) continue;
      // The bare code is compared as well because a holding has no symbol when securities lacks
      // it: "US:ABC" still finds a row with the ticker "abc".
      if (h.symbol != sym && !(h.ticker && upper(*h.ticker) == code)) continue;
      out.push_back({g.name, IsoDate{periods.front()}, h.shares, h.value, h.change_type});
    }
  }
  return out;
}

// Reduces a company name to its distinguishing words so that differently written names compare
// equal: "Example Holdings Inc. CL B" becomes "EXAMPLE". The result can be empty when only dropped
// words remain.
std::string norm_issuer(std::string_view name) {
  std::string s;
  for (unsigned char c : name) {
    const char u = static_cast<char>(std::toupper(c));
    // Punctuation and non-ASCII bytes become spaces, so they separate words: "A.B-C" yields the
    // three words A, B and C.
    s.push_back((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' ? u : ' ');
  }
  std::vector<std::string> words;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    // This is the loop's only advance. With trailing spaces i and j both end at the size, no empty
    // word is stored and the loop stops.
    i = j;
  }
  static const std::set<std::string, std::less<>> kDrop = {"INC",  "CORP", "CORPORATION", "CO",   "COMPANY",
                                                           "LTD",  "PLC",  "LLC",         "LP",   "HOLDING",
                                                           "HOLDINGS", "COM", "NEW"};
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (kDrop.count(words[i])) continue;
    // "CLASS A", "CL B": the class word with its one letter.
    if ((words[i] == "CLASS" || words[i] == "CL") && i + 1 < words.size() && words[i + 1].size() == 1 &&
        words[i + 1][0] >= 'A' && words[i + 1][0] <= 'Z') {
      // Skips the letter here and the class word through the loop's own increment. A class word
      // not followed by a single letter is kept as part of the name.
      ++i;
      continue;
    }
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// Maps CUSIPs to bare tickers by normalized name, for US stocks only. Both sides pass through
// norm_issuer(), so a change there affects both alike.
std::map<std::string, std::string> match_by_name(Runtime& rt, const std::map<std::string, std::string>& issuers) {
  std::map<std::string, std::string> out;
  if (issuers.empty()) return out;
  std::unordered_map<std::string, std::vector<std::string>> index;
  for (const auto& r : rt.duck->rows("SELECT symbol, coalesce(nullif(en_name, ''), name) FROM securities "
                                     "WHERE market = 'us' AND type = 'stock'")) {
    if (r[1].is_null()) continue;
    const std::string key = norm_issuer(r[1].as_text());
    // Names that normalize to nothing must stay out of the index, or an issuer that is also
    // reduced to nothing would match them.
    if (key.empty()) continue;
    const std::string& symbol = r[0].as_text();
    const auto colon = symbol.find(':');
    index[key].push_back(colon == std::string::npos ? symbol : symbol.substr(colon + 1));
  }
  for (const auto& [cusip, issuer] : issuers) {
    auto it = index.find(norm_issuer(issuer));
    // Only an unambiguous name is accepted. Two share classes, "Example Inc Class A" and "Example
    // Inc Class C", both index under "EXAMPLE", so the list has size 2 and the CUSIP is left out
    // instead of getting an arbitrary ticker.
    if (it != index.end() && it->second.size() == 1) out[cusip] = it->second.front();
  }
  return out;
}

}  // namespace qx::screener::holdings
