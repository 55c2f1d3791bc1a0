/*
 * Builds one stock's overview, its indicator states and its U.S. ownership view by joining bars, a
 * quote, valuation, cached text and outside fetches. build_overview loads the bars first, since
 * they back the fallback quote, the rating and the yearly range, then lets a profile snapshot fill
 * what is still null, and derives the security model and the tags from the completed values. A
 * failed quote or ownership fetch degrades its own part and leaves the rest of the view standing.
 * Stored valuation and listing membership go through OverviewCache, whose entries count as long as
 * the repositories' generation counters have not moved.
 */
#include "services/market/stock_overview.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/numbers.h"
#include "core/base/tz.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/securities/lookup.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "services/analysis/bar_frame.h"
#include "services/analysis/bar_service.h"
#include "services/analysis/indicator_states.h"
#include "services/analysis/rating.h"
#include "services/market/fundamentals.h"
#include "services/market/option_lookups.h"
#include "services/market/screener_lookups.h"
#include "services/market/quotes.h"
#include "services/market/stock_common.h"
#include "services/market/stock_summary.h"
#include "services/market/watchlists.h"

namespace qx {

namespace {

// Passes on whatever period it is given, despite its name: build_states uses it for the other bar
// lengths too. Raises when the runtime has no bar service, since neither caller can do without
// bars.
Series daily_series(Runtime& rt, std::string_view symbol, std::string_view period, SysTime now) {
  if (!rt.bars) throw source_unavailable("bars", Json::array(), "K 线数据");
  return rt.bars->series(symbol, period, "qfq", now);
}

// Gives NaN for an absent column, so callers can test the number with isfinite or finite() without
// looking for the column first.
double at(const Table& t, std::string_view c, std::size_t i) {
  const Column* col = t.find(c);
  return col ? col->number(i) : nan_value();
}

}  // namespace

schemas::Range52w range_52w(const Table& t, std::optional<double> price) {
  schemas::Range52w r;
  const std::size_t n = t.rows();
  if (n == 0) return r;
  // Relies on ascending dates: the last row is the newest and anchors the window, so a stock whose
  // bars stopped long ago still gets the range of its final year.
  const std::int32_t last = date_at(t, "date", n - 1).value_or(0);
  std::optional<std::size_t> hi, lo;
  std::optional<double> last_close;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = date_at(t, "date", i);
    // With last = 20000 the first day kept is 19636, which makes 365 calendar days counting the
    // last one.
    if (!d || *d <= last - 365) continue;
    double h = at(t, "high", i), l = at(t, "low", i);
    // The finite test matters most for the first candidate: a NaN taken as hi would never be
    // beaten, because comparisons with NaN are false. The strict comparison keeps the first of
    // equal highs, so high_date is the earliest day; the low works the same way.
    if (std::isfinite(h) && (!hi || h > at(t, "high", *hi))) hi = i;
    if (std::isfinite(l) && (!lo || l < at(t, "low", *lo))) lo = i;
    // Overwritten by every row in the window, so it ends as the newest row's close, or null if
    // that is not finite.
    last_close = finite(at(t, "close", i));
  }
  if (hi) {
    r.high = at(t, "high", *hi);
    // hi and lo are set only on rows that had a date, so dereferencing it holds here and below.
    r.high_date = iso_of(*date_at(t, "date", *hi));
  }
  if (lo) {
    r.low = at(t, "low", *lo);
    r.low_date = iso_of(*date_at(t, "date", *lo));
  }
  std::optional<double> p = price ? price : last_close;
  // Low 10, high 20 and price 15 give 50. The result is not clamped: a live price of 21, above the
  // highest bar, gives 110. Equal high and low would divide by zero, so the position then stays
  // null.
  if (p && r.high && r.low && *r.high > *r.low) r.position_pct = finite((*p - *r.low) / (*r.high - *r.low) * 100);
  return r;
}

Quote quote_from_bars(const Table& t, const std::string& symbol, const std::string& name, Phase phase) {
  Quote q;
  q.symbol = symbol;
  q.name = name;
  q.phase = phase;
  const std::size_t n = t.rows();
  // Without bars the quote still carries symbol, name and phase, with its prices null.
  if (n == 0) return q;
  const std::size_t L = n - 1;
  q.price = finite(at(t, "close", L));
  // The bar before the last supplies the previous close; with a single bar it and both changes
  // stay null. Closes of 20 and then 19 give a change of -1 and -5 percent.
  if (n > 1) q.prev_close = finite(at(t, "close", L - 1));
  if (q.price && q.prev_close && *q.prev_close != 0) {
    q.change = *q.price - *q.prev_close;
    q.change_pct = finite((*q.price / *q.prev_close - 1) * 100);
  }
  q.open = finite(at(t, "open", L));
  q.high = finite(at(t, "high", L));
  q.low = finite(at(t, "low", L));
  q.volume = finite(at(t, "volume", L));
  q.amount = finite(at(t, "amount", L));
  q.turnover_pct = finite(at(t, "turnover_pct", L));
  return q;
}

ValuationNowResult valuation_now(Runtime& rt, std::string_view symbol, std::int32_t today) {
  ValuationNowResult out;
  // A runtime without the repository is treated like a symbol without history: the caller gets a
  // part with a note, not an error.
  Table t = rt.bars_repo ? rt.bars_repo->metrics_history(symbol, today - (365 * RANK_YEARS + 10)) : Table();
  if (t.empty()) {
    out.part = db_meta(std::nullopt, "cn", std::string("暂无估值数据"));
    return out;
  }
  // Each measure is searched for on its own from the newest row back, so one missing on the last
  // day is taken from an earlier row, and two measures can stem from different days. The i-- > 0
  // test lets the unsigned index stop after row 0.
  auto latest = [&](std::string_view c) -> std::optional<double> {
    for (std::size_t i = t.rows(); i-- > 0;) {
      if (auto v = num_at(t, c, i)) return v;
    }
    return std::nullopt;
  };
  // Missing cells stay in as NaN, one entry per row, so rank_pct receives them along with the
  // latest value it has to place.
  auto values = [&](std::string_view c) {
    std::vector<double> v;
    for (std::size_t i = 0; i < t.rows(); ++i) v.push_back(at(t, c, i));
    return v;
  };
  auto& v = out.values;
  v.pe_ttm = latest("pe_ttm");
  v.pe_static = latest("pe_static");
  v.pe_dynamic = latest("pe_dynamic");
  v.pb = latest("pb");
  v.ps_ttm = latest("ps_ttm");
  v.pe_ttm_rank_pct = rank_pct(values("pe_ttm"), v.pe_ttm);
  v.pb_rank_pct = rank_pct(values("pb"), v.pb);
  v.ps_ttm_rank_pct = rank_pct(values("ps_ttm"), v.ps_ttm);
  auto first = date_at(t, "date", 0), last = date_at(t, "date", t.rows() - 1);
  // States the span the ranks really cover, which can be shorter than the window asked for. First
  // and last rows 1100 days apart give 1100 / 365.25 = 3.01, rounded to 3.0. Without any rank the
  // span stays null.
  if ((v.pe_ttm_rank_pct || v.pb_rank_pct || v.ps_ttm_rank_pct) && first && last) {
    v.rank_years = round_half_even(static_cast<double>(*last - *first) / 365.25, 1);
  }
  out.part = db_meta(last, "cn");
  return out;
}

namespace {

std::optional<schemas::AiOneliner> read_oneliner(Runtime& rt, const std::string& sym, const std::string& market,
                                                 SysTime now) {
  if (!rt.sqlite) return std::nullopt;
  // Looking up by the last session lets a text made for it still be found on a day without
  // trading; a market without a session uses its today.
  const std::int32_t day = session_of(market) ? last_session_date(market, now) : today_of(rt, market);
  // A query on a table that does not exist would fail, so its absence is checked first and means
  // there is no text.
  if (!rt.sqlite->table_exists("ai_cache")) return std::nullopt;
  // The key joins the word oneliner, the symbol and the day with colons, and a writer must build
  // it the same way. Expiry is compared with iso_utc text, so expires_at has to be stored in that
  // form for the order to hold.
  const std::optional<db::SqlRow> row = rt.sqlite->one("SELECT value FROM ai_cache WHERE key = ? AND expires_at > ?",
                                                       {"oneliner:" + sym + ":" + iso_date(day), iso_utc(now)});
  if (!row || (*row)[0].is_null()) return std::nullopt;
  // The text is optional, so broken JSON, a field of the wrong type or an unreadable time gives no
  // line instead of failing the overview.
  try {
    Json v = parse_json((*row)[0].as_text());
    if (!v.is_object() || !v.contains("text") || !v.contains("generated_at") || !v.contains("model")) {
      return std::nullopt;
    }
    auto at = ZonedTime::parse(v["generated_at"].get<std::string>());
    if (!at) return std::nullopt;
    return schemas::AiOneliner{v["text"].get<std::string>(), *at, v["model"].get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// What the overview reads from the stored market data beside the bars: the
// valuation (five years of daily metrics) and the dragon-tiger membership of
// the last session. Those tables are written by the sync jobs only, and each
// of them marks its sync state once its rows are stored, so an answer stays
// good while the sync-state generation (and the symbol's bar generation,
// which a backfill raises beside its metrics) stays where it was; the key
// holds the days, so a new day reads afresh. The quote overlay is never kept
// here.
struct StoredParts {
  // Stays at its default for markets other than cn, where build_overview does not read it.
  ValuationNowResult valuation;
  std::set<std::string> lhb;
};

// The kept parts of one runtime (Runtime::overview_cache): the generations
// compared are those of the runtime's repositories, which live as long as it.
class OverviewCache {
 public:
  // Counts entries, not distinct symbols: the key holds days, so entries of past days take up room
  // until the map is cleared.
  static constexpr std::size_t SYMBOLS = 256;

  // The parts kept under `key` when read at these generations, else null.
  std::shared_ptr<const StoredParts> find(const std::string& key, std::uint64_t sync_gen,
                                          std::uint64_t bars_gen) const {
    std::lock_guard lock(mu_);
    auto it = kept_.find(key);
    // A difference in either counter is a miss. The outdated entry stays in the map until put
    // replaces it under the same key.
    if (it == kept_.end() || it->second.sync_gen != sync_gen || it->second.bars_gen != bars_gen) return nullptr;
    // The copied pointer keeps the parts alive for this caller even if another thread clears the
    // map meanwhile.
    return it->second.parts;
  }

  // Keeps the parts; a full cache starts over rather than tracking use.
  void put(const std::string& key, std::uint64_t sync_gen, std::uint64_t bars_gen,
           std::shared_ptr<const StoredParts> parts) {
    std::lock_guard lock(mu_);
    // At 256 entries, refreshing a known key leaves the others in place, while a new key empties
    // the map first and becomes its one entry.
    if (kept_.size() >= SYMBOLS && !kept_.count(key)) kept_.clear();
    kept_[key] = {sync_gen, bars_gen, std::move(parts)};
  }

 private:
  struct Entry {
    std::uint64_t sync_gen = 0, bars_gen = 0;
    std::shared_ptr<const StoredParts> parts;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> kept_;
};

// Until this has run, stored_parts finds no cache and reads on every call. Calling it again swaps
// in an empty cache.
void build_overview_cache(Runtime& rt) { rt.overview_cache = std::make_shared<OverviewCache>(); }

namespace {

std::shared_ptr<const StoredParts> stored_parts(Runtime& rt, const std::string& sym, const std::string& market,
                                                std::int32_t today) {
  // Fills the parts while they are still private to this call and returns them as const, because
  // requests that hit the cache share one object.
  auto read = [&] {
    auto p = std::make_shared<StoredParts>();
    if (market == "cn") p->valuation = valuation_now(rt, sym, today);
    p->lhb = lhb_today_symbols(rt, {sym});
    return std::shared_ptr<const StoredParts>(std::move(p));
  };
  // Without the generations nothing could tell a change: read every time.
  if (!rt.sync_state || !rt.bars_repo || !rt.overview_cache) return read();
  OverviewCache& cache = *rt.overview_cache;
  // The session date stands beside today because it can move on while the market's own date stays
  // the same, and the listing membership depends on it.
  const std::string key = sym + "|" + std::to_string(today) + "|" +
                          std::to_string(last_session_date("cn", rt.now()));
  // Generations are taken before the read: a write landing during it leaves
  // the entry older than the repository, and the next call reads again.
  const std::uint64_t sync_gen = rt.sync_state->generation(), bars_gen = rt.bars_repo->generation(sym);
  if (auto hit = cache.find(key, sync_gen, bars_gen)) return hit;
  // Runs outside the cache's lock, so two requests that miss together both read. The later put
  // wins, and if it carries older generations the next find simply misses.
  std::shared_ptr<const StoredParts> fresh = read();
  cache.put(key, sync_gen, bars_gen, fresh);
  return fresh;
}

}  // namespace

View<schemas::StockOverview> build_overview(Runtime& rt, std::string_view symbol, std::optional<SysTime> now_opt) {
  const std::string market = checked_market(symbol);
  const std::string sym(symbol);
  const SysTime now = now_opt.value_or(rt.now());
  const std::int32_t today = today_of(rt, market);
  Series s = daily_series(rt, sym, "1d", now);
  const Table& df = s.df ? *s.df : Table();
  // A copy, so the gaps filled from the snapshot further down change this answer and not the row
  // held by the series.
  SecurityRow sec = s.sec ? *s.sec : get_security(rt, sym);
  NamedMap<PartMeta> parts;
  View<schemas::StockOverview> out;
  auto& data = out.data;

  std::optional<Quote> quote;
  std::optional<PartMeta> quote_part;
  // A QxError leaves the quote unset, and the last bar takes its place below with a note. Other
  // exceptions still reach the caller.
  try {
    QuotesResult qr = get_quotes(rt, {sym}, now);
    if (!qr.quotes.empty()) quote = qr.quotes.front();
    if (!qr.parts.empty()) quote_part = qr.parts.items.front().second;
  } catch (const QxError&) {
  }
  if (!quote) quote = quote_from_bars(df, sym, sec.name.value_or(sym), market_phase(market, now));
  if (!quote_part) {
    std::optional<std::int32_t> last = df.empty() ? std::nullopt : date_at(df, "date", df.rows() - 1);
    quote_part = db_meta(last, market, std::string("实时报价暂不可用，显示最近收盘"));
  }
  parts.set("quote", *quote_part);

  const std::shared_ptr<const StoredParts> stored = stored_parts(rt, sym, market, today);
  std::optional<ValuationSnapshot> snap;
  if (market == "cn") {
    data.valuation = stored->valuation.values;
    parts.set("valuation", stored->valuation.part);
  } else {
    // Stands for markets without a valuation source and is set again below for U.S. and Hong Kong
    // stocks. A security without a type does not compare equal to stock and keeps this note.
    parts.set("valuation", note_part("该市场暂无估值数据", false));
    if ((market == "us" || market == "hk") && sec.type == std::optional<std::string>("stock")) {
      ProfileValuation pv = profile_valuation(rt, sym);
      parts.set("valuation", pv.part);
      snap = pv.snapshot;
      if (snap) {
        data.valuation.pe_ttm = snap->pe_ttm;
        data.valuation.pe_dynamic = snap->pe_dynamic;
        data.valuation.pb = snap->pb;
        data.valuation.ps_ttm = snap->ps_ttm;
      }
    }
  }
  parts.set("concepts", note_part("概念板块数据源暂不可用", false));

  TableBarFrame frame(df);
  auto [rating, rating_note] = analysis::compute_rating(frame.frame(), Period::d1, sym);
  data.rating = rating;
  parts.set("rating", computed_meta(ZonedTime::utc(now), rating_note));

  // The snapshot fills gaps only; values already known win. This has to come before security_model
  // and the copy into data.quote, or the filled shares, industry and market value would be missing
  // from the answer.
  if (snap) {
    if (!sec.total_shares) sec.total_shares = snap->total_shares;
    if (!sec.float_shares) sec.float_shares = snap->float_shares;
    if (market == "us" ? !sec.gics_sector : !sec.em_industry) {
      (market == "us" ? sec.gics_sector : sec.em_industry) = snap->industry;
    }
    if (!quote->total_mv) quote->total_mv = snap->total_mv;
  }
  data.security = security_model(sec, quote->price);
  if (snap && !data.security.industry) data.security.industry = snap->industry;
  data.quote = *quote;
  data.range_52w = range_52w(df, quote->price);
  data.industry = data.security.industry;
  data.ai_oneliner = read_oneliner(rt, sym, market, now);
  const std::vector<std::string> one{sym};
  // Takes the completed security row and the quote already stored in data, so it comes after both
  // are final.
  data.tags = tags_for(&sec, &data.quote, stored->lhb, alerted_today_symbols(rt, one), {}, {});
  out.meta = merge_meta(parts);
  return out;
}

View<schemas::IndicatorStates> build_states(Runtime& rt, std::string_view symbol, std::string_view period,
                                            std::optional<SysTime> now_opt) {
  static constexpr std::string_view kPeriods[] = {"1d", "1w", "1M", "60m", "30m", "15m", "5m", "1m"};
  // Checked before the symbol, so a request with both wrong reports the period. The match is exact
  // and case-sensitive: 1M and 1m are two different entries.
  if (std::find(std::begin(kPeriods), std::end(kPeriods), period) == std::end(kPeriods)) {
    throw QxError("UNSUPPORTED_PERIOD", 400, "不支持的周期", Json{{"period", std::string(period)}});
  }
  const std::string market = checked_market(symbol);
  const SysTime now = now_opt.value_or(rt.now());
  Series s = daily_series(rt, symbol, period, now);
  const Table& df = s.df ? *s.df : Table();
  TableBarFrame frame(df);
  // The security row serves only to find the price precision here, so a missing one is no error
  // and leaves 2 decimals.
  std::optional<SecurityRow> sec = s.sec;
  if (!sec && rt.securities) sec = rt.securities->get(symbol);
  // NaN without bars, which finite() turns into a missing price for security_model.
  const double last = df.empty() ? nan_value() : at(df, "close", df.rows() - 1);
  const int dec = sec ? security_model(*sec, finite(last)).price_precision : 2;
  analysis::IndicatorStates st = analysis::evaluate_states(frame.frame(), market, period, dec);
  View<schemas::IndicatorStates> out;
  auto& d = out.data;
  d.symbol = std::string(symbol);
  d.period = std::string(period);
  // Without a date from the evaluation the view shows the market's today.
  d.date = st.date ? iso_of(parse_iso_date(*st.date).value_or(0)) : iso_of(today_of(rt, market));
  d.summary.set("bull", st.bull);
  d.summary.set("bear", st.bear);
  d.summary.set("neutral", st.neutral);
  for (const auto& c : st.categories) {
    schemas::IndicatorCategoryBlock b{c.category, c.name, {}};
    for (const auto& it : c.items) {
      schemas::IndicatorState x;
      x.id = it.id;
      x.name = it.name;
      x.category = it.category;
      for (const auto& [k, v] : it.values) x.values.set(k, v);
      x.state = it.state;
      x.state_label = it.state_label;
      x.bias = it.bias;
      x.text = it.text;
      b.items.push_back(std::move(x));
    }
    d.categories.push_back(std::move(b));
  }
  NamedMap<PartMeta> parts;
  parts.set("bars", bars_part(s));
  out.meta = merge_meta(parts);
  return out;
}

std::vector<schemas::InsiderTx> insider_rows(const Table& t) {
  std::vector<schemas::InsiderTx> rows;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto d = date_at(t, "date", i);
    // An undated transaction could not be sorted by date, so it is left out.
    if (!d) continue;
    rows.push_back({iso_of(*d), text_at(t, "insider", i).value_or(""), text_at(t, "position", i),
                    text_at(t, "transaction", i).value_or(""), num_at(t, "shares", i), num_at(t, "value", i)});
  }
  // Sorting before the cut makes the limit keep the newest transactions; the stable sort leaves
  // those of one day in the source's order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.date > b.date; });
  if (rows.size() > INSIDER_LIMIT) rows.resize(INSIDER_LIMIT);
  return rows;
}

View<schemas::UsOwnership> build_us_ownership(Runtime& rt, std::string_view symbol) {
  const std::string market = checked_market(symbol);
  if (market != "us") throw unsupported_market(market, "us-ownership", "该数据只支持美股");
  const std::string sym(symbol);
  View<schemas::UsOwnership> out;
  auto& d = out.data;
  NamedMap<PartMeta> parts;
  // Runs one fetch and hands its table to fill, an empty one when the result has none. A QxError
  // becomes a note on that key alone, so the remaining pieces still run.
  auto piece = [&](const char* key, const char* cap, auto&& fill) {
    try {
      FetchResult r = fetch_cap(rt, cap, Json{{"symbol", sym}});
      parts.set(key, fetch_part(r));
      fill(r.df ? *r.df : Table());
    } catch (const QxError& e) {
      parts.set(key, note_part("暂不可用：" + e.message()));
    }
  };
  piece("institutions", "us.institutions", [&](const Table& t) {
    for (std::size_t i = 0; i < t.rows(); ++i) {
      // Unlike insider rows, a holder without a report date is kept with a null date.
      auto dr = date_at(t, "date_reported", i);
      d.institutions.push_back({text_at(t, "holder", i).value_or(""), num_at(t, "shares", i), num_at(t, "value", i),
                                num_at(t, "pct_held_ratio", i),
                                dr ? std::optional<IsoDate>(iso_of(*dr)) : std::nullopt});
    }
    // Largest holding first, unknown holdings last. Testing has_value before comparing keeps the
    // order consistent, since two unknowns compare as equal and never reach the dereference.
    std::stable_sort(d.institutions.begin(), d.institutions.end(), [](const auto& a, const auto& b) {
      if (a.shares.has_value() != b.shares.has_value()) return a.shares.has_value();
      return a.shares && *a.shares > *b.shares;
    });
  });
  piece("insider", "us.insider", [&](const Table& t) { d.insider = insider_rows(t); });
  piece("short", "us.short", [&](const Table& t) {
    // No row leaves short_ unset, while the part still names the source that answered. Otherwise
    // row 0 alone is used.
    if (t.empty()) return;
    auto a = date_at(t, "as_of", 0);
    d.short_ = schemas::ShortInfo{num_at(t, "short_pct_float", 0), num_at(t, "short_ratio_days", 0),
                                  num_at(t, "shares_short", 0), a ? std::optional<IsoDate>(iso_of(*a)) : std::nullopt};
  });
  // The guru and option lookups are optional hooks, and an unset one is skipped. They run outside
  // piece, so an error raised inside them ends the whole view.
  if (const auto& look = screener_lookups().guru_positions) d.gurus = look(rt, sym);
  parts.set("gurus", part_meta_from("db", std::nullopt, std::nullopt, false, std::string(GURUS_NOTE)));
  const auto& lk = option_lookups();
  if (lk.options_activity) {
    OptionsActivity a = lk.options_activity(rt, sym);
    d.unusual_options = std::move(a.unusual_options);
    d.put_call_oi_ratio = a.put_call_oi_ratio;
    d.put_call_volume_ratio = a.put_call_volume_ratio;
    parts.set("options", a.part);
  } else {
    parts.set("options", note_part("没有期权数据：期权链服务尚未提供"));
  }
  out.meta = merge_meta(parts);
  return out;
}

}  // namespace qx
