// Candlestick pattern and divergence analyzers.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "services/analysis/candles.h"
#include "services/analysis/divergence.h"
#include "services/analysis/drawings.h"
#include "services/analysis/signal_analyzers.h"
#include "services/analysis/signal_analyzers_util.h"

namespace qx::analysis {

using detail::bias_of;
using detail::finite;

namespace {
constexpr ParamSpec kCandleParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 120, .min = 1, .max = 100000},
    {.name = "recent", .kind = ParamKind::integer, .default_value = 5, .min = 1, .max = 100000},
};
constexpr std::string_view kDefaultIndicators[] = {"MACD", "RSI"};
constexpr ParamSpec kDivergenceParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 1, .max = 100000},
    {.name = "pivot_k", .kind = ParamKind::integer, .default_value = 5, .min = 1, .max = 50},
    {.name = "min_gap", .kind = ParamKind::integer, .default_value = 10, .min = 1, .max = 100000},
    {.name = "max_gap", .kind = ParamKind::integer, .default_value = 60, .min = 1, .max = 100000},
    {.name = "active_bars", .kind = ParamKind::integer, .default_value = 20, .min = 0, .max = 100000},
    {.name = "indicators", .kind = ParamKind::text_list, .max_items = 20, .default_texts = kDefaultIndicators},
};
}  // namespace

CandleAnalyzer::CandleAnalyzer()
    : Analyzer({AnalysisType::candle, "K 线形态", AnalysisLevel::beginner, 30, kCandleParams}) {}

Result CandleAnalyzer::analyze(const AnalysisContext& ctx) const {
  const long lookback = ctx.params.integer("lookback"), recent = ctx.params.integer("recent");
  const std::size_t n = ctx.n();
  const auto close = ctx.col("close");
  const auto ts = ctx.ts();
  Result r;
  const std::size_t first = n > static_cast<std::size_t>(lookback) ? n - static_cast<std::size_t>(lookback) : 1;
  const auto hits = scan(ctx.bars, first);

  for (const auto& h : hits) {
    const CandlePattern& p = *find_candle_pattern(h.kind);
    if (!finite(close[h.i])) continue;
    r.events.push_back(event(ts[h.i], std::string(p.kind), std::string(p.name), bias_of(p.bias), close[h.i]));
    const char* role = p.bias == "bull" ? "signal_bull" : p.bias == "bear" ? "signal_bear" : "signal_neutral";
    r.drawings.push_back(
        marker(pt(ts[h.i], close[h.i]), role, p.bias == "bull" ? "below" : "above", std::string(p.mark)));
  }

  std::vector<ScanHit> recent_hits;
  for (const auto& h : hits)
    if (bars_ago(n, h.i) < recent) recent_hits.push_back(h);
  std::stable_sort(recent_hits.begin(), recent_hits.end(), [](const ScanHit& a, const ScanHit& b) {
    if (a.i != b.i) return a.i > b.i;
    return find_candle_pattern(a.kind)->bars > find_candle_pattern(b.kind)->bars;
  });
  auto describe = [&](const ScanHit& h) {
    return std::string(find_candle_pattern(h.kind)->name) + "（出现在" + std::string(trend_word(h.context)) + "之后）";
  };
  for (const auto& h : recent_hits)
    r.reading.push_back(fmt_date(ts[h.i]) + "：" + describe(h) + "——" + std::string(candle_pattern_meaning(h.kind)));
  if (recent_hits.empty()) {
    r.reading.push_back("最近 " + std::to_string(recent) + " 个交易日没有出现常见的 K 线形态");
    if (!hits.empty()) r.reading.push_back("最近一次：" + fmt_date(ts[hits.back().i]) + " 的" + describe(hits.back()));
  }

  r.bias = Bias::neutral;
  for (const auto& h : hits)
    if (bars_ago(n, h.i) < 3) r.bias = bias_of(find_candle_pattern(h.kind)->bias);
  for (const auto& h : hits)
    if (h.i == n - 1 && (h.kind == "doji" || h.kind == "bullish_harami" || h.kind == "bearish_harami")) r.bias = Bias::watch;

  if (!recent_hits.empty()) {
    const ScanHit& ref = recent_hits.front();
    std::vector<std::size_t> bars;
    for (const auto& h : scan(ctx.bars, 1))
      if (h.kind == ref.kind && (bars.empty() || bars.back() != h.i)) bars.push_back(h.i);
    r.history = detail::study(ctx, bars,
                              std::string(find_candle_pattern(ref.kind)->name) + "（" +
                                  std::string(trend_word(ref.context)) + "后）出现之后");
  }
  return r;
}

// ---------------------------------------------------------------------------

DivergenceAnalyzer::DivergenceAnalyzer()
    : Analyzer({AnalysisType::divergence, "指标背离", AnalysisLevel::intermediate, 80, kDivergenceParams}) {}

std::vector<std::string> DivergenceAnalyzer::invalid_params(const Params& params) const {
  if (params.integer("min_gap") > params.integer("max_gap")) return {"max_gap", "min_gap"};
  return {};
}

Result DivergenceAnalyzer::analyze(const AnalysisContext& ctx) const {
  const auto& P = ctx.params;
  const long lookback = P.integer("lookback"), k = P.integer("pivot_k"), min_gap = P.integer("min_gap"),
             max_gap = P.integer("max_gap"), active = P.integer("active_bars");
  const std::size_t n = ctx.n();
  const auto ts = ctx.ts();
  const int prec = ctx.price_precision;
  Result r;

  std::vector<std::string_view> examined;
  for (const auto& name : P.texts("indicators")) {
    const std::string_view ind = name == "MACD" ? "MACD" : name == "RSI" ? "RSI" : "";
    if (!ind.empty() && std::find(examined.begin(), examined.end(), ind) == examined.end()) examined.push_back(ind);
  }
  std::vector<Divergence> divs;
  for (auto ind : examined) {
    auto found = find_divergences(ctx.bars, ind, k, min_gap, max_gap, static_cast<long>(n) - lookback);
    divs.insert(divs.end(), found.begin(), found.end());
  }
  std::stable_sort(divs.begin(), divs.end(), [](const Divergence& a, const Divergence& b) {
    if (a.p2.i != b.p2.i) return a.p2.i < b.p2.i;
    if (a.kind != b.kind) return a.kind == "bottom";
    return a.indicator < b.indicator;
  });

  auto label_of = [](const Divergence& d) {
    return std::string(d.indicator) + " " + std::string(divergence_kind_name(d.kind));
  };
  int tops = 0, bottoms = 0;
  for (const auto& d : divs) {
    const bool top = d.kind == "top";
    (top ? tops : bottoms) += 1;
    const std::string role = top ? "divergence_bear" : "divergence_bull";
    r.drawings.push_back(segment(pt(d.p1.ts, d.p1.price), pt(d.p2.ts, d.p2.price), role, "main",
                                 std::string(divergence_kind_name(d.kind)) + "（" + std::string(d.indicator) + "）"));
    {
      PrecisionScope scope(d.indicator == "MACD" ? 3 : 1);
      r.drawings.push_back(
          segment(pt(ts[d.ind_i1], d.ind_v1), pt(ts[d.ind_i2], d.ind_v2), role, std::string(d.indicator)));
    }
    std::string lower = d.indicator == "MACD" ? "macd" : "rsi";
    r.events.push_back(event(d.p2.ts, lower + "_" + std::string(d.kind) + "_divergence", label_of(d),
                             top ? Bias::bear : Bias::bull, d.p2.price));
  }

  std::vector<const Divergence*> act;
  for (const auto& d : divs)
    if (bars_ago(n, static_cast<std::size_t>(d.p2.i)) <= active) act.push_back(&d);
  for (const Divergence* d : act) {
    const bool top = d->kind == "top";
    const int digits = d->indicator == "MACD" ? 3 : 1;
    r.reading.push_back(fmt_date(d->p2.ts) + "：" + std::string(d->indicator) + " " +
                        std::string(divergence_kind_name(d->kind)) + "——股价" + (top ? "高点" : "低点") + "从 " +
                        fmt_price(d->p1.price, prec) + "（" + fmt_date(d->p1.ts) + "）" + (top ? "升到" : "降到") + " " +
                        fmt_price(d->p2.price, prec) + "，" + std::string(divergence_line(d->indicator)) + " 却从 " +
                        fmt_fixed(d->ind_v1, digits) + " " + (top ? "降到" : "升到") + " " + fmt_fixed(d->ind_v2, digits));
  }
  if (act.empty()) {
    std::string line = "最近 " + std::to_string(active) + " 个交易日没有确认的背离";
    if (!divs.empty()) {
      const auto& d = divs.back();
      line += "，上一次是 " + fmt_date(d.p2.ts) + " 的 " + label_of(d) + "（" +
              std::to_string(bars_ago(n, static_cast<std::size_t>(d.p2.i))) + " 个交易日前）";
    } else {
      line += "，近 " + std::to_string(lookback) + " 个交易日内没有";
    }
    r.reading.push_back(line);
  }
  r.reading.push_back("近 " + std::to_string(lookback) + " 个交易日共出现顶背离 " + std::to_string(tops) + " 次、底背离 " +
                      std::to_string(bottoms) + " 次");
  r.reading.push_back("高低点需要右侧 " + std::to_string(k) + " 根 K 线确认，所以最近 " + std::to_string(k) +
                      " 个交易日的高低点还不能判断背离");

  r.bias = Bias::neutral;
  if (!act.empty()) {
    const std::int64_t at = act.back()->p2.i;
    bool top = false, bottom = false;
    for (const Divergence* d : act)
      if (d->p2.i == at) (d->kind == "top" ? top : bottom) = true;
    r.bias = top && bottom ? Bias::watch : top ? Bias::bear : Bias::bull;
  }

  if (!divs.empty()) {
    const Divergence& ref = divs.back();
    std::vector<std::size_t> bars;
    for (const auto& d : find_divergences(ctx.bars, ref.indicator, k, min_gap, max_gap, 0)) {
      if (d.kind != ref.kind || d.confirmed_i >= n) continue;
      bars.push_back(d.confirmed_i);
    }
    std::sort(bars.begin(), bars.end());
    std::vector<std::size_t> kept;
    for (auto b : bars)
      if (kept.empty() || b >= kept.back() + HISTORY_DEDUPE) kept.push_back(b);
    r.history = detail::study(ctx, kept, label_of(ref) + "确认之后", HISTORY_DEDUPE);
  }
  for (auto ind : examined) r.indicators.emplace_back(divergence_spec(ind));
  return r;
}

}  // namespace qx::analysis
