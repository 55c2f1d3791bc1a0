#include "services/derivatives/sell_put.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/securities/lookup.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/store/store_common.h"
#include "data/symbol_input.h"
#include "data/symbols.h"
#include "services/analysis/bar_frame.h"
#include "services/analysis/levels.h"
#include "services/derivatives/greeks.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_table.h"
#include "services/derivatives/options_vol.h"
#include "services/market/stock_common.h"
#include "services/market/watchlists.h"

namespace qx::options {

const std::string_view RISK_NOTE =
    "Sell Put（作为卖方开仓认沽期权）的收益有上限，最多是收到的权利金；亏损可能很大：到期时股价跌到行权价以下，就要按行权价接下股票，最大亏损接近（行权价 − 权利金）× 合约乘数。现金担保方式需要准备足额现金；保证金方式需要券商开通期权权限，行情剧烈波动时可能被要求追加保证金或被强制平仓。A 股 ETF 期权的卖方开仓需要保证金账户。本页只做筛选和计算，不构成任何交易建议；期权行情至少延迟 15 分钟，表中的概率是基于模型的估算。";
const std::string_view MARGIN_NOTE =
    "保证金为估算：美股按 Reg T 常见公式，A 股按上交所认沽义务仓开仓保证金公式近似，以券商实际要求为准";
const std::string_view CASH_NOTE = "现金担保占用资金 = 行权价 × 合约乘数，不扣除收到的权利金";

namespace {

// Appends make(row) to the list of each row's key (the text column `key`) in
// `groups`. The reads below return their rows clustered by key, so the map is
// searched only where the key changes, not once per row.
template <class Map, class Make>
void group_clustered(const Table& t, const Column& key, Map& groups, Make make) {
  typename Map::mapped_type* cur = nullptr;
  std::string_view cur_key;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const std::string_view k = *key.text(r);
    if (!cur || k != cur_key) {
      auto it = groups.find(k);
      if (it == groups.end()) it = groups.emplace(typename Map::key_type(k), typename Map::mapped_type{}).first;
      cur = &it->second;
      cur_key = k;
    }
    cur->push_back(make(r));
  }
}

// A list of symbols as a temporary table on this thread's cursor while the
// object lives (opt_syms unless named): every read joins it instead of
// binding a long list, which DuckDB would test row by row. Its column `i`
// (BIGINT) is each symbol's position in the list, so a scan can file rows by
// number without reading the symbol's text back.
class SymbolList {
 public:
  SymbolList(db::DuckDB& duck, const std::vector<std::string>& syms, std::string_view name = "opt_syms")
      : c_(duck.cursor()), name_(name) {
    Table t = store::symbol_frame(syms);
    Column i("i", ColType::I64);
    for (std::size_t k = 0; k < syms.size(); ++k) i.push_int(std::int64_t(k));
    t.set(std::move(i));
    c_.register_table(name_, t);
  }
  ~SymbolList() { c_.unregister_table(name_); }
  SymbolList(const SymbolList&) = delete;
  SymbolList& operator=(const SymbolList&) = delete;
  Table df(const std::string& sql, const db::Params& params = {}) { return c_.df(sql, params); }
  void scan(const std::string& sql, const db::Params& params, const std::function<void(const db::DuckChunk&)>& visit) {
    c_.scan(sql, params, visit);
  }

 private:
  db::DuckCursor& c_;
  std::string name_;
};

constexpr std::string_view kStaleHint = "；部分期权链快照早于最近一个交易日，点击刷新获取最新期权链";

std::string code_part(std::string_view s) {
  auto p = s.find(':');
  return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

// The latest features row of each symbol, as column -> value (null: missing).
using FeatureRow = std::map<std::string, std::optional<double>, std::less<>>;
// `list` holds the symbols (opt_syms).
std::map<std::string, FeatureRow, std::less<>> latest_features(Runtime& rt, SymbolList& list) {
  std::map<std::string, FeatureRow, std::less<>> out;
  if (!rt.duck->table_exists("features_daily")) return out;
  Table t = list.df(
      "SELECT symbol, total_mv, pe_ttm, amount_ma20, dist_ma250_pct FROM features_daily "
      "WHERE symbol IN (SELECT symbol FROM opt_syms) "
      "QUALIFY row_number() OVER (PARTITION BY symbol ORDER BY date DESC) = 1");
  for (std::size_t i = 0; i < t.rows(); ++i) {
    FeatureRow row;
    for (const char* c : {"total_mv", "pe_ttm", "amount_ma20", "dist_ma250_pct"}) row[c] = num_cell(t, c, i);
    out[std::string(*t.col("symbol").text(i))] = std::move(row);
  }
  return out;
}

std::optional<std::string> quality_of(Runtime& rt, std::string_view symbol, std::string_view quality,
                                      const FeatureRow* row) {
  if (quality == "none") return std::nullopt;
  if (!row) return "缺少特征数据";
  struct Rule {
    const char* field;
    const char* label;
    double min;
    bool strict_above;  // > instead of >=
    const char* reason;
    bool strict_only;
  };
  static const Rule rules[] = {
      {"total_mv", "市值", 10'000'000'000.0, false, "市值低于 100 亿美元", false},
      {"pe_ttm", "市盈率", 0, true, "最近 12 个月亏损", false},
      {"amount_ma20", "成交额", 50'000'000.0, false, "20 日平均成交额低于 5000 万美元", false},
      {"total_mv", "市值", 50'000'000'000.0, false, "市值低于 500 亿美元", true},
      {"dist_ma250_pct", "250 日均线", 0, true, "价格在 250 日均线下方", true},
  };
  for (const Rule& r : rules) {
    if (r.strict_only && quality != "strict") continue;
    auto it = row->find(r.field);
    if (it == row->end() || !it->second) return "缺少" + std::string(r.label) + "数据";
    const double v = *it->second;
    if (r.strict_above ? !(v > r.min) : !(v >= r.min)) return std::string(r.reason);
  }
  if (quality != "strict") return std::nullopt;
  std::vector<std::pair<std::int32_t, std::optional<double>>> profits;
  try {
    FetchResult f = fetch_cap(rt, "us.fin", Json{{"symbol", symbol}, {"freq", "quarter"}});
    const Table& t = *f.df;
    for (std::size_t i = 0; i < t.rows(); ++i) {
      if (auto d = date_cell(t, "period", i)) profits.emplace_back(*d, num_cell(t, "net_profit", i));
    }
  } catch (const QxError&) {
    return "缺少最近 4 个季度的净利润数据";
  }
  std::stable_sort(profits.begin(), profits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (profits.size() < 4) return "缺少最近 4 个季度的净利润数据";
  for (std::size_t i = profits.size() - 4; i < profits.size(); ++i) {
    if (!profits[i].second) return "缺少最近 4 个季度的净利润数据";
  }
  for (std::size_t i = profits.size() - 4; i < profits.size(); ++i) {
    if (*profits[i].second <= 0) return "最近 4 个季度有亏损";
  }
  return std::nullopt;
}

// Events of the symbols of `list` (opt_syms) dated first..last, by symbol in
// date order.
std::map<std::string, std::vector<schemas::EventFlag>, std::less<>> read_events(Runtime& rt, SymbolList& list,
                                                                                std::string_view market,
                                                                                std::int32_t first, std::int32_t last) {
  std::map<std::string, std::vector<schemas::EventFlag>, std::less<>> out;
  if (!rt.duck->table_exists("events_calendar")) return out;
  std::vector<std::string> types = market == "cn" ? std::vector<std::string>{"dividend"}
                                                  : std::vector<std::string>{"earnings", "dividend"};
  Table t = list.df(
      "SELECT symbol, type, date FROM events_calendar WHERE symbol IN (SELECT symbol FROM opt_syms) "
      "AND type = ANY(?) AND date BETWEEN ? AND ? ORDER BY symbol, date, type",
      {types, db::DateDays{first}, db::DateDays{last}});
  for (std::size_t i = 0; i < t.rows(); ++i) {
    std::string type(*t.col("type").text(i));
    out[std::string(*t.col("symbol").text(i))].push_back(
        {type == "dividend" ? "ex_dividend" : type, IsoDate{*date_cell(t, "date", i)}});
  }
  return out;
}

using Levels = std::vector<std::pair<double, double>>;  // (price, strength)

// Support levels are a pure function of a symbol's stored daily bars and of
// the day that bounds the window read, and they cost the screen most of its
// time, so they are kept across screens: per symbol, with the bars' write
// generation read before the bars were. Any committed write of the symbol's
// bars raises that generation, so the next screen computes them again; a
// write racing a read leaves a generation that no longer matches. Kept for
// one bars repository (a new runtime starts afresh); without one nothing is
// kept.
class KeptLevels {
 public:
  struct Entry {
    std::uint64_t gen = 0;
    std::int32_t today = 0;
    Levels levels;
  };
  // The kept levels when they were computed for this generation and day.
  std::optional<Levels> find(const std::shared_ptr<BarsRepo>& repo, std::string_view symbol, std::uint64_t gen,
                             std::int32_t today) {
    std::lock_guard lock(mu_);
    if (owner_.lock() != repo) return std::nullopt;
    auto it = kept_.find(symbol);
    if (it == kept_.end() || it->second.gen != gen || it->second.today != today) return std::nullopt;
    return it->second.levels;
  }
  void keep(const std::shared_ptr<BarsRepo>& repo, const std::string& symbol, Entry e) {
    std::lock_guard lock(mu_);
    if (owner_.lock() != repo) {
      owner_ = repo;
      kept_.clear();
    }
    // Screens cover a few hundred underlyings; a store screened with many
    // different lists starts over rather than growing without bound.
    if (kept_.size() >= kMaxKept && !kept_.count(symbol)) kept_.clear();
    kept_[symbol] = std::move(e);
  }

 private:
  static constexpr std::size_t kMaxKept = 20'000;
  std::mutex mu_;
  std::weak_ptr<BarsRepo> owner_;
  std::map<std::string, Entry, std::less<>> kept_;
};

KeptLevels& kept_levels() {
  static KeptLevels k;
  return k;
}

// One symbol's bars as read, in no particular order.
struct BarRows {
  std::vector<std::int32_t> date;
  std::vector<double> open, high, low, close, volume;
};

Levels supports_of(BarRows& b) {
  // The last 250 bars by date, as the level finder's frame.
  std::vector<std::size_t> idx(b.date.size());
  for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
  std::sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return b.date[x] < b.date[y]; });
  if (idx.size() > 250) idx.erase(idx.begin(), idx.end() - 250);
  OwnedBars bars;
  for (auto* col : {&bars.open, &bars.high, &bars.low, &bars.close, &bars.volume}) col->reserve(idx.size());
  for (std::size_t k : idx) {
    bars.open.push_back(b.open[k]);
    bars.high.push_back(b.high[k]);
    bars.low.push_back(b.low[k]);
    bars.close.push_back(b.close[k]);
    bars.volume.push_back(b.volume[k]);
  }
  Levels out;
  for (const auto& l : analysis::find_levels(bars.frame(), 250)) {
    if (l.kind == "support") out.emplace_back(l.price, l.strength);
  }
  return out;
}

// Support levels (price, strength) of the symbols from their last 250 stored
// bars: the kept ones where the bars have not been written since, the rest
// read in one pass and kept.
void load_supports(Runtime& rt, const std::vector<std::string>& syms, std::int32_t today, SupportCache& cache) {
  const std::shared_ptr<BarsRepo> repo = rt.bars_repo;
  KeptLevels& kept = kept_levels();
  std::vector<std::string> need;
  std::vector<std::uint64_t> gens;
  for (const auto& s : syms) {
    if (cache.levels.count(s)) continue;
    const std::uint64_t gen = repo ? repo->generation(s) : 0;
    if (repo) {
      if (auto l = kept.find(repo, s, gen, today)) {
        cache.levels[s] = std::move(*l);
        continue;
      }
    }
    cache.levels[s];
    need.push_back(s);
    gens.push_back(gen);
  }
  if (need.empty() || !rt.duck) return;
  std::vector<BarRows> rows(need.size());
  {
    SymbolList list(*rt.duck, need, "opt_level_syms");
    // 250 trading days lie within 380 calendar days: the bound spares the read
    // the years of older history, and the last 250 of each are cut here rather
    // than by a window over every row. A join probes the list faster than IN;
    // the rows come back filed by the list's number, not by the symbol's text.
    list.scan(
        "SELECT o.i, b.date, b.open, b.high, b.low, b.close, b.volume FROM bars_daily b "
        "JOIN opt_level_syms o ON b.symbol = o.symbol WHERE b.date > ?",
        {db::DateDays{today - 380}}, [&](const db::DuckChunk& c) {
          const auto who = c.bigints(0);
          const auto date = c.dates(1);
          for (std::size_t r = 0; r < c.rows();) {
            // Rows of one symbol come in runs: each run is copied column-wise.
            std::size_t e = r + 1;
            while (e < c.rows() && who[e] == who[r]) ++e;
            BarRows& b = rows[std::size_t(who[r])];
            b.date.insert(b.date.end(), date.begin() + std::ptrdiff_t(r), date.begin() + std::ptrdiff_t(e));
            c.append_doubles(2, r, e, b.open);
            c.append_doubles(3, r, e, b.high);
            c.append_doubles(4, r, e, b.low);
            c.append_doubles(5, r, e, b.close);
            c.append_doubles(6, r, e, b.volume);
            r = e;
          }
        });
  }
  for (std::size_t k = 0; k < need.size(); ++k) {
    Levels levels = rows[k].date.empty() ? Levels{} : supports_of(rows[k]);
    if (repo) kept.keep(repo, need[k], {gens[k], today, levels});
    cache.levels[need[k]] = std::move(levels);
  }
}

std::optional<schemas::SupportInfo> support_from(const std::vector<std::pair<double, double>>& levels, double k) {
  std::optional<schemas::SupportInfo> best;
  for (const auto& [price, strength] : levels) {
    if (price < 0.95 * k || price > k) continue;
    if (!best || price > best->price) best = schemas::SupportInfo{price, (k - price) / k * 100, strength};
  }
  return best;
}

std::string now_iso_seconds(const Runtime& rt) {
  return iso_utc(std::chrono::floor<std::chrono::seconds>(rt.now()));
}

}  // namespace

std::vector<std::string> universe(Runtime& rt, const schemas::SellPutParams& p) {
  std::vector<std::string> all;
  if (p.pool != "watchlist") all = pool_symbols(rt);
  if (p.pool != "pool" && rt.watchlists) {
    auto w = rt.watchlists->all_symbols();
    all.insert(all.end(), w.begin(), w.end());
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& s : all) {
    const bool fits = p.market == "us" ? s.starts_with("US:") : cn_name(s).has_value();
    if (fits && seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> quality_reason(Runtime& rt, std::string_view symbol, std::string_view quality) {
  if (quality == "none") return std::nullopt;
  std::map<std::string, FeatureRow, std::less<>> rows;
  if (rt.duck) {
    SymbolList list(*rt.duck, {std::string(symbol)});
    rows = latest_features(rt, list);
  }
  auto it = rows.find(symbol);
  return quality_of(rt, symbol, quality, it == rows.end() ? nullptr : &it->second);
}

std::optional<schemas::SupportInfo> support_below(Runtime& rt, std::string_view symbol, double strike,
                                                  SupportCache& cache) {
  load_supports(rt, {std::string(symbol)}, local_today(rt, market_of(symbol)), cache);
  return support_from(cache.levels.find(symbol)->second, strike);
}

std::vector<schemas::EventFlag> events_until(Runtime& rt, std::string_view symbol, std::string_view market,
                                             std::int32_t first, std::int32_t last) {
  if (!rt.duck) return {};
  SymbolList list(*rt.duck, {std::string(symbol)});
  auto all = read_events(rt, list, market, first, last);
  auto it = all.find(symbol);
  return it == all.end() ? std::vector<schemas::EventFlag>{} : it->second;
}

std::vector<std::string> flags_for(const std::vector<schemas::EventFlag>& events, std::optional<double> oi,
                                   std::optional<double> volume, std::optional<double> spread_pct,
                                   std::optional<double> ivr, double min_oi) {
  std::vector<std::string> f;
  auto has = [&](std::string_view type) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.type == type; });
  };
  if (has("earnings")) f.emplace_back("earnings_before_expiry");
  if (has("ex_dividend")) f.emplace_back("ex_div_before_expiry");
  if (oi.value_or(0) < 2 * min_oi || !volume || *volume == 0) f.emplace_back("low_liquidity");
  if (spread_pct && *spread_pct > 10) f.emplace_back("wide_spread");
  if (ivr && *ivr >= 50) f.emplace_back("ivr_high");
  return f;
}

std::pair<schemas::SellPutResult, PartMeta> screen(Runtime& rt, const schemas::SellPutParams& p) {
  const std::string& market = p.market;
  const std::int32_t today = local_today(rt, market);
  const double r = risk_free(rt, market);
  const double m = multiplier_of_market(market);
  const std::vector<std::string> unds = universe(rt, p);
  schemas::SellPutResult result;
  result.risk_note = std::string(RISK_NOTE);

  std::map<std::string, std::string> names;
  if (market == "us" && rt.securities) names = rt.securities->names(unds);
  for (const auto& u : unds) {
    if (auto n = cn_name(u)) names[u] = std::string(*n);
  }
  const std::int32_t lo = today + std::int32_t(p.dte_min), hi = today + std::int32_t(p.dte_max);

  // Snapshot summaries, then the pre-filtered puts, both for every underlying at once.
  struct Summary {
    std::int32_t date = 0;
    bool has_put = false;
    std::optional<double> price;
    std::optional<SysTime> ts;
  };
  std::map<std::string, Summary, std::less<>> sums;
  std::map<std::string, std::vector<RawOption>, std::less<>> puts;
  std::vector<std::optional<double>> ivr(unds.size());  // IV Rank by position in unds
  std::map<std::string, std::vector<schemas::EventFlag>, std::less<>> events;
  std::map<std::string, FeatureRow, std::less<>> features;
  // Every read below joins the one list of the underlyings.
  std::optional<SymbolList> list;
  if (!unds.empty() && rt.duck) list.emplace(*rt.duck, unds);
  if (list && rt.duck->table_exists("options_chain_snap")) {
    // The latest date of each underlying first, aggregated over the whole
    // table and only then matched to the list: probing millions of rows
    // against the list costs several times the aggregate. The dates are few
    // (usually one session), so the other reads filter on them as constants,
    // which the store prunes by block, and keep each underlying's own date here.
    Table lt = list->df(
        "SELECT l.underlying, l.d FROM (SELECT underlying, max(snap_date) AS d FROM options_chain_snap "
        "GROUP BY underlying) l JOIN opt_syms o ON l.underlying = o.symbol");
    std::map<std::string, std::int32_t, std::less<>> latest;
    std::set<std::int32_t> dates;
    for (std::size_t i = 0; i < lt.rows(); ++i) {
      const std::int32_t d = *date_cell(lt, "d", i);
      latest.emplace(std::string(*lt.col("underlying").text(i)), d);
      dates.insert(d);
    }
    if (!dates.empty()) {
      std::string in = "(";
      db::Params dp;
      for (std::int32_t d : dates) {
        in += dp.empty() ? "?" : ", ?";
        dp.emplace_back(db::DateDays{d});
      }
      in += ")";
      auto is_latest = [&](std::string_view u, std::int32_t d) {
        auto it = latest.find(u);
        return it != latest.end() && it->second == d;
      };
      Table t = rt.duck->df(
          "SELECT underlying, snap_date, bool_or(cp = 'P') AS has_put, "
          "arg_min(underlying_price, contract) FILTER (WHERE underlying_price IS NOT NULL) AS price, "
          "max(ts) AS ts FROM options_chain_snap WHERE snap_date IN " + in + " GROUP BY underlying, snap_date",
          dp);
      const Column& tu = t.col("underlying");
      for (std::size_t i = 0; i < t.rows(); ++i) {
        const std::string_view u = *tu.text(i);
        Summary s;
        s.date = *date_cell(t, "snap_date", i);
        if (!is_latest(u, s.date)) continue;
        s.has_put = t.col("has_put").integer(i).value_or(0) != 0;
        s.price = num_cell(t, "price", i);
        if (auto v = t.col("ts").integer(i)) s.ts = from_micros(*v);
        sums.emplace(std::string(u), s);
      }
      // The puts in the window of every latest priced snapshot below the
      // underlying's price; the constant dates let the store skip the blocks
      // of older snapshots before the join, and the order is set here. Only
      // the columns a screen row shows or its filters need are read (stored
      // gamma, theta and vega never reach a row): each one more costs the
      // scan of every block holding a latest snapshot.
      Column pu("underlying", ColType::Text), pd("snap_date", ColType::Date), pp("price", ColType::F64);
      for (const auto& [u, s] : sums) {
        if (!s.has_put || !s.price) continue;
        pu.push_text(u);
        pd.push_int(s.date);
        pp.push(*s.price);
      }
      if (pu.size()) {
        db::DuckCursor& c = rt.duck->cursor();
        c.register_table("opt_prices", Table({pu, pd, pp}));
        struct Drop {
          db::DuckCursor& c;
          ~Drop() { c.unregister_table("opt_prices"); }
        } drop{c};
        db::Params rp = dp;
        rp.emplace_back(db::DateDays{lo});
        rp.emplace_back(db::DateDays{hi});
        Table rows = c.df(
            "SELECT s.underlying, s.contract, s.expiry, s.strike, s.cp, s.bid, s.ask, s.last, s.iv, s.delta, "
            "s.oi, s.volume FROM options_chain_snap s "
            "JOIN opt_prices m ON s.underlying = m.underlying AND s.snap_date = m.snap_date "
            "WHERE s.snap_date IN " + in + " AND s.cp = 'P' AND s.expiry BETWEEN ? AND ? AND s.strike < m.price",
            rp);
        group_clustered(rows, rows.col("underlying"), puts, [&](std::size_t i) { return raw_option(rows, i); });
      }
      for (auto& [u, v] : puts) {
        std::sort(v.begin(), v.end(), [](const RawOption& a, const RawOption& b) { return a.contract < b.contract; });
      }
    }
  }

  // IV Rank per underlying from its stored iv30 history.
  if (list && rt.duck->table_exists("iv_daily")) {
    // Per underlying, the figures the rank needs over its latest IV_WINDOW
    // non-null values: their count, range and the newest one. Worked out here
    // from the plain rows: a window numbering every row costs the store a sort
    // of the whole history, several times this pass. The rows are filed by
    // the list's number straight from the result's vectors.
    std::vector<std::vector<std::pair<std::int32_t, double>>> hist(unds.size());
    std::vector<double> iv;
    list->scan(
        "SELECT o.i, v.date, v.iv30 FROM iv_daily v JOIN opt_syms o ON v.underlying = o.symbol "
        "WHERE v.iv30 IS NOT NULL",
        {}, [&](const db::DuckChunk& c) {
          const auto who = c.bigints(0);
          const auto date = c.dates(1);
          iv.clear();
          c.append_doubles(2, 0, c.rows(), iv);
          for (std::size_t r = 0; r < c.rows(); ++r) hist[std::size_t(who[r])].emplace_back(date[r], iv[r]);
        });
    auto newer = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (std::size_t k = 0; k < unds.size(); ++k) {
      auto& v = hist[k];
      if (v.empty()) continue;
      if (v.size() > IV_WINDOW) {
        std::nth_element(v.begin(), v.begin() + IV_WINDOW - 1, v.end(), newer);
        v.resize(IV_WINDOW);
      }
      double lo_v = v.front().second, hi_v = lo_v;
      std::pair<std::int32_t, double> newest = v.front();
      for (const auto& e : v) {
        lo_v = std::min(lo_v, e.second);
        hi_v = std::max(hi_v, e.second);
        if (e.first > newest.first) newest = e;
      }
      ivr[k] = ivr_of(v.size(), lo_v, hi_v, newest.second);
    }
  }
  if (list) {
    events = read_events(rt, *list, market, today, today + std::int32_t(p.dte_max));
    if (market == "us" && p.quality != "none") features = latest_features(rt, *list);
  }
  list.reset();

  const std::int32_t session = last_session_date(market, rt.now());
  bool stale = false;
  std::optional<SysTime> earliest, latest_ts;
  for (std::size_t k = 0; k < unds.size(); ++k) {
    const std::string& u = unds[k];
    auto skip = [&](std::string reason) { result.skipped.push_back({u, std::move(reason)}); };
    if (market == "us") {
      auto f = features.find(u);
      if (auto why = quality_of(rt, u, p.quality, f == features.end() ? nullptr : &f->second)) {
        skip(*why);
        continue;
      }
    }
    auto s = sums.find(u);
    if (s == sums.end()) {
      skip("还没有期权链快照，点击刷新");
      continue;
    }
    if (!s->second.has_put) {
      skip("没有期权");
      continue;
    }
    if (!s->second.price) {
      skip("缺少标的价格");
      continue;
    }
    const double price = *s->second.price;
    if (s->second.date < session) stale = true;
    if (s->second.ts) {
      if (!earliest || *s->second.ts < *earliest) earliest = s->second.ts;
      if (!latest_ts || *s->second.ts > *latest_ts) latest_ts = s->second.ts;
    }
    const std::optional<double> u_ivr = ivr[k];
    auto pr = puts.find(u);
    if (pr == puts.end()) continue;
    const auto ev = events.find(u);
    auto name = names.count(u) && !names[u].empty() ? names[u] : code_part(u);
    for (const OptionRow& row : build_rows(pr->second, market, price, today, r)) {
      if (row.dte < p.dte_min || row.dte > p.dte_max || !row.delta) continue;
      const double ad = std::abs(*row.delta);
      if (ad < p.delta_min || ad > p.delta_max) continue;
      if (row.oi.value_or(0) < p.min_oi || row.volume.value_or(0) < p.min_volume) continue;
      if (!row.spread_pct || *row.spread_pct > p.max_spread_pct) continue;
      if (p.min_ivr && (!u_ivr || *u_ivr < *p.min_ivr)) continue;
      auto premium = premium_of(row.mid, row.bid);
      if (!premium) continue;
      schemas::SellPutRow out;
      out.underlying = u;
      out.name = name;
      out.underlying_price = price;
      out.contract = row.contract;
      out.strike = row.strike;
      out.expiry = row.expiry;
      out.dte = row.dte;
      out.bid = row.bid;
      out.ask = row.ask;
      out.premium = *premium;
      out.iv = row.iv;
      out.ivr = u_ivr;
      out.delta = *row.delta;
      out.capital = capital(market, p.capital_mode, price, row.strike, *premium);
      auto metrics = sellput_metrics(price, row.strike, *premium, double(row.dte), out.capital, m);
      out.annualized_pct = metrics.annualized_pct;
      out.cushion_pct = metrics.cushion_pct;
      out.breakeven = metrics.breakeven;
      out.otm_prob_ratio = otm_prob(price, row.strike, double(row.dte), r, row.iv);
      if (ev != events.end()) {
        for (const auto& e : ev->second) {
          if (e.date.days <= row.expiry.days) out.events.push_back(e);
        }
      }
      out.oi = row.oi;
      out.volume = row.volume;
      out.spread_pct = *row.spread_pct;
      out.flags = flags_for(out.events, row.oi, row.volume, row.spread_pct, u_ivr, p.min_oi);
      result.rows.push_back(std::move(out));
    }
  }
  auto key = [&](const schemas::SellPutRow& x) -> std::optional<double> {
    if (p.sort == "cushion") return x.cushion_pct;
    if (p.sort == "ivr") return x.ivr;
    return x.annualized_pct;
  };
  std::stable_sort(result.rows.begin(), result.rows.end(), [&](const auto& a, const auto& b) {
    auto ka = key(a), kb = key(b);
    if (ka.has_value() != kb.has_value()) return ka.has_value();
    return ka && *ka > *kb;
  });
  if (result.rows.size() > std::size_t(p.limit)) result.rows.resize(std::size_t(p.limit));
  // Supports only for the rows shown: they never decide a row's place.
  {
    SupportCache supports;
    std::vector<std::string> shown;
    std::set<std::string_view> seen_u;
    for (const auto& row : result.rows) {
      if (seen_u.insert(row.underlying).second) shown.push_back(row.underlying);
    }
    load_supports(rt, shown, today, supports);
    for (auto& row : result.rows) row.support = support_from(supports.levels[row.underlying], row.strike);
  }
  result.as_of = ZonedTime::utc(latest_ts.value_or(rt.now()));
  std::string note(p.capital_mode == "margin" ? MARGIN_NOTE : CASH_NOTE);
  if (stale) note += kStaleHint;
  std::optional<ZonedTime> as_of;
  if (earliest) as_of = ZonedTime::utc(*earliest);
  return {std::move(result), part_meta_from("db", as_of, Delay::delayed, stale, note)};
}

void check_symbol(Runtime& rt, std::string_view symbol) {
  data::require_symbol(symbol);
  if (cn_name(symbol)) return;
  if (!symbol.starts_with("US:")) {
    throw bad_request("只支持美股和上交所 ETF 期权标的", Json{{"symbol", symbol}});
  }
  get_security(rt, symbol, true);
}

namespace {

schemas::PoolItem pool_item(Runtime& rt, const db::SqlRow& row) {
  schemas::PoolItem it;
  it.symbol = row["symbol"].as_text();
  it.max_contracts = row["max_contracts"].opt_int();
  it.max_capital = row["max_capital"].opt_double();
  it.note = row["note"].opt_text();
  it.added_at = ZonedTime::parse(row["added_at"].as_text()).value_or(ZonedTime{});
  if (auto n = cn_name(it.symbol)) {
    it.name = std::string(*n);
  } else {
    auto names = rt.securities ? rt.securities->names({it.symbol}) : std::map<std::string, std::string>{};
    auto f = names.find(it.symbol);
    it.name = f != names.end() && !f->second.empty() ? f->second : code_part(it.symbol);
  }
  return it;
}

}  // namespace

std::vector<schemas::PoolItem> pool_list(Runtime& rt) {
  std::vector<schemas::PoolItem> out;
  for (const auto& row : rt.sqlite->query("SELECT * FROM sellput_pool ORDER BY added_at, symbol")) {
    out.push_back(pool_item(rt, row));
  }
  return out;
}

schemas::PoolItem pool_upsert(Runtime& rt, std::string_view symbol, std::optional<std::int64_t> max_contracts,
                              std::optional<double> max_capital, std::optional<std::string> note) {
  check_symbol(rt, symbol);
  rt.sqlite->execute(
      "INSERT INTO sellput_pool (symbol, max_contracts, max_capital, note, added_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (symbol) DO UPDATE SET max_contracts = excluded.max_contracts, "
      "max_capital = excluded.max_capital, note = excluded.note",
      {std::string(symbol), max_contracts, max_capital, note, now_iso_seconds(rt)});
  return pool_item(rt, *rt.sqlite->one("SELECT * FROM sellput_pool WHERE symbol = ?", {std::string(symbol)}));
}

void pool_delete(Runtime& rt, std::string_view symbol) {
  if (rt.sqlite->execute("DELETE FROM sellput_pool WHERE symbol = ?", {std::string(symbol)}) == 0) {
    throw not_found("sellput_pool", Json(std::string(symbol)));
  }
}

}  // namespace qx::options
