/*
 * Turns stored ranking snapshots into a sorted list of hot stocks and gathers one stock's
 * popularity history. build_hot takes the latest snapshot of a source, pairs each row with its
 * earlier rank and metric, scores and sorts the rows, cuts the list and then adds prices.
 * build_stock_heat chooses its rank series by market, reading snapshots through daily_of, and adds
 * news counts per day. Both collect the state of their data sources as named parts and merge them
 * at the end. The only data they share is what the runtime's database holds.
 */
#include "services/screener/popularity.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <unordered_map>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/jobs/job_labels.h"
#include "data/router/source_router.h"
#include "services/market/market_common.h"
#include "services/market/news_query.h"
#include "services/market/quotes.h"
#include "services/market/stock_common.h"

namespace qx::screener::popularity {

// The table column (the screener also has a field column of its own).
using ::qx::Column;
namespace {

constexpr std::int64_t kHourUs = 3600LL * 1'000'000;

// NaN and infinity become null here, so the later casts to int64 never see a value they can't
// convert.
std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

std::optional<double> num(const Column& c, std::size_t i) { return c.is_null(i) ? std::nullopt : finite(c.number(i)); }

// The linear-interpolation quantile of sorted values.
double quantile(std::vector<double> v, double q) {
  // The vector is a by-value copy, so sorting leaves the caller's order alone. It must not be
  // empty, since size() - 1 would wrap; rise_scores checks that first.
  std::sort(v.begin(), v.end());
  // For 5, 10, 20, 40 and q = 0.2 the position is 0.6, so the result lies between 5 and 10: 5 + 5
  // * 0.6 = 8.
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  // Clamped so that a position on the last element doesn't read past the end.
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Counts can be shorter than ranks: a date on which the symbol has no metric gets a rank point but
// no count point.
struct Daily {
  std::vector<schemas::RankPoint> ranks;
  std::vector<schemas::CountPoint> counts;
};

// Per China date the latest snapshot of the source since `since`: the
// symbol's rank there (null when absent) and, when it has one, its metric.
Daily daily_of(Runtime& rt, std::string_view source, std::string_view symbol, SysTime since) {
  Daily out;
  if (!rt.duck->table_exists("hot_snapshots")) return out;
  // The symbol is tested inside the aggregates, not in WHERE, so a snapshot that lacks it still
  // yields a row. That separates "not on the list" from "no snapshot taken".
  const Table t = rt.duck->df(
      "SELECT ts, max(rank) FILTER (WHERE symbol = ?) AS rank, max(metric) FILTER (WHERE symbol = ?) AS metric, "
      "bool_or(symbol = ?) AS present FROM hot_snapshots WHERE source = ? AND ts >= ? GROUP BY ts ORDER BY ts",
      {symbol, symbol, symbol, source, db::InstantUs{to_micros(since)}});
  std::map<std::int32_t, std::size_t> last;  // China date -> row of its latest snapshot
  // Rows come in ascending ts, so a later snapshot of the same China date overwrites the earlier
  // one. Without the ORDER BY the day's last snapshot would not be the one kept.
  for (std::size_t i = 0; i < t.rows(); ++i)
    last[tz::china_date(from_micros(*t.col("ts").integer(i)))] = i;
  for (const auto& [date, i] : last) {
    const bool present = !t.col("present").is_null(i) && *t.col("present").integer(i) != 0;
    schemas::RankPoint p{IsoDate{date}, std::nullopt};
    if (present)
      if (auto r = num(t.col("rank"), i)) p.rank = static_cast<std::int64_t>(*r);
    // Pushed even when the symbol is absent, so the date stays in the series with a null rank.
    out.ranks.push_back(p);
    if (present)
      if (auto m = num(t.col("metric"), i)) out.counts.push_back({IsoDate{date}, static_cast<std::int64_t>(*m)});
  }
  return out;
}

}  // namespace

std::vector<double> rise_scores(const std::vector<ScoreInput>& rows, bool rank_only) {
  std::vector<double> out;
  const double n = static_cast<double>(rows.size());
  if (rank_only) {
    // Climbing from 40 to 10 scores log2(4) = 2. Among 100 rows, a newcomer at rank 5 counts as
    // coming from 101 and scores log2(20.2), about 4.3. The rank must be above zero.
    for (const auto& r : rows) out.push_back(std::log2(r.rank_prev.value_or(n + 1) / r.rank));
    return out;
  }
  std::vector<double> metrics;
  for (const auto& r : rows)
    if (r.metric) metrics.push_back(*r.metric);
  // k damps small counts: with k = 10, going from 1 to 3 mentions scores log2(13/11), about 0.24,
  // while 10 to 30 scores log2(40/20) = 1. It is at least K_MIN, which also keeps the divisor
  // above zero when both metrics are missing.
  const double k = metrics.empty() ? K_MIN : std::max(K_MIN, quantile(metrics, K_QUANTILE));
  for (const auto& r : rows) out.push_back(std::log2((r.metric.value_or(0) + k) / (r.metric_prev.value_or(0) + k)));
  return out;
}

HotAnswer build_hot(Runtime& rt, std::string_view source, std::string_view sort, std::int64_t limit) {
  if (source != "em" && source != "ths" && source != "apewisdom")
    throw bad_request("source 取值应为 em、ths、apewisdom", Json{{"source", source}});
  if (sort != "rising" && sort != "top") throw bad_request("sort 取值应为 rising 或 top", Json{{"sort", sort}});
  HotAnswer out;
  out.data.source = std::string(source);
  NamedMap<PartMeta> parts;
  // The table check comes first because querying a missing table would fail; both cases end in the
  // same null.
  const db::Value latest = rt.duck->table_exists("hot_snapshots")
                               ? rt.duck->scalar("SELECT max(ts) FROM hot_snapshots WHERE source = ?", {source})
                               : db::Value();
  if (latest.is_null()) {
    out.data.ts = ZonedTime::utc(rt.now());
    // The task is named as the task list in the settings names it.
    parts.set("hot", part_meta_from(std::nullopt, std::nullopt, std::nullopt, false,
                                    "还没有热度快照（“" + jobs::job_label("hot_snap") + "”任务每 30 分钟运行一次）"));
    out.meta = merge_meta(parts);
    return out;
  }
  const std::int64_t ts = latest.as_int();
  // Ties in rank are broken by symbol to keep the order stable between calls. The rank condition
  // also drops rows whose rank is null.
  const Table cur = rt.duck->df(
      "SELECT symbol, rank, name, metric, metric_prev, rank_prev FROM hot_snapshots "
      "WHERE source = ? AND ts = ? AND rank <= ? ORDER BY rank, symbol",
      {source, db::InstantUs{ts}, TOP_N});

  // For ths and apewisdom the row's own rank_prev and metric_prev are used; for em the comparison
  // values come from an older snapshot.
  const bool own_prev = source != "em";
  bool history = own_prev;
  std::unordered_map<std::string, std::pair<std::optional<double>, std::optional<double>>> prev;  // rank, metric
  if (!own_prev) {
    // A snapshot from 12:00 is compared with the one nearest to 12:00 the day before, accepted
    // between 09:00 and 15:00. If two are equally near, the earlier one wins.
    const std::int64_t target = ts - COMPARE_AGO_H * kHourUs;
    auto near = rt.duck->one(
        "SELECT ts FROM (SELECT DISTINCT ts FROM hot_snapshots WHERE source = ? AND ts BETWEEN ? AND ?) "
        "ORDER BY abs(epoch_us(ts) - ?), ts LIMIT 1",
        {source, db::InstantUs{target - COMPARE_TOL_H * kHourUs}, db::InstantUs{target + COMPARE_TOL_H * kHourUs},
         target});
    if (near) {
      // Set as soon as a comparison snapshot exists, even if few of the current symbols appear in
      // it.
      history = true;
      const Table p = rt.duck->df("SELECT symbol, rank, metric FROM hot_snapshots WHERE source = ? AND ts = ?",
                                  {source, (*near)[0]});
      for (std::size_t i = 0; i < p.rows(); ++i)
        prev[std::string(p.col("symbol").text(i).value_or(""))] = {num(p.col("rank"), i), num(p.col("metric"), i)};
    }
  }

  std::vector<schemas::HotRow> rows;
  std::vector<ScoreInput> inputs;
  for (std::size_t i = 0; i < cur.rows(); ++i) {
    schemas::HotRow r;
    r.symbol = std::string(cur.col("symbol").text(i).value_or(""));
    const double rank = num(cur.col("rank"), i).value_or(0);
    r.rank = static_cast<std::int64_t>(rank);
    std::optional<double> rank_prev, metric_prev;
    if (own_prev) {
      rank_prev = num(cur.col("rank_prev"), i);
      metric_prev = num(cur.col("metric_prev"), i);
    } else if (auto it = prev.find(r.symbol); it != prev.end()) {
      rank_prev = it->second.first;
      metric_prev = it->second.second;
    }
    // A smaller rank is better, so previous minus current is positive for a climb: 40 to 10 gives
    // 30. Without a previous rank both fields stay null.
    if (rank_prev) {
      r.rank_prev = static_cast<std::int64_t>(*rank_prev);
      r.rank_change = *r.rank_prev - r.rank;
    }
    const std::string name(cur.col("name").is_null(i) ? "" : cur.col("name").text(i).value_or(""));
    r.name = name.empty() ? r.symbol : name;
    r.metric = num(cur.col("metric"), i);
    r.metric_prev = metric_prev;
    // 10 to 15 gives 50. A previous metric of zero leaves the change null instead of dividing by
    // zero.
    if (r.metric && metric_prev && *metric_prev != 0) r.metric_change_pct = (*r.metric / *metric_prev - 1) * 100;
    // Must stay in step with rows: scores[i] belongs to rows[i] until the sort below.
    inputs.push_back({rank, rank_prev, r.metric, metric_prev});
    rows.push_back(std::move(r));
  }

  std::optional<std::string> note;
  if (sort == "rising" && history) {
    const auto scores = rise_scores(inputs, source == "em" || source == "ths");
    // Indices are sorted rather than rows, because the scores live in a separate vector and the
    // comparison has to look up both by the original position.
    std::vector<std::size_t> idx(rows.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      if (scores[a] != scores[b]) return scores[a] > scores[b];
      return rows[a].rank < rows[b].rank;
    });
    std::vector<schemas::HotRow> sorted;
    for (auto i : idx) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
  } else if (sort == "rising") {
    // Without a comparison snapshot the list keeps its order by rank and the note tells the reader
    // why.
    note = std::string(NO_HISTORY_NOTE);
  }
  // Cut after sorting, so a strong riser deep in the first TOP_N ranks can still reach a short
  // list.
  if (static_cast<std::int64_t>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));

  // Live prices only for stored securities: the lists also carry symbols
  // the local store has never seen.
  std::vector<std::string> symbols;
  for (const auto& r : rows) symbols.push_back(r.symbol);
  std::vector<std::string> known;
  if (!symbols.empty())
    for (const auto& row : rt.duck->rows("SELECT symbol FROM securities WHERE symbol = ANY(?)", {symbols}))
      known.push_back(row[0].as_text());
  if (!known.empty()) {
    try {
      QuotesResult q = get_quotes(rt, known);
      std::unordered_map<std::string, const Quote*> by;
      // The map points into q.quotes, so q has to outlive it.
      for (const auto& x : q.quotes) by.emplace(x.symbol, &x);
      for (auto& r : rows)
        if (auto it = by.find(r.symbol); it != by.end()) {
          r.price = it->second->price;
          r.change_pct = it->second->change_pct;
        }
    } catch (const QxError&) {
      // Prices stay null.
    }
  }
  out.data.rows = std::move(rows);
  out.data.ts = ZonedTime::utc(from_micros(ts));
  parts.set("hot", part_meta_from("db", ZonedTime::utc(from_micros(ts)), Delay::realtime, false, note));
  out.meta = merge_meta(parts);
  return out;
}

HeatAnswer build_stock_heat(Runtime& rt, std::string_view symbol, int days) {
  const std::string market = checked_market(symbol);
  const std::string sym(symbol);
  const SysTime since = rt.now() - std::chrono::hours(24 * days);
  HeatAnswer out;
  NamedMap<PartMeta> parts;
  if (market == "cn") {
    // A failed fetch marks just this part as stale with a note; the other series are still built.
    try {
      FetchResult r = rt.router->fetch("cn.hot_hist", Json{{"symbol", sym}});
      const std::int32_t from = tz::china_date(since);
      if (r.df) {
        const Table& t = *r.df;
        const Column& date = t.col("date");
        for (std::size_t i = 0; i < t.rows(); ++i) {
          if (date.is_null(i) || *date.integer(i) < from) continue;
          schemas::RankPoint p{IsoDate{static_cast<std::int32_t>(*date.integer(i))}, std::nullopt};
          if (auto v = num(t.col("rank"), i)) p.rank = static_cast<std::int64_t>(*v);
          out.data.em_rank.push_back(p);
        }
      }
      parts.set("em_rank", market::part_of(r));
    } catch (const QxError& e) {
      parts.set("em_rank", part_meta_from(std::nullopt, std::nullopt, std::nullopt, true,
                                          "东财人气排名暂不可用：" + e.message()));
    }
    out.data.xq_rank = daily_of(rt, "ths", sym, since).ranks;
  } else if (market == "us") {
    // One query serves both Reddit series, the ranks and the mention counts.
    Daily d = daily_of(rt, "apewisdom", sym, since);
    out.data.reddit = std::move(d.ranks);
    out.data.reddit_mentions = std::move(d.counts);
  }
  news::StockNewsPage page = news::build_stock_news(rt, sym, "news", 200);
  std::map<std::int32_t, std::int64_t> counts;
  // The cutoff compares exact instants while the grouping uses China dates, so the first date may
  // be counted in part. Dates without news get no entry.
  for (const auto& item : page.page.items)
    if (item.published_at.instant >= since) ++counts[tz::china_date(item.published_at.instant)];
  for (const auto& [d, n] : counts) out.data.news_count.push_back({IsoDate{d}, n});
  parts.set("news", part_meta_from(page.meta.source.value_or("db"), page.meta.as_of, std::nullopt, page.meta.stale));
  out.meta = merge_meta(parts);
  return out;
}

}  // namespace qx::screener::popularity
