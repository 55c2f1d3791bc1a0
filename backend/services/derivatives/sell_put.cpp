#include "services/derivatives/sell_put.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "data/router/source_router.h"
#include "data/securities/lookup.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/store/store_common.h"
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

// The screen's underlyings as the temporary table opt_syms on this thread's
// cursor while the object lives: every read joins it instead of binding a
// long list, which DuckDB would test row by row.
class SymbolList {
 public:
  SymbolList(db::DuckDB& duck, const std::vector<std::string>& syms) : c_(duck.cursor()) {
    c_.register_table("opt_syms", store::symbol_frame(syms));
  }
  ~SymbolList() { c_.unregister_table("opt_syms"); }
  SymbolList(const SymbolList&) = delete;
  SymbolList& operator=(const SymbolList&) = delete;
  Table df(const std::string& sql, const db::Params& params = {}) { return c_.df(sql, params); }

 private:
  db::DuckCursor& c_;
};

constexpr std::string_view kStaleHint = "；部分期权链快照早于最近一个交易日，点击刷新获取最新期权链";

std::string code_part(std::string_view s) {
  auto p = s.find(':');
  return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

// The latest features row of each symbol, as column -> value (null: missing).
using FeatureRow = std::map<std::string, std::optional<double>, std::less<>>;
std::map<std::string, FeatureRow, std::less<>> latest_features(Runtime& rt, const std::vector<std::string>& syms) {
  std::map<std::string, FeatureRow, std::less<>> out;
  if (syms.empty() || !rt.duck || !rt.duck->table_exists("features_daily")) return out;
  SymbolList list(*rt.duck, syms);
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

// Events of the symbols dated first..last, by symbol in date order.
std::map<std::string, std::vector<schemas::EventFlag>, std::less<>> read_events(
    Runtime& rt, const std::vector<std::string>& syms, std::string_view market, std::int32_t first,
    std::int32_t last) {
  std::map<std::string, std::vector<schemas::EventFlag>, std::less<>> out;
  if (syms.empty() || !rt.duck || !rt.duck->table_exists("events_calendar")) return out;
  std::vector<std::string> types = market == "cn" ? std::vector<std::string>{"dividend"}
                                                  : std::vector<std::string>{"earnings", "dividend"};
  SymbolList list(*rt.duck, syms);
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

// Support levels (price, strength) of the symbols from their last 250 stored bars.
void load_supports(Runtime& rt, const std::vector<std::string>& syms, std::int32_t today, SupportCache& cache) {
  std::vector<std::string> need;
  for (const auto& s : syms) {
    if (!cache.levels.count(s)) need.push_back(s);
  }
  if (need.empty()) return;
  for (const auto& s : need) cache.levels[s];
  if (!rt.duck) return;
  SymbolList list(*rt.duck, need);
  // 250 trading days lie within 380 calendar days: the bound spares the read
  // the years of older history, and the last 250 of each are cut here rather
  // than by a window over every row. A join probes the list faster than IN.
  Table t = list.df(
      "SELECT b.symbol, b.date, b.open, b.high, b.low, b.close, b.volume FROM bars_daily b "
      "JOIN opt_syms o ON b.symbol = o.symbol WHERE b.date > ?",
      {db::DateDays{today - 380}});
  std::map<std::string_view, std::vector<std::size_t>> rows_of;
  group_clustered(t, t.col("symbol"), rows_of, [](std::size_t r) { return r; });
  const Column& date = t.col("date");
  for (auto& [sym, idx] : rows_of) {
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return *date.integer(a) < *date.integer(b); });
    if (idx.size() > 250) idx.erase(idx.begin(), idx.end() - 250);
    Table bars = t.take(idx);
    TableBarFrame frame(bars);
    auto& out = cache.levels[std::string(sym)];
    for (const auto& l : analysis::find_levels(frame, 250)) {
      if (l.kind == "support") out.emplace_back(l.price, l.strength);
    }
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
  auto rows = latest_features(rt, {std::string(symbol)});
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
  auto all = read_events(rt, {std::string(symbol)}, market, first, last);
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
  const bool have_snaps = !unds.empty() && rt.duck && rt.duck->table_exists("options_chain_snap");
  if (have_snaps) {
    SymbolList list(*rt.duck, unds);
    // The latest date of each underlying first, aggregated over the whole
    // table and only then matched to the list: probing millions of rows
    // against the list costs several times the aggregate. The dates are few
    // (usually one session), so the other reads filter on them as constants,
    // which the store prunes by block, and keep each underlying's own date here.
    Table lt = list.df(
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
      // of older snapshots before the join, and the order is set here.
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
            "s.gamma, s.theta, s.vega, s.oi, s.volume, s.greeks_source FROM options_chain_snap s "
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
  std::map<std::string, std::optional<double>, std::less<>> ivr;
  if (!unds.empty() && rt.duck && rt.duck->table_exists("iv_daily")) {
    SymbolList list(*rt.duck, unds);
    // Per underlying, the figures the rank needs over its latest IV_WINDOW
    // non-null values: their count, range and the newest one. Worked out here
    // from the plain rows: a window numbering every row costs the store a sort
    // of the whole history, several times this pass.
    Table t = list.df(
        "SELECT underlying, date, iv30 FROM iv_daily WHERE underlying IN (SELECT symbol FROM opt_syms) "
        "AND iv30 IS NOT NULL");
    const Column& td = t.col("date");
    const Column& tv = t.col("iv30");
    std::map<std::string_view, std::vector<std::pair<std::int32_t, double>>, std::less<>> hist;
    group_clustered(t, t.col("underlying"), hist,
                    [&](std::size_t i) { return std::pair<std::int32_t, double>(std::int32_t(*td.integer(i)), tv.number(i)); });
    auto newer = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (auto& [u, v] : hist) {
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
      ivr[std::string(u)] = ivr_of(v.size(), lo_v, hi_v, newest.second);
    }
  }
  auto events = read_events(rt, unds, market, today, today + std::int32_t(p.dte_max));
  std::map<std::string, FeatureRow, std::less<>> features;
  if (market == "us" && p.quality != "none") features = latest_features(rt, unds);

  SupportCache supports;
  {
    std::vector<std::string> with_rows;
    for (const auto& [u, v] : puts) with_rows.push_back(u);
    load_supports(rt, with_rows, today, supports);
  }

  const std::int32_t session = last_session_date(market, rt.now());
  bool stale = false;
  std::optional<SysTime> earliest, latest_ts;
  for (const auto& u : unds) {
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
    const std::optional<double> u_ivr = ivr.count(u) ? ivr[u] : std::nullopt;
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
      out.support = support_from(supports.levels[u], row.strike);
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
  result.as_of = ZonedTime::utc(latest_ts.value_or(rt.now()));
  std::string note(p.capital_mode == "margin" ? MARGIN_NOTE : CASH_NOTE);
  if (stale) note += kStaleHint;
  std::optional<ZonedTime> as_of;
  if (earliest) as_of = ZonedTime::utc(*earliest);
  return {std::move(result), part_meta_from("db", as_of, Delay::delayed, stale, note)};
}

void check_symbol(Runtime& rt, std::string_view symbol) {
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
