/*
 * Turns a mixed list of symbols into quotes by splitting it into groups, asking the router for
 * each group's table and reading the rows into Quote records. get_quotes drives this: quote_market
 * picks the group, fetch_group or fetch_cf returns a table with its meta, and the rows are matched
 * back to the requested symbols by name. US symbols come from a cached snapshot where possible and
 * futures need their previous settlement filled in, so these two have their own fetchers. A
 * QxError from one group marks that group's part as stale and leaves the others unaffected.
 */
#include "services/market/quotes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/db/duck.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/symbols.h"
#include "services/derivatives/varieties.h"

namespace qx {
using data::code_of;
using data::exchange_of;
using data::is_valid_symbol;

namespace {

// Whether a futures code's variety is a financial one (CFFEX): those main
// contracts are asked one by one on the financial market. Unknown varieties
// count as commodities.
bool financial_variety(const std::map<std::string, derivatives::Variety>& varieties, std::string_view code) {
  auto v = derivatives::variety_code(code);
  if (!v) return false;
  auto it = varieties.find(*v);
  return it != varieties.end() && it->second.is_financial();
}

// A main contract code: one or two capital letters, up to four digits, ending in 0.
bool main_contract(std::string_view code) {
  // Takes at most two letters, so a third one fails the digit test below: "RB0" passes, while
  // "ABC0", "rb0" and "RB2405" do not.
  std::size_t i = 0;
  while (i < code.size() && i < 2 && code[i] >= 'A' && code[i] <= 'Z') ++i;
  if (i == 0) return false;
  std::size_t digits = code.size() - i;
  if (digits == 0 || digits > 4) return false;
  for (std::size_t k = i; k < code.size(); ++k)
    if (code[k] < '0' || code[k] > '9') return false;
  return code.back() == '0';
}

// An absent column, a NaN and an infinity all become nullopt, so a Quote never carries a number
// that is not finite.
std::optional<double> num(const Column* c, std::size_t row) {
  if (!c) return std::nullopt;
  double v = c->number(row);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> text_cell(const Column* c, std::size_t row) {
  if (!c) return std::nullopt;
  auto t = c->text(row);
  if (!t || t->empty()) return std::nullopt;
  return std::string(*t);
}

// An Instant column holds microseconds and is read as UTC; other columns are parsed from their
// text. A null cell or absent column gives nullopt.
std::optional<ZonedTime> ts_cell(const Column* c, std::size_t row) {
  if (!c || c->is_null(row)) return std::nullopt;
  if (c->type == ColType::Instant) return ZonedTime::utc(from_micros(*c->integer(row)));
  if (auto t = c->text(row)) return ZonedTime::parse(*t);
  return std::nullopt;
}

PartMeta meta_of_result(const FetchResult& r) {
  return part_meta_from(r.source, r.as_of, r.delay, r.stale);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Sorting makes the same set of symbols give the same request parameters, whatever order they were
// asked in.
Json symbols_param(const std::vector<std::string>& symbols) {
  Json p = Json::object();
  p["symbols"] = sorted(symbols);
  return p;
}

// Appends the rows of `src` to `dst`, column by column by name (columns only
// one side has are filled with nulls).
void append_rows(Table& dst, const Table& src) {
  // A source without rows adds nothing, not even its columns.
  if (src.empty()) return;
  if (dst.num_cols() == 0) {
    dst = src;
    return;
  }
  // Missing columns are added first, so that the loop below, which runs over the columns of dst,
  // covers those of both sides and all of them grow by the same number of rows.
  for (const auto& c : src.columns()) {
    if (!dst.has(c.name)) dst.add(c.name, c.type);
  }
  for (auto& d : dst.columns()) {
    const Column* s = src.find(d.name);
    for (std::size_t r = 0; r < src.rows(); ++r) {
      if (!s || s->is_null(r)) {
        d.push_null();
      } else if (d.type == ColType::Text || d.type == ColType::Json) {
        auto t = s->text(r);
        if (t) d.push_text(std::string(*t));
        else d.push_null();
      } else if (d.type == ColType::F64) {
        d.push(s->number(r));
      } else if (auto i = s->integer(r)) {
        // Integers are copied as integers where the cell has one, and go through a double only
        // when it does not.
        d.push_int(*i);
      } else {
        d.push(s->number(r));
      }
    }
  }
}

// Keeps the rows whose symbol is wanted, in table order. Without a symbol column nothing can be
// matched, so the result is an empty table.
Table rows_of(const Table& t, const std::set<std::string>& wanted) {
  const Column* sym = t.find("symbol");
  if (!sym) return Table{};
  std::vector<std::size_t> keep;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    auto s = sym->text(r);
    if (s && wanted.count(std::string(*s))) keep.push_back(r);
  }
  return t.take(keep);
}

// Serves what it can from the cached us.spot snapshot and fetches only the symbols not found
// there. The meta comes from the first answer: the snapshot if it had rows, else the first batch.
std::pair<Table, PartMeta> fetch_us(Runtime& rt, const std::vector<std::string>& symbols) {
  Table out;
  std::optional<PartMeta> meta;
  std::vector<std::string> rest = symbols;
  if (auto cached = rt.router->peek("us.spot", Json())) {
    if (cached->df && !cached->df->empty()) {
      std::set<std::string> wanted(symbols.begin(), symbols.end());
      out = rows_of(*cached->df, wanted);
      meta = meta_of_result(*cached);
      std::set<std::string> found;
      if (const Column* sym = out.find("symbol"))
        for (std::size_t r = 0; r < out.rows(); ++r)
          if (auto s = sym->text(r)) found.insert(std::string(*s));
      std::erase_if(rest, [&](const std::string& s) { return found.count(s) > 0; });
    }
  }
  std::vector<std::string> stocks, indices;
  // Stocks and indices are served by different capabilities, so the prefix decides which list a
  // symbol joins.
  for (const auto& s : rest) (s.rfind("USI:", 0) == 0 ? indices : stocks).push_back(s);
  for (auto [cap, list] : {std::pair<std::string_view, const std::vector<std::string>*>{"us.quote", &stocks},
                           {"us.index_quote", &indices}}) {
    // 45 stocks go out as batches of 20, 20 and 5. An error in one batch leaves the function, and
    // the rows gathered so far are dropped.
    for (std::size_t i = 0; i < list->size(); i += US_QUOTE_BATCH) {
      std::vector<std::string> batch(list->begin() + static_cast<std::ptrdiff_t>(i),
                                     list->begin() + static_cast<std::ptrdiff_t>(std::min(list->size(), i + US_QUOTE_BATCH)));
      FetchResult r = rt.router->fetch(cap, symbols_param(batch));
      if (r.df) append_rows(out, *r.df);
      if (!meta) meta = meta_of_result(r);
    }
  }
  if (!meta) meta = part_meta_from(std::nullopt, std::nullopt, Delay::delayed, false);
  return {std::move(out), *meta};
}

// Asks for all commodity contracts in one request and for financial ones one by one, then measures
// the change against the previous settlement. The meta is that of the first request made.
std::pair<Table, PartMeta> fetch_cf(Runtime& rt, const std::vector<std::string>& symbols, std::optional<SysTime> now) {
  std::vector<std::string> commodities, financial;
  const auto varieties = derivatives::by_code();
  for (const auto& s : symbols) {
    std::string code = code_of(s);
    // Codes that fail this test are dropped without an error, so they end up with no quote.
    if (!main_contract(code)) continue;
    (financial_variety(varieties, code) ? financial : commodities).push_back(s);
  }
  Table out;
  std::optional<PartMeta> meta;
  if (!commodities.empty()) {
    Json p = Json::object();
    Json codes = Json::array();
    for (const auto& s : commodities) codes.push_back(code_of(s));
    p["codes"] = codes;
    p["market"] = "CF";
    FetchResult r = rt.router->fetch("cf.main_spot", p);
    if (r.df) append_rows(out, *r.df);
    meta = meta_of_result(r);
  }
  for (const auto& s : financial) {
    Json p = Json::object();
    p["codes"] = Json::array({code_of(s)});
    p["market"] = "FF";
    FetchResult r = rt.router->fetch("cf.main_spot", p);
    if (!meta) meta = meta_of_result(r);
    if (!r.df || r.df->empty()) continue;
    // Works on a copy, because the columns are replaced below.
    Table t = *r.df;
    const Column* ps = t.find("prev_settle");
    bool none = true;
    if (ps)
      for (std::size_t i = 0; i < t.rows(); ++i)
        if (std::isfinite(ps->number(i))) none = false;
    // The stored settlement is used only when the source gave no finite one in any row. With a
    // price of 4040 and a settlement of 4000, change_pct becomes 1; without a settlement, or with
    // one of 0, it becomes NaN, which is later read as missing.
    if (none) {
      auto settle = prev_settle(rt, s, current_session_date("cn", now));
      const Column* price = t.find("price");
      std::vector<double> pv(t.rows()), pct(t.rows());
      for (std::size_t i = 0; i < t.rows(); ++i) {
        pv[i] = settle ? *settle : NAN;
        double p = price ? price->number(i) : NAN;
        pct[i] = settle && *settle != 0 ? (p / *settle - 1) * 100 : NAN;
      }
      // Both columns are computed before either is set, since price points into the table being
      // changed.
      t.set(Column::of_f64("prev_settle", std::move(pv)));
      t.set(Column::of_f64("change_pct", std::move(pct)));
    }
    append_rows(out, t);
  }
  // For futures the previous settlement stands in for the previous close, so prev_close and change
  // are overwritten for all rows: 4040 against 4000 gives a change of 40.
  if (out.has("prev_settle")) {
    const Column& ps = out.col("prev_settle");
    const Column* price = out.find("price");
    std::vector<double> pc(out.rows()), ch(out.rows());
    for (std::size_t i = 0; i < out.rows(); ++i) {
      pc[i] = ps.number(i);
      double p = price ? price->number(i) : NAN;
      ch[i] = p - pc[i];  // NaN when either is missing
    }
    out.set(Column::of_f64("prev_close", std::move(pc)));
    out.set(Column::of_f64("change", std::move(ch)));
  }
  if (!meta) meta = part_meta_from(std::nullopt, std::nullopt, Delay::realtime, false);
  return {std::move(out), *meta};
}

}  // namespace

std::optional<std::string> quote_market(std::string_view symbol) {
  // Checked first, so that exchange_of sees only well-formed symbols.
  if (!is_valid_symbol(symbol)) return std::nullopt;
  std::string prefix = exchange_of(symbol);
  if (prefix == "SH" || prefix == "SZ" || prefix == "BJ") return "cn";
  if (prefix == "US" || prefix == "USI") return "us";
  if (prefix == "HK" || prefix == "HKI") return "hk";
  if (prefix == "JPI") return "jp";
  if (prefix == "KRI") return "kr";
  if (prefix == "GF") return "gf";
  if (prefix == "CF") return "cf";
  return std::nullopt;
}

bool symbol_open(std::string_view symbol, std::string_view market, std::optional<SysTime> now) {
  // Futures trade by their variety's own day and night hours.
  if (market == "cf") return derivatives::is_open(symbol, now ? *now : std::chrono::system_clock::now());
  return market_phase(market, now) == Phase::open;
}

// A missing database or table counts as no settlement rather than an error. Only the latest row
// before the date is looked at: if both its settle and close are null the result is nullopt, and
// older rows are not tried.
std::optional<double> prev_settle(Runtime& rt, std::string_view symbol, std::int32_t date) {
  if (!rt.duck || !rt.duck->table_exists("futures_daily")) return std::nullopt;
  auto row = rt.duck->one(
      "SELECT COALESCE(settle, close) FROM futures_daily WHERE symbol = ? AND date < ? ORDER BY date DESC LIMIT 1",
      {std::string(symbol), db::DateDays{date}});
  if (!row || (*row)[0].is_null()) return std::nullopt;
  return (*row)[0].as_double();
}

std::pair<Table, PartMeta> fetch_group(Runtime& rt, std::string_view group, const std::vector<std::string>& symbols) {
  if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
  if (group == "us") return fetch_us(rt, symbols);
  // Uses the runtime's current time for the settlement date; get_quotes calls fetch_cf directly so
  // that its own time applies instead.
  if (group == "cf") return fetch_cf(rt, symbols, rt.now());
  if (group == "gf") {
    // This capability takes no symbol list, so the whole table is fetched and cut down to the
    // wanted rows.
    FetchResult r = rt.router->fetch("gl.commodity_spot");
    std::set<std::string> wanted(symbols.begin(), symbols.end());
    return {r.df ? rows_of(*r.df, wanted) : Table{}, meta_of_result(r)};
  }
  // Groups other than cn and hk that get this far, such as jp and kr, are index groups and share
  // us.index_quote.
  std::string_view cap = group == "cn" ? "cn.quote" : group == "hk" ? "hk.quote" : "us.index_quote";
  FetchResult r = rt.router->fetch(cap, symbols_param(symbols));
  return {r.df ? *r.df : Table{}, meta_of_result(r)};
}

QuotesResult get_quotes(Runtime& rt, const std::vector<std::string>& symbols, std::optional<SysTime> at) {
  // The runtime's clock, so a test clock reaches the phases.
  const SysTime now = at ? *at : rt.now();
  QuotesResult out;
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& s : symbols) {
    // Repeats are dropped before grouping, so a symbol is requested once and appears once in
    // quotes or unknown.
    if (!seen.insert(s).second) continue;
    auto g = quote_market(s);
    if (!g) {
      out.unknown.push_back(s);
      continue;
    }
    order.push_back(s);
    // A short vector searched in order keeps the groups in the order in which they first appear in
    // the request.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == *g; });
    if (it == groups.end()) groups.emplace_back(*g, std::vector<std::string>{s});
    else it->second.push_back(s);
  }
  if (groups.empty()) return out;

  // Stored names are read once the first quote rows come back: a refused or
  // empty fetch (no outside source) then costs no database read.
  std::optional<std::map<std::string, std::string>> stored_names;
  auto names = [&]() -> const std::map<std::string, std::string>& {
    if (!stored_names) {
      // Filled before the lookup, so the names are read at most once per call, even when there is
      // no securities repository and the map stays empty.
      stored_names.emplace();
      if (rt.securities) *stored_names = rt.securities->names(std::vector<std::string>(seen.begin(), seen.end()));
    }
    return *stored_names;
  };

  std::unordered_map<std::string, Quote> by_symbol;
  for (const auto& [group, list] : groups) {
    Phase phase = market_phase(group, now);
    std::pair<Table, PartMeta> answer;
    try {
      answer = group == "cf" ? fetch_cf(rt, list, now) : fetch_group(rt, group, list);
    } catch (const QxError& e) {
      // The group still gets a part, which tells the caller why its quotes are missing, and the
      // loop goes on with the next group.
      PartMeta stale;
      stale.stale = true;
      stale.note = e.message();
      out.parts.set(group, stale);
      continue;
    }
    out.parts.set(group, answer.second);
    const Table& t = answer.first;
    const Column* sym = t.find("symbol");
    if (!sym) continue;
    // Must come before names(), or an empty answer would cost a database read.
    if (t.rows() == 0) continue;
    const std::map<std::string, std::string>& name_of = names();
    std::set<std::string> asked(list.begin(), list.end());
    const Column* c[15];
    // The reads below use fixed positions, so c[2] is price and c[14] is ts only as long as
    // QUOTE_FIELDS keeps its order. A column the source lacks stays null and its field is left
    // empty.
    for (std::size_t k = 0; k < QUOTE_FIELDS.size(); ++k) c[k] = t.find(QUOTE_FIELDS[k]);
    for (std::size_t r = 0; r < t.rows(); ++r) {
      auto s = sym->text(r);
      // A source may return more rows than were asked for; those are skipped.
      if (!s || !asked.count(std::string(*s))) continue;
      Quote q;
      q.symbol = std::string(*s);
      // The stored name wins over the source's, and the bare code is the last resort, so the name
      // falls back rather than staying empty.
      if (auto n = name_of.find(q.symbol); n != name_of.end() && !n->second.empty()) q.name = n->second;
      else if (auto sn = text_cell(c[1], r)) q.name = *sn;
      else q.name = code_of(q.symbol);
      q.price = num(c[2], r);
      q.change = num(c[3], r);
      q.change_pct = num(c[4], r);
      q.open = num(c[5], r);
      q.high = num(c[6], r);
      q.low = num(c[7], r);
      q.prev_close = num(c[8], r);
      q.volume = num(c[9], r);
      q.amount = num(c[10], r);
      q.turnover_pct = num(c[11], r);
      q.total_mv = num(c[12], r);
      auto susp = num(c[13], r);
      // A missing flag counts as not suspended; any finite number other than 0 counts as
      // suspended.
      q.suspended = susp && *susp != 0;
      q.ts = ts_cell(c[14], r);
      // Futures varieties keep different hours, so their phase is worked out per symbol and is
      // only ever open or closed; other groups share the phase computed once above.
      q.phase = group == "cf" ? (symbol_open(q.symbol, "cf", now) ? Phase::open : Phase::closed) : phase;
      by_symbol[q.symbol] = std::move(q);
    }
  }
  // Restores the request order, which grouping had broken up. Moving out of the map is fine
  // because order holds no symbol twice.
  for (const auto& s : order)
    if (auto it = by_symbol.find(s); it != by_symbol.end()) out.quotes.push_back(std::move(it->second));
  return out;
}

}  // namespace qx
