/*
 * Answers a heat map request by building one market's board of tiles and caching it. build_heatmap
 * checks period and metric, tries the cache, hands over to the market's builder and stores the
 * result with a lifetime set by the trading phase. The cn, us and hk builders share one path: list
 * the symbols, join spot rows onto them, fill missing market values from stored metrics, choose
 * the value column, then turn the columns into TileRows. The columns run parallel to the symbol
 * list, and NaN means missing until assemble_tiles turns it into null. Rows must pass drop_unsized
 * before finish_board, which sorts by size and derives the colour scale from the rows that remain.
 */
#include "services/market/heatmap.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/store/store_common.h"
#include "data/sync/hk_symbols.h"
#include "services/market/breadth.h"
#include "services/market/heatmap_boards.h"
#include "services/market/market_common.h"
#include "services/market/periods.h"

namespace qx::market {
namespace {

const log::Logger heatmap_log("quibex.market.heatmap");

// Display names for the sector codes of the us board. build_us compares the whole code, so a code
// that is not listed here is shown as it stands.
const std::pair<std::string_view, std::string_view> kGicsCn[] = {
    {"Information Technology", "信息技术"}, {"Communication Services", "通信服务"},
    {"Consumer Discretionary", "非必需消费品"}, {"Consumer Staples", "必需消费品"},
    {"Energy", "能源"}, {"Financials", "金融"}, {"Health Care", "医疗保健"}, {"Industrials", "工业"},
    {"Materials", "原材料"}, {"Real Estate", "房地产"}, {"Utilities", "公用事业"}};

// Bridges the NaN-for-missing columns to the optional fields of the answer; infinities become
// empty too.
std::optional<double> fin(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// Interpolates linearly between the two neighbouring ranks, so the values must already be in
// ascending order. For {10, 20, 30, 40} and p = 90, pos is 3 * 0.9 = 2.7, and the result is 30 +
// (40 - 30) * 0.7 = 37.
double percentile(std::vector<double> sorted_values, double p) {
  if (sorted_values.empty()) return nan_value();
  double pos = (sorted_values.size() - 1) * p / 100.0;
  std::size_t lo = static_cast<std::size_t>(std::floor(pos));
  // Clamped because at p = 100, or with a single value, lo is already the last index.
  std::size_t hi = std::min(lo + 1, sorted_values.size() - 1);
  double frac = pos - lo;
  return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * frac;
}

// Row index of each symbol in a table.
std::unordered_map<std::string, std::size_t> index_of(const std::vector<std::string>& symbols) {
  std::unordered_map<std::string, std::size_t> m;
  m.reserve(symbols.size());
  // emplace keeps the first entry, so a repeated symbol maps to its first row and later rows are
  // ignored.
  for (std::size_t i = 0; i < symbols.size(); ++i) m.emplace(symbols[i], i);
  return m;
}

// Per symbol sum of `amount` and mean of `turnover_pct` of the stored daily
// bars dated after `base` up to `ref`: one query.
struct WindowAgg {
  std::vector<double> amount_sum, turnover_mean;
};
WindowAgg window_aggregates(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t base, std::int32_t ref) {
  // Prefilled with NaN so that a symbol without bars in the window stays missing instead of
  // looking like a zero sum.
  WindowAgg out{std::vector<double>(symbols.size(), nan_value()), std::vector<double>(symbols.size(), nan_value())};
  if (symbols.empty()) return out;
  Table t = rt.duck->df(
      "SELECT symbol, sum(amount) AS amount, avg(turnover_pct) AS turnover_pct FROM bars_daily "
      "WHERE symbol = ANY(?) AND date > ? AND date <= ? GROUP BY symbol",
      {db::Value(symbols), db::DateDays{base}, db::DateDays{ref}});
  auto at = index_of(symbols);
  std::vector<std::string> s = texts(t, "symbol");
  std::vector<double> a = numbers(t, "amount"), tp = numbers(t, "turnover_pct");
  for (std::size_t r = 0; r < s.size(); ++r) {
    auto it = at.find(s[r]);
    // Results come back in no set order, so each row is placed by its symbol and not by its
    // position.
    if (it == at.end()) continue;
    out.amount_sum[it->second] = a[r];
    out.turnover_mean[it->second] = tp[r];
  }
  return out;
}

// Fills NaN entries of `mv` from the latest stored daily metric total_mv.
void fill_total_mv(Runtime& rt, const std::vector<std::string>& symbols, std::vector<double>& mv) {
  std::vector<std::string> need;
  // Only the gaps are queried, which means a market value from the spot table takes precedence
  // over a stored one.
  for (std::size_t i = 0; i < symbols.size(); ++i) if (!std::isfinite(mv[i])) need.push_back(symbols[i]);
  // Without a repository the gaps stay NaN, and drop_unsized later removes and counts those tiles.
  if (need.empty() || !rt.bars_repo) return;
  Table t = rt.bars_repo->latest_metric_value(need, "total_mv");
  auto at = index_of(symbols);
  std::vector<std::string> s = texts(t, "symbol");
  std::vector<double> v = numbers(t, "total_mv");
  for (std::size_t r = 0; r < s.size(); ++r) {
    // The index covers the full symbol list and not just the queried part, so the second test
    // keeps a value that is already present from being overwritten.
    if (auto it = at.find(s[r]); it != at.end() && !std::isfinite(mv[it->second])) mv[it->second] = v[r];
  }
}

std::string missing_note(std::int64_t n) { return std::to_string(n) + " 只股票缺市值未显示"; }

std::vector<double> values_of(const std::vector<TileRow>& rows) {
  std::vector<double> v;
  v.reserve(rows.size());
  for (const auto& r : rows) v.push_back(r.value);
  return v;
}



// ---- cn ------------------------------------------------------------------

HeatmapAnswer build_cn(Runtime& rt, std::string_view universe, std::string_view period, std::string_view metric,
                       std::string_view taxonomy, SysTime now) {
  // The tiles below are pointers obtained from this list, so it has to stay in scope until the
  // rows are built.
  auto secs = cn_stocks(rt);
  std::vector<const CnStock*> tiles;
  if (universe == "hs300" || universe == "zz500") {
    std::vector<std::string> members =
        rt.groups ? rt.groups->index_members(universe == "hs300" ? "SH:000300" : "SH:000905")
                  : std::vector<std::string>{};
    for (const auto& m : members) {
      // An index member that the stock list does not know is skipped here and does not enter the
      // missing-size count.
      if (const CnStock* s = secs->find(m)) tiles.push_back(s);
    }
  } else if (universe == "all") {
    for (const auto& s : secs->rows) if (!s.delisted) tiles.push_back(&s);
  } else {
    throw bad_request("universe 取值应为 hs300、zz500、all", Json{{"universe", universe}});
  }

  HeatmapAnswer a;
  a.data.market = "cn";
  a.data.universe = std::string(universe);
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);

  // Spot table, or the stored fallback (without turnover, market value, PE).
  std::optional<FetchResult> fetched;
  StoredSpot stored;
  // Points into fetched, into stored or at a static empty table. The first two are declared
  // outside the try block so that the pointer stays valid after it.
  const Table* spot = nullptr;
  PartMeta spot_part;
  bool fallback = false;
  try {
    fetched = rt.router->fetch("cn.spot");
    spot_part = part_of(*fetched);
    static const Table kEmpty;
    spot = fetched->df ? fetched->df.get() : &kEmpty;
  } catch (const QxError& e) {
    heatmap_log.warning("heatmap: cn.spot failed, using stored bars: {}", e.message());
    stored = stored_cn_spot(rt);
    spot = &stored.df;
    spot_part = stored.meta;
    fallback = true;
  }
  bool stale = fallback || spot_part.stale;
  auto spot_at = index_of(texts(*spot, "symbol"));
  std::vector<double> sp_price = numbers(*spot, "price"), sp_chg = numbers(*spot, "change_pct"),
                      sp_amount = numbers(*spot, "amount");
  // The stored fallback is not asked for these three columns. NaN vectors with its row count keep
  // the row index below valid, and the gaps in market value and P/E are then filled from stored
  // data.
  std::vector<double> sp_turn = fallback ? std::vector<double>(spot->rows(), nan_value()) : numbers(*spot, "turnover_pct");
  std::vector<double> sp_mv = fallback ? std::vector<double>(spot->rows(), nan_value()) : numbers(*spot, "total_mv");
  std::vector<double> sp_pe = fallback ? std::vector<double>(spot->rows(), nan_value()) : numbers(*spot, "pe_dynamic");

  std::size_t n = tiles.size();
  std::vector<std::string> symbols(n);
  std::vector<double> price(n, nan_value()), chg(n, nan_value()), amount(n, nan_value()), turn(n, nan_value()),
      mv(n, nan_value()), pe(n, nan_value());
  for (std::size_t i = 0; i < n; ++i) {
    symbols[i] = tiles[i]->symbol;
    // A stock without a spot row keeps NaN in each column. It can still appear as a tile if a
    // stored market value gives it a size.
    if (auto it = spot_at.find(symbols[i]); it != spot_at.end()) {
      std::size_t r = it->second;
      price[i] = sp_price[r];
      chg[i] = sp_chg[r];
      amount[i] = sp_amount[r];
      turn[i] = sp_turn[r];
      mv[i] = sp_mv[r];
      pe[i] = sp_pe[r];
    }
  }
  // Falls back to the other grouping when no stock carries an em industry. The answer reports the
  // taxonomy that was used, which can differ from the one requested.
  bool use_em = taxonomy == "em_industry" && secs->any_em_industry;
  a.data.taxonomy = use_em ? "em_industry" : "sw_l1";

  // Must run before the P/E step, because pe_dynamic divides these market values by the profit.
  fill_total_mv(rt, symbols, mv);
  {
    bool any_pe_missing = false;
    for (double v : pe) if (!std::isfinite(v)) any_pe_missing = true;
    // The profit query is skipped when the spot table supplied each P/E; otherwise only the gaps
    // take the computed ratio.
    if (any_pe_missing) {
      std::vector<double> computed = pe_dynamic(rt, symbols, mv);
      for (std::size_t i = 0; i < n; ++i) if (!std::isfinite(pe[i])) pe[i] = computed[i];
    }
  }

  // The board is dated by the spot data's own timestamp, in China's calendar, and only without one
  // by the last session. The period base and the window queries hang on this date, so an older
  // snapshot is measured against its own day.
  std::int32_t as_of = spot_part.as_of ? tz::china_date(spot_part.as_of->instant) : last_session_date("cn", now);
  a.data.as_of_date.days = as_of;

  // Stays empty for 1d, and the branches below read that as "use the day's own column".
  std::optional<std::int32_t> base;
  if (period != "1d") base = base_date("cn", period, as_of);

  std::vector<std::string> notes;
  NamedMap<PartMeta> parts;
  parts.set("spot", spot_part);
  std::vector<double> value(n, nan_value());
  if (metric == "change") {
    // The period's change colours the tile; the leaf keeps the day's change.
    value = base ? period_returns(rt, symbols, price, *base, true, as_of) : chg;
  } else if (metric == "amount") {
    if (!base) {
      value = amount;
    } else {
      WindowAgg w = window_aggregates(rt, symbols, *base, as_of);
      // Decides whether the stored bars already include the as_of day. The join limits the check
      // to cn stocks, so a newer bar of another market cannot count as today's.
      auto latest = rt.duck->scalar(
          "SELECT max(b.date) FROM bars_daily b JOIN securities s ON s.symbol = b.symbol "
          "WHERE s.market = 'cn' AND s.type = 'stock'");
      bool today_stored = !latest.is_null() && latest.as_int() >= as_of;
      for (std::size_t i = 0; i < n; ++i) {
        if (today_stored) {
          // The stored sum already holds the as_of day, and adding the spot amount would count it
          // twice. With base on the 10th and as_of on the 15th, bars stored up to the 15th give
          // the whole sum.
          value[i] = w.amount_sum[i];
        } else {
          // Bars end before as_of, so the spot amount supplies the last day: with bars up to the
          // 14th, the sum covers the 11th to the 14th and the spot adds the 15th. A missing part
          // counts as 0.
          value[i] = (std::isfinite(w.amount_sum[i]) ? w.amount_sum[i] : 0) + (std::isfinite(amount[i]) ? amount[i] : 0);
        }
      }
    }
  } else if (metric == "turnover") {
    value = base ? window_aggregates(rt, symbols, *base, as_of).turnover_mean : turn;
  } else if (metric == "main_net") {
    int days = 1;
    // The size is cast to int before the subtraction, so an empty list gives -1 and not a huge
    // unsigned number, and the floor then makes it 1. A list of six trading days gives 5.
    if (base) days = std::max<int>(1, static_cast<int>(trading_days("cn", *base, as_of).size()) - 1);
    try {
      MainNetMap m = main_net_map(rt, symbols, days, as_of);
      value = std::move(m.values);
      parts.set("main_net", m.part);
    } catch (const QxError& e) {
      // The board is still delivered: value keeps its NaN entries, so tiles keep their size and
      // price but have a null value, and the note carries the reason.
      a.data.unavailable_metrics = {"main_net"};
      notes.push_back("主力净流入暂不可用：" + e.message());
    }
  }

  std::vector<TileRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CnStock& s = *tiles[i];
    TileRow t;
    t.symbol = s.symbol;
    t.name = s.name;
    // Em industries have a name only, which serves as code and name alike. Stocks without an
    // industry gather in one group under either taxonomy.
    if (use_em) {
      t.group_code = s.em_industry.value_or("other");
      t.group_name = s.em_industry.value_or("其他");
    } else {
      t.group_code = s.sw_l1_code.value_or("other");
      t.group_name = s.sw_l1_name.value_or("其他");
    }
    t.size = mv[i];
    t.value = value[i];
    t.change_pct = chg[i];
    t.price = price[i];
    // The order must match the names passed to finish_board below, since values and names are
    // paired by position only.
    t.extra = {amount[i], turn[i], mv[i], pe[i]};
    rows.push_back(std::move(t));
  }
  // Runs before finish_board so that dropped tiles affect neither the colour scale nor the group
  // totals.
  a.data.missing_size_count = drop_unsized(rows);
  if (a.data.missing_size_count > 0) notes.push_back(missing_note(a.data.missing_size_count));
  a.data.unit = (metric == "change" || metric == "turnover") ? "pct" : "CNY";
  finish_board(a, std::move(rows), metric, period, {"amount", "turnover_pct", "total_mv", "pe_dynamic"});
  a.meta = merge_meta(parts, join_notes(notes));
  // Raised separately because a board built from stored bars has to be marked stale whatever its
  // parts report.
  a.meta.stale = a.meta.stale || stale;
  return a;
}

// ---- boards sized by market value -------------------------------------------

// The per-stock columns of a board sized by total market value with P/E beside.
struct MvPeColumns {
  // The members are references, so the caller's vectors must outlive the call. They all have the
  // same type and are given by position, so swapping two of them would compile and silently mix up
  // the columns.
  const std::vector<double>& mv;
  const std::vector<double>& value;
  const std::vector<double>& chg;
  const std::vector<double>& price;
  const std::vector<double>& pe;
};

// The n tiles from the columns (`label` sets tile i's symbol, name and group),
// the ones without a size dropped and counted in a note, the board finished
// into `a` and its meta taken from the spot part.
void finish_mv_pe_board(HeatmapAnswer& a, std::size_t n, const std::function<void(std::size_t, TileRow&)>& label,
                        const MvPeColumns& c, const PartMeta& spot, std::string_view metric, std::string_view period) {
  std::vector<TileRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TileRow t;
    label(i, t);
    t.size = c.mv[i];
    t.value = c.value[i];
    t.change_pct = c.chg[i];
    t.price = c.price[i];
    // Same order as the two names given to finish_board below; the market value is both the tile's
    // size and its first extra.
    t.extra = {c.mv[i], c.pe[i]};
    rows.push_back(std::move(t));
  }
  a.data.missing_size_count = drop_unsized(rows);
  std::vector<std::string> notes;
  if (a.data.missing_size_count > 0) notes.push_back(missing_note(a.data.missing_size_count));
  finish_board(a, std::move(rows), metric, period, {"total_mv", "pe"});
  NamedMap<PartMeta> parts;
  parts.set("spot", spot);
  a.meta = merge_meta(parts, join_notes(notes));
}

// ---- us ------------------------------------------------------------------

HeatmapAnswer build_us(Runtime& rt, std::string_view period, std::string_view metric, SysTime now) {
  // Only main_net is refused here. Turnover is accepted although it is listed as unavailable.
  if (metric == "main_net") throw bad_request("美股不支持主力净流入", Json{{"metric", metric}});
  HeatmapAnswer a;
  a.data.market = "us";
  a.data.universe = "sp500";
  a.data.taxonomy = "gics";
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);
  a.data.unavailable_metrics = {"main_net", "turnover"};
  a.data.unit = (metric == "change" || metric == "turnover") ? "pct" : "USD";

  Table members = rt.groups ? rt.groups->members("gics") : Table();
  // symbols and codes come from the same table, so row i of one belongs to row i of the other.
  std::vector<std::string> symbols = texts(members, "symbol"), codes = texts(members, "group_code");
  std::map<std::string, std::string> names = rt.securities ? rt.securities->names(symbols)
                                                           : std::map<std::string, std::string>{};
  SpotPart sp = fetch_part(rt, "us.spot", Json(nullptr), "");
  // Replaces the source's own message with a fixed text, which is why the fetch above passes an
  // empty prefix. The board is built even without spot data.
  if (sp.error) sp.part.note = "美股行情暂不可用";
  static const Table kEmpty;
  const Table& spot = (sp.result && sp.result->df) ? *sp.result->df : kEmpty;
  auto at = index_of(texts(spot, "symbol"));
  std::vector<double> s_price = numbers(spot, "price"), s_chg = numbers(spot, "change_pct"),
                      s_vol = numbers(spot, "volume"), s_mv = numbers(spot, "total_mv"), s_pe = numbers(spot, "pe");
  std::vector<std::string> s_name = texts(spot, "name");
  std::size_t n = symbols.size();
  std::vector<double> price(n, nan_value()), chg(n, nan_value()), vol(n, nan_value()), mv(n, nan_value()),
      pe(n, nan_value());
  std::vector<std::string> name(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto nit = names.find(symbols[i]);
    // Name by precedence: the spot name if it contains Chinese characters, then the stored name,
    // then the symbol itself.
    name[i] = nit != names.end() ? nit->second : symbols[i];
    if (auto it = at.find(symbols[i]); it != at.end()) {
      std::size_t r = it->second;
      price[i] = s_price[r];
      chg[i] = s_chg[r];
      vol[i] = s_vol[r];
      mv[i] = s_mv[r];
      pe[i] = s_pe[r];
      // A spot name without Chinese characters must not replace the stored name.
      if (has_cjk(s_name[r])) name[i] = s_name[r];
    }
  }
  fill_total_mv(rt, symbols, mv);
  std::int32_t as_of = sp.part.as_of ? market_date(sp.part.as_of->instant, "us") : last_session_date("us", now);
  a.data.as_of_date.days = as_of;
  std::optional<std::int32_t> base;
  if (period != "1d") base = base_date("us", period, as_of);
  std::vector<double> amount(n, nan_value());
  // The day's amount is estimated as last price times volume. NaN in either factor carries over,
  // so the amount is then missing as well.
  for (std::size_t i = 0; i < n; ++i) amount[i] = price[i] * vol[i];
  // Turnover matches neither branch below, so its values stay NaN and reach the answer as nulls.
  std::vector<double> value(n, nan_value());
  if (metric == "change") value = base ? period_returns(rt, symbols, price, *base, false, as_of) : chg;
  else if (metric == "amount") value = base ? window_aggregates(rt, symbols, *base, as_of).amount_sum : amount;

  auto label = [&](std::size_t i, TileRow& t) {
    t.symbol = symbols[i];
    t.name = name[i];
    t.group_code = codes[i];
    t.group_name = codes[i];
    for (const auto& [code, cn] : kGicsCn) if (code == codes[i]) t.group_name = std::string(cn);
  };
  finish_mv_pe_board(a, n, label, {mv, value, chg, price, pe}, sp.part, metric, period);
  return a;
}

// ---- hk ------------------------------------------------------------------

HeatmapAnswer build_hk(Runtime& rt, std::string_view period, std::string_view metric, SysTime now) {
  // With these two refused here and other names refused by build_heatmap, only change and amount
  // get further, so the plain else that picks the value below means amount.
  if (metric == "main_net" || metric == "turnover") {
    throw bad_request("港股不支持该颜色指标", Json{{"metric", metric}});
  }
  HeatmapAnswer a;
  a.data.market = "hk";
  a.data.universe = "hsi_hstech";
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);
  a.data.unavailable_metrics = {"main_net", "turnover"};
  a.data.unit = metric == "change" ? "pct" : "HKD";

  const sync::hk_symbols::Universe& uni = sync::hk_symbols::load_universe();
  PartMeta uni_part;
  uni_part.source = "hsi.com.hk";
  uni_part.delay = Delay::periodic;
  if (uni.as_of) {
    if (auto d = parse_iso_date(*uni.as_of)) {
      // Turns the list's plain date into the instant of midnight in Hong Kong, with the zone's
      // offset at that instant beside it. A date that does not parse leaves as_of unset.
      SysTime t = tz::at_local(*d, std::chrono::microseconds(0), market_tz("hk"));
      uni_part.as_of = ZonedTime{t, static_cast<std::int32_t>(tz::utc_offset(t, market_tz("hk")).count())};
    }
  }
  // Returns before any spot fetch. The colour scale is still set, so the empty board has a legend;
  // for amount without values it runs from 1 to 10.
  if (uni.items.empty()) {
    a.data.color_scale = color_scale(metric, period, {});
    a.data.as_of_date.days = last_session_date("hk", now);
    NamedMap<PartMeta> parts;
    parts.set("universe", uni_part);
    a.meta = merge_meta(parts, std::string("港股股票列表未配置"));
    return a;
  }
  SpotPart sp = fetch_part(rt, "hk.spot", Json(nullptr), "港股行情暂不可用：");
  static const Table kEmpty;
  const Table& spot = (sp.result && sp.result->df) ? *sp.result->df : kEmpty;
  auto at = index_of(texts(spot, "symbol"));
  std::vector<double> s_price = numbers(spot, "price"), s_chg = numbers(spot, "change_pct"),
                      s_amount = numbers(spot, "amount"), s_pe = numbers(spot, "pe");
  std::size_t n = uni.items.size();
  std::vector<std::string> symbols(n);
  for (std::size_t i = 0; i < n; ++i) symbols[i] = uni.items[i].symbol;
  std::vector<double> price(n, nan_value()), chg(n, nan_value()), amount(n, nan_value()), pe(n, nan_value()),
      mv(n, nan_value());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto it = at.find(symbols[i]); it != at.end()) {
      price[i] = s_price[it->second];
      chg[i] = s_chg[it->second];
      amount[i] = s_amount[it->second];
      pe[i] = s_pe[it->second];
    }
  }
  fill_total_mv(rt, symbols, mv);
  std::int32_t as_of = sp.part.as_of ? market_date(sp.part.as_of->instant, "hk") : last_session_date("hk", now);
  a.data.as_of_date.days = as_of;
  std::optional<std::int32_t> base;
  if (period != "1d") base = base_date("hk", period, as_of);
  std::vector<double> value;
  if (metric == "change") value = base ? period_returns(rt, symbols, price, *base, false, as_of) : chg;
  else value = base ? window_aggregates(rt, symbols, *base, as_of).amount_sum : amount;
  auto label = [&](std::size_t i, TileRow& t) {
    t.symbol = symbols[i];
    t.name = uni.items[i].name;
    // There is no separate industry code, so the name serves as both, and stocks without an
    // industry share one group.
    t.group_code = uni.items[i].industry.value_or("其他");
    t.group_name = t.group_code;
  };
  // Has to come before the universe part is added, because it assigns a.meta as a whole and would
  // discard that part.
  finish_mv_pe_board(a, n, label, {mv, value, chg, price, pe}, sp.part, metric, period);
  // The universe is listed among the parts but does not date the answer.
  a.meta.parts->set("universe", uni_part);
  return a;
}

// Chooses the trading calendar that sets the cache lifetime. Markets without a calendar of their
// own here, such as etf, commodity and crypto, follow the cn sessions.
std::string_view calendar_market(std::string_view market) {
  if (market == "us" || market == "hk" || market == "jp" || market == "kr") return market;
  return "cn";
}

}  // namespace

// ---- board helpers ---------------------------------------------------------

const Table& SpotPart::df() const {
  // Static because the function returns a reference, which must not point at a local table.
  static const Table kEmpty;
  return (result && result->df) ? *result->df : kEmpty;
}

// The part of a spot fetch, or the failure's stale part with a note prefix.
SpotPart fetch_part(Runtime& rt, std::string_view capability, const Json& params, std::string_view fail_prefix) {
  // Only a QxError becomes a stale part; other exceptions pass through to the caller. Callers test
  // error to tell a failed fetch from an empty table.
  SpotPart out;
  try {
    out.result = rt.router->fetch(capability, params);
    out.part = part_of(*out.result);
  } catch (const QxError& e) {
    out.error = e;
    out.part.stale = true;
    out.part.note = std::string(fail_prefix) + e.message();
  }
  return out;
}

// Drops the rows whose size is missing or not above zero; returns how many
// lacked a size (missing ones only count as missing).
std::int64_t drop_unsized(std::vector<TileRow>& rows) {
  // Keeps the order of the remaining rows. Sizes 5, NaN, 0 and 3 leave 5 and 3, and the result is
  // 1, as the zero is dropped without being counted.
  std::int64_t missing = 0;
  std::vector<TileRow> kept;
  kept.reserve(rows.size());
  for (auto& r : rows) {
    if (!std::isfinite(r.size)) {
      ++missing;
      continue;
    }
    if (r.size <= 0) continue;
    kept.push_back(std::move(r));
  }
  rows.swap(kept);
  return missing;
}

// The scale is computed first because assemble_tiles takes the rows by move. extra_names must
// follow the order of TileRow::extra.
void finish_board(HeatmapAnswer& a, std::vector<TileRow> rows, std::string_view metric, std::string_view period,
                  const std::vector<std::string>& extra_names) {
  a.data.color_scale = color_scale(metric, period, values_of(rows));
  auto [groups, total] = assemble_tiles(std::move(rows), metric, extra_names);
  a.data.groups = std::move(groups);
  a.data.total_count = total;
}


// Scans bytes for the start of a character in that range. For 中 (E4 B8 AD) the lead byte is E4,
// the second byte is not below B8 and it is a continuation byte, so the result is true. Text
// shorter than three bytes gives false.
bool has_cjk(std::string_view text) {
  // U+4E00..U+9FFF encode as three bytes E4 B8 80 .. E9 BF BF.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xE4 && c <= 0xE9) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      // With lead byte E4, a second byte below B8 encodes a code point under U+4E00, which lies
      // outside the range.
      if (c == 0xE4 && c1 < 0xB8) continue;
      if ((c1 & 0xC0) == 0x80) return true;
    }
  }
  return false;
}

std::pair<std::vector<schemas::HeatGroup>, std::int64_t> assemble_tiles(std::vector<TileRow> rows,
                                                                        std::string_view metric,
                                                                        const std::vector<std::string>& extra_names) {
  std::vector<schemas::HeatGroup> groups;
  std::vector<std::vector<std::size_t>> members;
  // Keyed by code and name together, so rows that share a code but differ in name form separate
  // groups.
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto key = std::make_pair(rows[i].group_code, rows[i].group_name);
    // groups.size() is the slot a new group is about to take. It stays correct only because groups
    // and members grow together in the branch below.
    auto [it, fresh] = at.emplace(key, groups.size());
    if (fresh) {
      schemas::HeatGroup g;
      g.code = rows[i].group_code;
      g.name = rows[i].group_name;
      groups.push_back(std::move(g));
      members.emplace_back();
    }
    members[it->second].push_back(i);
  }
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    auto& idx = members[gi];
    // Sorts indexes and leaves the rows in place; equal sizes keep their input order. Sizes must
    // not be NaN, since that would break the ordering std::stable_sort requires; drop_unsized
    // ensures this for the boards built here.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return rows[x].size > rows[y].size; });
    schemas::HeatGroup& g = groups[gi];
    double wsum = 0, wval = 0, sum = 0;
    std::int64_t nv = 0;
    g.leaves.reserve(idx.size());
    for (std::size_t i : idx) {
      TileRow& r = rows[i];
      g.size += r.size;
      // Tiles without a value count towards the group's size but not its weights. Sizes 100, 300
      // and 50 with changes 2, -1 and NaN give size 450 and value (200 - 300) / 400 = -0.25;
      // dividing by 450 would pull the mean towards zero.
      if (std::isfinite(r.value)) {
        ++nv;
        sum += r.value;
        wsum += r.size;
        wval += r.size * r.value;
      }
      schemas::HeatLeaf leaf;
      leaf.symbol = std::move(r.symbol);
      leaf.name = std::move(r.name);
      leaf.size = r.size;
      leaf.value = fin(r.value);
      leaf.change_pct = fin(r.change_pct);
      leaf.price = fin(r.price);
      if (!extra_names.empty()) {
        NamedMap<std::optional<double>> ex;
        ex.items.reserve(extra_names.size());
        for (std::size_t k = 0; k < extra_names.size(); ++k) {
          // A row with fewer extras than names gets null for the rest, so each leaf carries the
          // same set of names.
          ex.items.emplace_back(extra_names[k], k < r.extra.size() ? fin(r.extra[k]) : std::nullopt);
        }
        leaf.extra = std::move(ex);
      }
      g.leaves.push_back(std::move(leaf));
    }
    g.count = static_cast<std::int64_t>(idx.size());
    // A group without any finite value keeps its value unset, which is different from a sum of 0.
    if (nv > 0) {
      if (metric == "change") g.value = wsum != 0 ? std::optional<double>(wval / wsum) : std::nullopt;
      else if (metric == "amount" || metric == "main_net") g.value = sum;
      else g.value = sum / nv;
    }
  }
  // Comes last because members and groups share their indexes until this point, and the group
  // sizes are only complete now.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const schemas::HeatGroup& x, const schemas::HeatGroup& y) { return x.size > y.size; });
  return {std::move(groups), static_cast<std::int64_t>(rows.size())};
}

schemas::ColorScale color_scale(std::string_view metric, std::string_view period, const std::vector<double>& values) {
  schemas::ColorScale cs;
  if (metric == "change") {
    // Change uses a fixed half-width per period and ignores the tiles' values, so a given change
    // has the same colour on each board of that period. The 4 applies to a period not in the
    // table, which build_heatmap refuses beforehand.
    double r = 4;
    for (const auto& [p, v] : CHANGE_RANGE) if (p == period) r = v;
    cs.kind = "diverging";
    cs.min = -r;
    cs.max = r;
    cs.mid = 0;
    return cs;
  }
  std::vector<double> v;
  v.reserve(values.size());
  // Net flows are compared by magnitude so that inflows and outflows share one symmetric scale.
  for (double x : values) if (std::isfinite(x)) v.push_back(metric == "main_net" ? std::fabs(x) : x);
  std::sort(v.begin(), v.end());
  if (metric == "main_net") {
    // The 90th percentile keeps a few huge flows from washing out the rest, and the floor of 1e6
    // prevents a zero-width scale. Flows of -5e6, 1e6 and 3e6 give 3e6 + 2e6 * 0.8 = 4.6e6, so the
    // scale runs from -4.6e6 to 4.6e6.
    double r = v.empty() ? 1e6 : std::max(percentile(v, 90), 1e6);
    cs.kind = "diverging";
    cs.min = -r;
    cs.max = r;
    cs.mid = 0;
    return cs;
  }
  double lo = v.empty() ? 0 : percentile(v, 5);
  double hi = v.empty() ? 1 : percentile(v, 95);
  cs.kind = "sequential";
  cs.mid = std::nullopt;
  if (metric == "amount") {
    // A logarithmic scale needs a lower end above zero, and the next line makes it span at least a
    // factor of ten: 50 to 200 becomes 50 to 500.
    lo = std::max(lo, 1.0);
    hi = std::max(hi, 10 * lo);
    cs.log = true;
  } else if (hi <= lo) {
    // Keeps the range from having zero width when the values are all alike: a single turnover of 3
    // gives 3 to 4.
    hi = lo + 1;
  }
  cs.min = lo;
  cs.max = hi;
  return cs;
}

std::vector<double> pe_dynamic(Runtime& rt, const std::vector<std::string>& symbols,
                               const std::vector<double>& total_mv) {
  std::vector<double> out(symbols.size(), nan_value());
  if (symbols.empty()) return out;
  try {
    // Rows without a profit are filtered out first, so a newest period lacking one does not hide
    // an older figure. Both aggregates see the same rows, so the period returned is the one the
    // profit belongs to.
    Table t = rt.duck->df(
        "SELECT symbol, arg_max(net_profit, period) AS net_profit, max(period) AS period FROM fin_periods "
        "WHERE net_profit IS NOT NULL AND symbol = ANY(?) GROUP BY symbol",
        {db::Value(symbols)});
    auto at = index_of(symbols);
    std::vector<std::string> s = texts(t, "symbol");
    std::vector<double> np = numbers(t, "net_profit");
    const Column& per = t.col("period");
    for (std::size_t r = 0; r < s.size(); ++r) {
      auto it = at.find(s[r]);
      auto d = per.integer(r);
      if (it == at.end() || !d) continue;
      int y;
      unsigned m, dd;
      civil_from_days(static_cast<std::int32_t>(*d), y, m, dd);
      // Treats the profit as accumulated since January and scales it by the period's month. A
      // profit of 9 for a period ending in September becomes 9 * 12 / 9 = 12, and a market value
      // of 240 then gives a ratio of 20.
      double annual = np[r] * 12.0 / m;
      // Written as a negation so that a NaN profit is skipped together with losses and zero.
      if (!(annual > 0)) continue;
      out[it->second] = total_mv[it->second] / annual;
    }
  } catch (const std::exception& e) {
    heatmap_log.warning("heatmap: dynamic PE unavailable: {}", e.what());
    // Wipes what was already computed, so after an error the whole column is missing and not just
    // part of it.
    std::fill(out.begin(), out.end(), nan_value());
  }
  return out;
}

// An expired entry counts as a miss but stays in the map, since put does the removal. The returned
// shared pointer keeps the board alive even if the entry is replaced or cleared meanwhile.
HeatmapPtr HeatmapCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.first <= std::chrono::steady_clock::now()) return nullptr;
  return it->second.second;
}

void HeatmapCache::put(const std::string& key, HeatmapPtr value, double ttl_s) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Sweeps under the same lock as the store. As get leaves expired entries behind, this is what
  // keeps old keys from piling up.
  std::erase_if(map_, [&](const auto& kv) { return kv.second.first <= now; });
  map_[key] = {now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(ttl_s)),
               std::move(value)};
}

void HeatmapCache::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

// Expired entries that no put has swept yet are included.
std::size_t HeatmapCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

// A function-local static is initialised once even when several threads arrive together, so all
// callers share one cache.
HeatmapCache& heatmap_cache() {
  static HeatmapCache cache;
  return cache;
}

// Yields for example "us|5d|change" and "cn|1d|change|hs300|sw_l1". The taxonomy is the requested
// one, even where build_cn falls back to another.
std::string heatmap_key(std::string_view market, std::string_view universe, std::string_view period,
                        std::string_view metric, std::string_view taxonomy) {
  std::string k = std::string(market) + "|" + std::string(period) + "|" + std::string(metric);
  if (market == "cn") k += "|" + std::string(universe) + "|" + std::string(taxonomy);
  return k;
}

HeatmapPtr build_heatmap(Runtime& rt, std::string_view market, std::string_view universe, std::string_view period,
                         std::string_view metric, std::string_view taxonomy, std::optional<SysTime> now_arg) {
  bool period_ok = false;
  // The keys of CHANGE_RANGE double as the list of accepted periods, so a period added there is
  // accepted here as well.
  for (const auto& [p, _] : CHANGE_RANGE) if (p == period) period_ok = true;
  if (!period_ok) throw bad_request("period 取值应为 1d、5d、1m、ytd", Json{{"period", period}});
  if (metric != "change" && metric != "amount" && metric != "main_net" && metric != "turnover") {
    throw bad_request("metric 取值不正确", Json{{"metric", metric}});
  }
  std::string key = heatmap_key(market, universe, period, metric, taxonomy);
  // A hit returns before now is looked at, so a caller who passes a time can still get a board
  // built for another moment.
  if (HeatmapPtr hit = heatmap_cache().get(key)) return hit;
  SysTime now = now_arg ? *now_arg : rt.now();
  HeatmapAnswer a;
  if (market == "cn") a = build_cn(rt, universe, period, metric, taxonomy, now);
  else if (market == "us") a = build_us(rt, period, metric, now);
  else if (market == "hk") a = build_hk(rt, period, metric, now);
  else if (market == "etf") a = build_etf(rt, period, metric, now);
  else if (market == "commodity") a = build_commodity(rt, period, metric, now);
  else if (market == "crypto") a = build_crypto(rt, period, metric, now);
  else if (market == "jp" || market == "kr") a = build_region(rt, market, period, metric, now);
  else throw bad_request("不支持的市场", Json{{"market", market}});
  // The lunch break counts as live, so boards keep the short lifetime between the two halves of a
  // session.
  Phase ph = market_phase(calendar_market(market), now);
  bool live = ph == Phase::open || ph == Phase::lunch;
  // From here on the answer is const and shared between threads, so changes to it have to be made
  // before this line.
  auto ptr = std::make_shared<const HeatmapAnswer>(std::move(a));
  // Reached only when the builder returned; a builder that throws leaves nothing in the cache, and
  // the next request tries again.
  heatmap_cache().put(key, ptr, live ? LIVE_TTL_S : IDLE_TTL_S);
  return ptr;
}

}  // namespace qx::market
