#include "services/analysis/bar_service.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/router/source_router.h"
#include "services/derivatives/futures_daily.h"
#include "data/securities/backfill.h"
#include "data/securities/lookup.h"
#include "data/store/adjust.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"
#include "services/analysis/bar_frame.h"
#include "services/analysis/indicator_spec.h"
#include "services/market/quote_poller.h"
#include "services/market/quotes.h"

namespace qx {

namespace {

const log::Logger lg("quibex.bars");
constexpr std::int64_t kBarServiceDayMs = 86'400'000;

// What the warm cache keeps of one symbol, valid while the generations it was
// read under are unchanged (then a chart request reads no database at all).
}  // namespace

struct BarService::Warm {
  std::uint64_t bars_gen = 0, sec_gen = 0, sync_gen = 0;
  SecurityRow sec;
  bool success = false;
  std::shared_ptr<const Table> daily;    // DAILY_COLS as stored
  std::shared_ptr<const Table> factors;  // null unless a mainland non-index security
  std::optional<std::int32_t> last_date() const {
    if (!daily || daily->empty()) return std::nullopt;
    auto v = daily->col("date").integer(daily->rows() - 1);
    return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
  }
};

struct BarService::MadeFrame {
  std::string key;
  std::weak_ptr<const void> from;
  std::string version;
  std::shared_ptr<const Table> frame;
};

struct BarService::CacheEntry {
  // Pages are told apart by everything a page holds beyond the frame and
  // the indicator values of its entry.
  struct PageKey {
    std::string symbol, name, timezone;
    std::int64_t price_precision = 0;
    std::size_t start = 0, stop = 0;
    bool live = false;
    bool operator==(const PageKey&) const = default;
  };
  std::shared_ptr<const Table> frame;
  std::shared_ptr<const indicators::SeriesMap> values;
  // The last pages cut from this frame (most recent last).
  static constexpr std::size_t kPages = 4;
  mutable std::mutex pages_mu;
  mutable std::vector<std::pair<PageKey, std::shared_ptr<const schemas::BarsData>>> pages;
};

namespace {

std::string market_of_row(const SecurityRow& sec) {
  if (sec.market && !sec.market->empty()) return *sec.market;
  return data::market_of(sec.symbol);
}

bool is_index(const SecurityRow& sec) { return sec.type && *sec.type == "index"; }

bool forced_qfq(std::string_view market) { return market != "cn" && market != "gf" && market != "cf"; }

std::string_view task_of(std::string_view market) {
  if (market == "hk") return TASK_HK_BACKFILL;
  if (market == "us") return TASK_US_BACKFILL;
  if (market == "gf") return TASK_GL_BACKFILL;
  if (market == "cf") return TASK_CF_BACKFILL;
  return TASK_CN_BACKFILL;
}

bool in_session(Phase p) { return p == Phase::open || p == Phase::lunch; }

std::optional<double> present(double v) {
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  return v;
}

// Bitwise, so missing values (NaN) match and nothing is taken as equal that
// would print differently.
bool same_column(const Column& a, const Column& b) {
  if (a.name != b.name || a.type != b.type || a.valid != b.valid || a.i64 != b.i64 || a.str != b.str) return false;
  return a.f64.size() == b.f64.size() &&
         (a.f64.empty() || std::memcmp(a.f64.data(), b.f64.data(), a.f64.size() * sizeof(double)) == 0);
}

// Whether two frames hold the same bars (a frame made again from unchanged
// data), so indicator values computed on one serve the other.
bool same_frame(const Table& a, const Table& b) {
  if (&a == &b) return true;
  if (a.num_cols() != b.num_cols() || a.rows() != b.rows()) return false;
  for (std::size_t c = 0; c < a.num_cols(); ++c) {
    if (!same_column(a.columns()[c], b.columns()[c])) return false;
  }
  return true;
}

// The quote fields a live day bar is made of, exactly (hexadecimal).
std::string quote_text(const LiveQuote& q) {
  std::string out;
  for (const auto& v : {q.price, q.open, q.high, q.low, q.volume, q.amount, q.turnover_pct}) {
    char buf[40] = "-";
    if (v) std::snprintf(buf, sizeof buf, "%a", *v);
    out += buf;
    out += '|';
  }
  return out;
}

schemas::Bar bar_of(const Table& f, std::size_t i) {
  schemas::Bar b;
  b.timestamp = *f.col("ts").integer(i);
  b.open = f.col("open").number(i);
  b.high = f.col("high").number(i);
  b.low = f.col("low").number(i);
  b.close = f.col("close").number(i);
  b.volume = present(f.col("volume").number(i));
  b.turnover = present(f.col("amount").number(i));
  b.turnover_pct = present(f.col("turnover_pct").number(i));
  return b;
}

std::string fmt_num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

std::shared_ptr<const Table> BarService::made_frame(const std::string& key, const std::shared_ptr<const void>& from,
                                                   const std::string& version, const std::function<Table()>& make) {
  auto same_owner = [&](const std::weak_ptr<const void>& w) { return !w.owner_before(from) && !from.owner_before(w); };
  {
    std::lock_guard lock(mu_);
    for (auto it = made_.begin(); it != made_.end(); ++it) {
      const MadeFrame& m = **it;
      if (m.key != key) continue;
      if (!same_owner(m.from) || m.version != version) break;
      made_.splice(made_.end(), made_, it);
      return m.frame;
    }
  }
  // Made unlocked: two threads at once may both make it, the later one kept.
  auto m = std::make_shared<MadeFrame>(MadeFrame{key, from, version, std::make_shared<const Table>(make())});
  std::lock_guard lock(mu_);
  made_.remove_if([&](const auto& e) { return e->key == key; });
  made_.push_back(m);
  while (made_.size() > BAR_CACHE_SIZE) made_.pop_front();
  return m->frame;
}

BarService::BarService(Runtime& rt) : rt_(rt) {}

double BarService::mono_s() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<std::mutex> BarService::symbol_lock(const std::string& symbol) {
  std::lock_guard lock(mu_);
  auto& l = locks_[symbol];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

std::shared_ptr<const BarService::Warm> BarService::warm(const std::string& symbol) {
  if (!rt_.bars_repo || !rt_.securities || !rt_.sync_state) throw std::logic_error("the runtime has no market store");
  const std::uint64_t bg = rt_.bars_repo->generation(symbol);
  const std::uint64_t sg = rt_.securities->generation();
  const std::uint64_t yg = rt_.sync_state->generation();
  {
    std::lock_guard lock(mu_);
    auto it = warm_.find(symbol);
    if (it != warm_.end() && it->second->bars_gen == bg && it->second->sec_gen == sg && it->second->sync_gen == yg) {
      return it->second;
    }
  }
  // Generations are read before the data: a write racing this read changes
  // them, so the next request reads again.
  auto w = std::make_shared<Warm>();
  w->bars_gen = bg;
  w->sec_gen = sg;
  w->sync_gen = yg;
  w->sec = get_security(rt_, symbol, false);
  const std::string market = market_of_row(w->sec);
  w->success = rt_.sync_state->has_success(task_of(market), symbol);
  w->daily = std::make_shared<const Table>(rt_.bars_repo->daily(symbol));
  if (market == "cn" && !is_index(w->sec)) w->factors = std::make_shared<const Table>(rt_.bars_repo->factors(symbol));
  std::lock_guard lock(mu_);
  if (!warm_.contains(symbol)) {
    warm_order_.push_back(symbol);
    if (warm_order_.size() > WARM_SYMBOLS) {
      warm_.erase(warm_order_.front());
      warm_order_.pop_front();
    }
  }
  warm_[symbol] = w;
  return w;
}

// ---- daily ---------------------------------------------------------------------

EnsureResult BarService::increment(const SecurityRow& sec, std::string_view market) {
  const std::string& sym = sec.symbol;
  EnsureResult out;
  if (market == "cn" && is_index(sec)) {
    FetchResult r = fetch_fresh(rt_, "cn.index_daily", Json{{"symbol", sym}});
    rt_.bars_repo->upsert_daily(sym, data::last_by_date(*r.df, 30), r.source);
    out.source = r.source;
  } else if (market == "cn") {
    Json params{{"symbol", sym}};
    if (auto last = rt_.bars_repo->last_date(sym)) params["start"] = iso_date(*last - 10);
    FetchResult r = fetch_fresh(rt_, "cn.daily", params);
    rt_.bars_repo->upsert_daily(sym, *r.df, r.source);
    out.source = r.source;
  } else if (market == "hk") {
    FetchResult r = fetch_fresh(rt_, hk_daily_cap(sym), Json{{"symbol", sym}});
    apply_increment_hk(rt_, sym, *r.df, r.source);
    out.source = r.source;
  } else if (market == "gf") {
    FetchResult r = fetch_fresh(rt_, "gl.commodity_daily", Json{{"symbol", sym}});
    rt_.bars_repo->upsert_daily(sym, data::last_by_date(*r.df, 30), r.source);
    out.source = r.source;
  } else if (market == "cf") {
    derivatives::update_main(rt_, sym);
    out.source = "sina";
  } else {
    const bool index = sym.starts_with("USI:");
    FetchResult r = fetch_fresh(rt_, index ? "us.index" : "us.daily", Json{{"symbol", sym}, {"period", "1mo"}});
    apply_increment_us(rt_, sym, data::last_by_date(*r.df, 10), r.source);
    out.source = r.source;
  }
  return out;
}

EnsureResult BarService::ensure_daily(const SecurityRow& sec, SysTime now) {
  const std::string market = market_of_row(sec);
  const std::string_view task = task_of(market);
  auto lock_ptr = symbol_lock(sec.symbol);
  std::lock_guard symbol_guard(*lock_ptr);
  auto w = warm(sec.symbol);
  if (!w->success) {
    try {
      backfill_one(rt_, sec.symbol, false);
      return {};
    } catch (const QxError& e) {
      if (!w->last_date()) throw;
      return {"db", {"历史数据更新失败：" + e.message()}, true};
    }
  }
  (void)task;
  const std::optional<std::int32_t> last = w->last_date();
  if (!session_of(market)) return {};
  const std::int32_t target = last_session_date(market, now);
  if (last && *last >= target) return {};
  const double t = mono_s();
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(sec.symbol);
    if (it != attempts_.end() && t - it->second < static_cast<double>(INCREMENT_RETRY_SEC)) return {};
    attempts_[sec.symbol] = t;  // before the attempt: a failing one also waits
  }
  try {
    return increment(sec, market);
  } catch (const QxError& e) {
    return {"db", {"最新日线暂不可用：" + e.message()}, true};
  }
}

Table BarService::apply_live_daily(const Table& frame, const LiveQuote& q, SysTime now, std::string_view market) {
  const std::int32_t today = tz::local_date(now, market_tz(market));
  Table out = frame;
  if (out.rows() > 0) {
    auto d = out.col("date").integer(out.rows() - 1);
    if (d && *d == today) {
      std::vector<std::size_t> keep(out.rows() - 1);
      for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = i;
      out = out.take(keep);
    }
  }
  const double price = *q.price;
  auto or_price = [&](const std::optional<double>& v) { return (!v || *v == 0 || std::isnan(*v)) ? price : *v; };
  out.col("ts").push_int(static_cast<std::int64_t>(today) * kBarServiceDayMs);
  out.col("date").push_int(today);
  out.col("open").push(or_price(q.open));
  out.col("high").push(or_price(q.high));
  out.col("low").push(or_price(q.low));
  out.col("close").push(price);
  out.col("volume").push(q.volume.value_or(NAN));
  out.col("amount").push(q.amount.value_or(NAN));
  out.col("turnover_pct").push(q.turnover_pct.value_or(NAN));
  return out;
}

std::optional<LiveQuote> BarService::quote(std::string_view symbol) {
  const std::string sym(symbol);
  auto live = [](const Quote& q) {
    LiveQuote l;
    l.price = q.price;
    l.open = q.open;
    l.high = q.high;
    l.low = q.low;
    l.volume = q.volume;
    l.amount = q.amount;
    l.turnover_pct = q.turnover_pct;
    if (q.ts) l.ts_ms = to_micros(q.ts->instant) / 1000;
    return l;
  };
  if (rt_.quotes) {
    if (auto q = rt_.quotes->latest(sym)) return live(*q);
  }
  if (!rt_.router) return std::nullopt;
  try {
    QuotesResult r = get_quotes(rt_, {sym});
    if (r.quotes.empty()) return std::nullopt;
    return live(r.quotes.front());
  } catch (const QxError&) {
    return std::nullopt;
  }
}

Series BarService::daily_series(const SecurityRow& sec, std::string_view period, std::string_view adjust,
                                SysTime now) {
  EnsureResult e = ensure_daily(sec, now);
  auto w = warm(sec.symbol);
  if (!w->daily || w->daily->empty()) throw QxError("DATA_NOT_READY", 409, "这只证券暂时没有 K 线数据", Json{{"job_id", nullptr}, {"progress", nullptr}});
  const std::string market = market_of_row(sec);
  Series s;
  s.symbol = sec.symbol;
  s.period = "1d";
  s.source = e.source;
  s.notes = std::move(e.notes);
  s.stale = e.stale;
  s.sec = w->sec;
  // `how` names everything the daily frame is made from besides the warm
  // entry's own bars and factors.
  std::string how = market + (is_index(sec) ? "|index|" : "|");
  std::function<Table()> make;
  if (market == "cn" && !is_index(sec)) {
    const Adjust mode = adjust == "hfq" ? Adjust::hfq : adjust == "none" ? Adjust::none : Adjust::qfq;
    const auto today = static_cast<std::int32_t>(to_micros(now) / 86'400'000'000LL);
    s.adjust = std::string(adjust);
    how += s.adjust + '|' + std::to_string(today);
    make = [&w, mode, today] { return daily_frame(apply_adjust(*w->daily, w->factors.get(), mode, today)); };
  } else {
    if (market == "cn") {
      s.adjust = std::string(adjust);
    } else if (forced_qfq(market)) {
      s.adjust = "qfq";
      if (adjust != "qfq") s.notes.emplace_back(NOTE_FORCED_QFQ);
    } else {
      s.adjust = "none";
    }
    how += "stored";
    make = [&w] { return daily_frame(*w->daily); };
  }
  const std::string key = sec.symbol + '|' + how;
  std::shared_ptr<const Table> frame = made_frame(key, w, {}, make);
  if (in_session(market_phase(market, now))) {
    if (auto q = quote(sec.symbol); q && q->price && q->volume.value_or(0) > 0) {
      // A live chart asks again and again with the quote of the last poll:
      // the live frame is made again only when that quote or the day moved.
      const std::string version = std::to_string(tz::local_date(now, market_tz(market))) + '|' + quote_text(*q);
      s.df = made_frame(key + "|live|" + std::string(period), w, version, [&] {
        Table f = apply_live_daily(*frame, *q, now, market);
        return period == "1d" ? f : aggregate(f, period);
      });
      s.live = true;
      return s;
    }
  }
  if (period != "1d") {
    frame = made_frame(key + '|' + std::string(period), w, {}, [&] { return aggregate(*frame, period); });
  }
  s.df = std::move(frame);
  return s;
}

// ---- minute --------------------------------------------------------------------

Series BarService::minute_series(const SecurityRow& sec, std::string_view period, SysTime now) {
  const int n = *minute_period(period);
  const std::string market = market_of_row(sec);
  if (market != "cn" && market != "hk" && market != "us") {
    throw QxError("UNSUPPORTED_MARKET", 400, "该市场暂不支持分钟线", Json{{"market", market}, {"feature", "minute"}});
  }
  Series s;
  s.symbol = sec.symbol;
  s.period = std::string(period);
  s.sec = sec;
  if (market == "cn") s.notes.emplace_back("分钟线不复权");
  std::shared_ptr<const Table> fresh;
  try {
    FetchResult r = rt_.router->fetch(market + ".minute", Json{{"symbol", sec.symbol}, {"period", n}});
    fresh = r.df;
    s.source = r.source;
    s.stale = r.stale;
  } catch (const QxError& e) {
    s.notes.push_back("分钟线暂不可用：" + e.message());
    s.stale = true;
    s.source = "db";
  }
  Table merged;
  if (market == "cn") {
    Table stored = rt_.bars_repo->minute(sec.symbol, n);
    if (fresh && !fresh->empty()) {
      // Only finished bars are stored.
      const Table fm = minute_frame(*fresh);
      const std::int64_t now_ms = to_micros(now) / 1000;
      std::vector<std::size_t> done;
      for (std::size_t i = 0; i < fm.rows(); ++i) {
        if (*fm.col("ts").integer(i) <= now_ms) done.push_back(i);
      }
      Table w = fm.take(done);
      Column inst("ts", ColType::Instant);
      for (std::size_t i = 0; i < w.rows(); ++i) inst.push_int(*w.col("ts").integer(i) * 1000);
      w.set(std::move(inst));
      if (!w.empty()) rt_.bars_repo->upsert_minute(sec.symbol, n, w);
      Table sf = minute_frame(stored);
      Table out = sf;
      for (std::size_t c = 0; c < out.num_cols(); ++c) {
        const Column& src = fm.col(out.columns()[c].name);
        for (std::size_t i = 0; i < fm.rows(); ++i) {
          if (src.type == ColType::F64) out.columns()[c].push(src.number(i));
          else if (auto v = src.integer(i)) out.columns()[c].push_int(*v);
          else out.columns()[c].push_null();
        }
      }
      merged = std::move(out);
    } else {
      merged = minute_frame(stored);
    }
  } else if (fresh) {
    merged = minute_frame(*fresh);
  }
  if (merged.empty()) {
    throw QxError("DATA_NOT_READY", 409, "这只证券暂时没有分钟线数据", Json{{"job_id", nullptr}, {"progress", nullptr}});
  }
  s.df = std::make_shared<const Table>(minute_frame(merged));
  s.live = in_session(market_phase(market, now));
  s.adjust = market == "cn" ? "none" : "qfq";
  return s;
}

// ---- series --------------------------------------------------------------------

Series BarService::series(std::string_view symbol, std::string_view period, std::string_view adjust,
                          std::optional<SysTime> now_opt) {
  const SysTime now = now_opt.value_or(rt_.now());
  const std::string sym(symbol);
  // Security row from the warm cache when nothing changed (no query), else
  // the lookup (which may verify and register a US or Hong Kong stock).
  SecurityRow sec;
  {
    std::shared_ptr<const Warm> w;
    {
      std::lock_guard lock(mu_);
      auto it = warm_.find(sym);
      if (it != warm_.end() && rt_.securities && it->second->sec_gen == rt_.securities->generation()) w = it->second;
    }
    sec = w ? w->sec : get_security(rt_, sym);
  }
  if (minute_period(period)) return minute_series(sec, period, now);
  if (!is_day_period(period)) throw bad_request("不支持的周期", Json{{"period", period}});
  Series s = daily_series(sec, period, adjust, now);
  s.period = std::string(period);
  s.symbol = sym;
  return s;
}

// ---- pages ---------------------------------------------------------------------

std::shared_ptr<const BarService::CacheEntry> BarService::cache_get(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      lru_.splice(lru_.end(), lru_, it);
      return lru_.back().second;
    }
  }
  return nullptr;
}

void BarService::cache_put(const std::string& key, std::shared_ptr<const CacheEntry> e) {
  std::lock_guard lock(mu_);
  lru_.remove_if([&](const auto& p) { return p.first == key; });
  lru_.emplace_back(key, std::move(e));
  while (lru_.size() > BAR_CACHE_SIZE) lru_.pop_front();
}

std::uint64_t BarService::indicator_computations() const {
  std::lock_guard lock(mu_);
  return computations_;
}

BarsPage BarService::get_bars(std::string_view symbol, std::string_view period, std::string_view adjust,
                              std::optional<std::int64_t> end, std::int64_t limit,
                              std::optional<std::string_view> ind, std::optional<SysTime> now_opt) {
  const auto specs = indicators::parse_spec(ind.value_or(""));
  const SysTime now = now_opt.value_or(rt_.now());
  Series s = series(symbol, period, adjust, now);
  const Table* frame = s.df.get();
  const std::size_t n = frame->rows();
  std::string key = s.symbol + '|' + s.period + '|' + s.adjust + '|' +
                    std::to_string(s.sec ? s.sec->adj_version : 0) + '|' +
                    (n ? std::to_string(*frame->col("ts").integer(n - 1)) : "-") + '|' + std::to_string(n) + '|' +
                    indicators::format_spec(specs) + '|' + (n ? fmt_num(frame->col("close").number(n - 1)) : "-");
  auto entry = cache_get(key);
  // The key sees only the last bar: an entry serves this frame only when it
  // is this frame or holds the same bars (a rewritten older bar or changed
  // factors make another frame).
  if (entry && same_frame(*entry->frame, *s.df)) {
    frame = entry->frame.get();
  } else {
    auto e = std::make_shared<CacheEntry>();
    e->frame = s.df;
    const TableBarFrame bf(*s.df);
    e->values = std::make_shared<const indicators::SeriesMap>(indicators::compute_indicators(bf.frame(), specs));
    {
      std::lock_guard lock(mu_);
      ++computations_;
    }
    entry = e;
    cache_put(key, entry);
  }
  std::size_t stop = n;
  if (end) {
    const Column& ts = frame->col("ts");
    stop = 0;
    while (stop < n && *ts.integer(stop) < *end) ++stop;
  }
  const std::size_t start = stop > static_cast<std::size_t>(limit) ? stop - static_cast<std::size_t>(limit) : 0;

  const std::string market = s.sec ? market_of_row(*s.sec) : data::market_of(s.symbol);
  const bool day = is_day_period(s.period);
  CacheEntry::PageKey pk;
  pk.symbol = std::string(symbol);
  pk.name = s.sec && s.sec->name ? *s.sec->name : pk.symbol;
  pk.timezone = day ? "UTC" : std::string(tz::zone_name(market_tz(market)));
  std::optional<double> last_close_v;
  if (n) last_close_v = present(frame->col("close").number(n - 1));
  pk.price_precision = s.sec ? price_precision(*s.sec, last_close_v) : 2;
  pk.start = start;
  pk.stop = stop;
  pk.live = s.live && stop == n && n > 0;

  BarsPage page;
  {
    std::lock_guard lock(entry->pages_mu);
    for (const auto& [k, p] : entry->pages) {
      if (k == pk) {
        page.data = p;
        break;
      }
    }
  }
  if (!page.data) {
    auto d = std::make_shared<schemas::BarsData>();
    d->symbol = pk.symbol;
    d->name = pk.name;
    d->period = schema::value_of<Period>(s.period).value_or(Period::d1);
    d->adjust = schema::value_of<Adjust>(s.adjust).value_or(Adjust::qfq);
    d->timezone = pk.timezone;
    d->price_precision = pk.price_precision;
    d->volume_precision = 0;
    d->bars.reserve(stop - start);
    for (std::size_t i = start; i < stop; ++i) d->bars.push_back(bar_of(*frame, i));
    for (const auto& item : *entry->values) {
      std::vector<std::optional<double>> vals;
      vals.reserve(stop - start);
      for (std::size_t i = start; i < stop; ++i) vals.push_back(present(item.values[i]));
      d->ind.items.emplace_back(item.key, std::move(vals));
    }
    d->has_more = start > 0;
    d->live = pk.live;
    page.data = d;
    std::lock_guard lock(entry->pages_mu);
    auto& pages = entry->pages;
    std::erase_if(pages, [&](const auto& p) { return p.first == pk; });
    if (pages.size() >= CacheEntry::kPages) pages.erase(pages.begin());
    pages.emplace_back(std::move(pk), page.data);
  }

  PartMeta& m = page.meta;
  m.source = s.source;
  if (s.live) {
    m.delay = (market == "cn" || market == "cf") ? Delay::realtime : Delay::delayed;
  } else {
    m.delay = day ? Delay::eod : market == "cn" ? Delay::realtime : Delay::delayed;
  }
  if (n) {
    if (day && !s.live) {
      const std::string eod_market = (market == "cn" || market == "us" || market == "hk") ? market : "cn";
      m.as_of = eod_dt(static_cast<std::int32_t>(*frame->col("date").integer(n - 1)), eod_market);
    } else {
      m.as_of = ZonedTime::utc(from_micros(*frame->col("ts").integer(n - 1) * 1000));
    }
  }
  m.stale = s.stale;
  std::vector<std::string> notes = s.notes;
  if (market == "cf") {
    if (auto note = cf_precision(s.symbol).note) notes.push_back(*note);
  }
  if (auto joined = join_notes(notes)) m.note = std::move(*joined);
  return page;
}

// ---- live ----------------------------------------------------------------------

std::optional<LiveBar> BarService::live_update(BarSub& sub, const LiveQuote& q, std::optional<SysTime> now_opt) {
  if (!q.price || std::isnan(*q.price)) return std::nullopt;
  const SysTime now = now_opt.value_or(rt_.now());
  if (!sub.state.has_value()) sub.state = LiveSubState{};
  auto& st = std::any_cast<LiveSubState&>(sub.state);
  const std::string key = "live|" + sub.key + '|' + sub.symbol + '|' + sub.period + '|' + sub.adjust;
  std::shared_ptr<const Table> frame;
  if (auto e = cache_get(key)) {
    frame = e->frame;
  } else {
    frame = series(sub.symbol, sub.period, sub.adjust, now).df;
    st.last_refresh = mono_s();
  }
  const double price = *q.price;
  Table next;
  bool is_new = false;
  if (is_day_period(sub.period)) {
    const std::string market = data::market_of(sub.symbol);
    const Phase ph = market_phase(market, now);
    if (ph != Phase::open && ph != Phase::lunch && ph != Phase::post) return std::nullopt;
    const std::int32_t today = tz::local_date(now, market_tz(market));
    const std::size_t n = frame->rows();
    if (sub.period == "1d") {
      is_new = n == 0 || frame->col("date").integer(n - 1).value_or(0) != today;
      next = apply_live_daily(*frame, q, now, market);
    } else if (n > 0 && period_key(static_cast<std::int32_t>(*frame->col("date").integer(n - 1)), sub.period) ==
                            period_key(today, sub.period)) {
      next = *frame;
      auto hi = q.high && *q.high != 0 ? *q.high : price;
      auto lo = q.low && *q.low != 0 ? *q.low : price;
      auto& h = next.col("high").f64[n - 1];
      auto& l = next.col("low").f64[n - 1];
      h = std::isnan(h) ? hi : std::max(h, hi);
      l = std::isnan(l) ? lo : std::min(l, lo);
      next.col("close").f64[n - 1] = price;
    } else {
      next = apply_live_daily(*frame, q, now, market);
      // apply_live_daily drops a last bar dated today; a period bar never is
      // (it is stamped with its first day and today lies in a later period).
      is_new = true;
    }
  } else {
    const std::int64_t step = static_cast<std::int64_t>(*minute_period(sub.period)) * 60'000;
    const std::int64_t qt = q.ts_ms.value_or(to_micros(now) / 1000);
    const std::size_t n = frame->rows();
    const std::int64_t last = n ? *frame->col("ts").integer(n - 1) : 0;
    next = *frame;
    if (n && last - step < qt && qt <= last) {
      auto& h = next.col("high").f64[n - 1];
      auto& l = next.col("low").f64[n - 1];
      h = std::isnan(h) ? price : std::max(h, price);
      l = std::isnan(l) ? price : std::min(l, price);
      next.col("close").f64[n - 1] = price;
      if (q.volume && st.base_volume) next.col("volume").f64[n - 1] = std::max(*q.volume - *st.base_volume, 0.0);
    } else {
      std::int64_t bar_end = n ? last + step : qt;
      while (bar_end < qt) bar_end += step;
      next.col("ts").push_int(bar_end);
      next.col("date").push_int(tz::china_date(from_micros(bar_end * 1000)));
      for (auto c : {"open", "high", "low", "close"}) next.col(c).push(price);
      next.col("volume").push(0.0);
      next.col("amount").push(NAN);
      next.col("turnover_pct").push(NAN);
      st.base_volume = q.volume;
      is_new = true;
    }
    if (mono_s() - st.last_refresh >= static_cast<double>(MINUTE_REFRESH_SEC)) {
      st.last_refresh = mono_s();
      try {
        next = *series(sub.symbol, sub.period, sub.adjust, now).df;
      } catch (const QxError& e) {
        lg.warning("minute reload of {} failed; keeping the updated bars: {}", sub.symbol, e.message());
      }
    }
  }
  auto stored = std::make_shared<const Table>(std::move(next));
  auto e = std::make_shared<CacheEntry>();
  e->frame = stored;
  cache_put(key, e);
  const auto specs = indicators::parse_spec(sub.ind);
  const TableBarFrame bf(*stored);
  const auto values = indicators::compute_indicators(bf.frame(), specs);
  LiveBar out;
  const std::size_t n = stored->rows();
  out.bar = bar_of(*stored, n - 1);
  for (const auto& item : values) out.ind.items.emplace_back(item.key, present(item.values[n - 1]));
  out.is_new = is_new;
  return out;
}

void build_bar_service(Runtime& rt) { rt.bars = std::make_shared<BarService>(rt); }

namespace {

class HubLiveBars final : public LiveBars {
 public:
  explicit HubLiveBars(std::shared_ptr<BarService> bars) : bars_(std::move(bars)) {}
  bool live_update(BarSub& sub, const Json& quote, Json& out) override {
    auto num = [&](const char* k) -> std::optional<double> {
      auto it = quote.find(k);
      if (it == quote.end() || !it->is_number()) return std::nullopt;
      return present(it->get<double>());
    };
    LiveQuote q;
    q.price = num("price");
    q.open = num("open");
    q.high = num("high");
    q.low = num("low");
    q.volume = num("volume");
    q.amount = num("amount");
    q.turnover_pct = num("turnover_pct");
    if (auto it = quote.find("ts"); it != quote.end()) {
      if (it->is_number_integer()) {
        q.ts_ms = it->get<std::int64_t>();
      } else if (it->is_string()) {
        if (auto t = parse_iso_time(it->get<std::string>())) q.ts_ms = to_micros(*t) / 1000;
      }
    }
    auto r = bars_->live_update(sub, q);
    if (!r) return false;
    Json bar{{"timestamp", r->bar.timestamp}, {"open", r->bar.open},         {"high", r->bar.high},
             {"low", r->bar.low},             {"close", r->bar.close}};
    auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    bar["volume"] = opt(r->bar.volume);
    bar["turnover"] = opt(r->bar.turnover);
    bar["turnover_pct"] = opt(r->bar.turnover_pct);
    Json ind = Json::object();
    for (const auto& [k, v] : r->ind.items) ind[k] = opt(v);
    out = Json{{"bar", bar}, {"ind", ind}, {"is_new", r->is_new}};
    return true;
  }

 private:
  std::shared_ptr<BarService> bars_;
};

}  // namespace

std::shared_ptr<LiveBars> make_live_bars(std::shared_ptr<BarService> bars) {
  return std::make_shared<HubLiveBars>(std::move(bars));
}

}  // namespace qx
