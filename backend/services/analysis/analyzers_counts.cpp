// Sequential count (13) and oversold first-up-day analyzers.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "services/analysis/counts.h"
#include "services/analysis/drawings.h"
#include "services/analysis/signal_analyzers.h"
#include "services/analysis/signal_analyzers_util.h"

namespace qx::analysis {

using detail::finite;

namespace {
constexpr ParamSpec kSeqParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 1, .max = 100000},
    {.name = "ref", .kind = ParamKind::integer, .default_value = 4, .min = 1, .max = 1000},
    {.name = "target", .kind = ParamKind::integer, .default_value = 13, .min = 1, .max = 1000},
    {.name = "show_min", .kind = ParamKind::integer, .default_value = 5, .min = 1, .max = 1000},
};
constexpr ParamSpec kOversoldParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 1, .max = 100000},
    {.name = "recent", .kind = ParamKind::integer, .default_value = 5, .min = 1, .max = 100000},
};

struct Side {
  std::string_view name, word, role, position;
};
constexpr Side kSides[] = {{"up", "上涨", "count_up", "above"}, {"down", "下跌", "count_down", "below"}};
}  // namespace

Seq13Analyzer::Seq13Analyzer()
    : Analyzer({AnalysisType::seq13, "神奇数字 13", AnalysisLevel::intermediate, 30, kSeqParams}) {}

Result Seq13Analyzer::analyze(const AnalysisContext& ctx) const {
  const auto& P = ctx.params;
  const long lookback = P.integer("lookback"), ref = P.integer("ref");
  const int target = static_cast<int>(P.integer("target"));
  const int show_min = std::min(static_cast<int>(P.integer("show_min")), target);
  const std::size_t n = ctx.n();
  const auto close = ctx.col("close"), high = ctx.col("high"), low = ctx.col("low");
  const auto ts = ctx.ts();
  const std::size_t start = n > static_cast<std::size_t>(lookback) ? n - static_cast<std::size_t>(lookback) : 0;
  const SeqCounts counts = seq_counts(close, ref);
  Result r;

  int completions[2] = {0, 0};
  std::optional<std::pair<std::size_t, int>> latest;  // bar, side
  for (int s = 0; s < 2; ++s) {
    const Side& side = kSides[s];
    const auto& c = s == 0 ? counts.up : counts.down;
    for (const auto& [i, label] : seq_marks(c, target, show_min)) {
      if (i < start) continue;
      const double y = s == 0 ? high[i] : low[i];
      if (!finite(y)) continue;
      r.drawings.push_back(marker(pt(ts[i], y), std::string(side.role), side.position, std::to_string(label),
                                  label == target ? "arrow" : "text"));
    }
    for (std::size_t i = start; i < n; ++i) {
      if (c[i] != target) continue;
      ++completions[s];
      if (finite(close[i]))
        r.events.push_back(event(ts[i], "seq_" + std::string(side.name) + "_" + std::to_string(target),
                                 std::string(side.word) + "计数满 " + std::to_string(target), Bias::watch, close[i]));
      if (!latest || i > latest->first) latest = {i, s};
    }
  }
  std::stable_sort(r.events.begin(), r.events.end(),
                   [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });

  const int u = counts.up.empty() ? 0 : counts.up[n - 1], d = counts.down.empty() ? 0 : counts.down[n - 1];
  const std::string refs = std::to_string(ref);
  if (u > 0) {
    r.reading.push_back("当前：收盘价已连续 " + std::to_string(u) + " 天高于 " + refs + " 个交易日前的收盘价（上涨计数 " +
                        std::to_string(u) + "）");
  } else if (d > 0) {
    r.reading.push_back("当前：收盘价已连续 " + std::to_string(d) + " 天低于 " + refs + " 个交易日前的收盘价（下跌计数 " +
                        std::to_string(d) + "）");
  } else {
    r.reading.push_back("当前：收盘价与 " + refs + " 个交易日前持平，没有进行中的计数");
  }
  const std::string tg = std::to_string(target);
  r.reading.push_back("最近 " + std::to_string(n - start) + " 根里，上涨计数满 " + tg + " 有 " +
                      std::to_string(completions[0]) + " 次，下跌计数满 " + tg + " 有 " + std::to_string(completions[1]) +
                      " 次");
  r.bias = Bias::neutral;
  if (latest) {
    const auto [i, s] = *latest;
    const Side& side = kSides[s];
    std::string line = "最近一次满 " + tg + "：" + fmt_date(ts[i]) + " 的" + std::string(side.word) + "计数";
    const double change = close[i] != 0 ? (close[n - 1] / close[i] - 1) * 100 : NAN;
    if (i != n - 1 && finite(change)) line += "，之后到现在 " + fmt_pct(change);
    r.reading.push_back(line);
    r.bias = bars_ago(n, i) < 3 ? Bias::watch : Bias::neutral;
    const auto& c = s == 0 ? counts.up : counts.down;
    std::vector<std::size_t> bars;
    for (std::size_t k = 0; k < n; ++k)
      if (c[k] == target) bars.push_back(k);
    r.history = detail::study(ctx, bars, std::string(side.word) + "计数满 " + tg + " 之后");
  }
  return r;
}

// ---------------------------------------------------------------------------

OversoldAnalyzer::OversoldAnalyzer()
    : Analyzer({AnalysisType::oversold, "超跌首阳", AnalysisLevel::intermediate, 30, kOversoldParams}) {}

Result OversoldAnalyzer::analyze(const AnalysisContext& ctx) const {
  const long lookback = ctx.params.integer("lookback"), recent = ctx.params.integer("recent");
  const std::size_t n = ctx.n();
  const auto close = ctx.col("close"), turnover = ctx.col("turnover_pct");
  const auto ts = ctx.ts();
  const int prec = ctx.price_precision;
  Result r;
  if (std::none_of(turnover.begin(), turnover.end(), [](double v) { return finite(v); })) {
    r.bias = Bias::neutral;
    r.reading = {"这只证券没有换手率数据，无法计算（目前只适用于 A 股）"};
    return r;
  }
  const OversoldSeries sig = oversold_signal(ctx.bars);
  const std::size_t start = n > static_cast<std::size_t>(lookback) ? n - static_cast<std::size_t>(lookback) : 0;
  std::vector<std::size_t> all, shown;
  for (std::size_t i = 0; i < n; ++i) {
    if (!sig.signal[i]) continue;
    all.push_back(i);
    if (i < start) continue;
    shown.push_back(i);
    r.drawings.push_back(marker(pt(ts[i], close[i]), "signal_neutral", "below", "超跌首阳"));
    r.events.push_back(event(ts[i], "oversold_first_yang", "超跌首阳", Bias::watch, close[i]));
  }

  const std::size_t last = n - 1;
  if (finite(sig.gap_pct[last]))
    r.reading.push_back("收盘价相对成交量加权成本线（" + fmt_price(sig.cost[last], prec) + "）" + fmt_pct(sig.gap_pct[last]) +
                        "（条件：低于 \u2212" + fmt_int(COST_GAP_PCT) + "%）");
  if (n > 21 && finite(close[last]) && finite(close[last - 5]) && finite(close[last - 21]) && close[last - 5] != 0 &&
      close[last - 21] != 0)
    r.reading.push_back("相对 5 个交易日前 " + fmt_pct((close[last] / close[last - 5] - 1) * 100) + "、21 个交易日前 " +
                        fmt_pct((close[last] / close[last - 21] - 1) * 100) + "（条件：接近 5 日前的 " +
                        fmt_int(DROP5 * 100) + "% 或 21 日前的 " + fmt_int(DROP21 * 100) + "%）");
  if (finite(sig.window[last])) {
    const double ld = finite(sig.low_days[last]) ? sig.low_days[last] : 0;
    r.reading.push_back("最近 " + std::to_string(LOW_WINDOW) + " 天里有 " + fmt_int(ld) + " 天收在一个完整换手周期（" +
                        fmt_int(sig.window[last]) + " 天）内的最低价（条件：超过 " + std::to_string(LOW_DAYS) + " 天）");
  } else {
    r.reading.push_back("最近 " + std::to_string(MAX_WINDOW) + " 天的累计换手率不到 100%，阶段低位条件不成立");
  }
  if (sig.cond[last]) r.reading.push_back("今天三项超跌条件同时成立，接下来 5 天里出现的第一根阳线会标为超跌首阳");

  const bool current = !all.empty() && bars_ago(n, all.back()) < recent;
  if (current) {
    r.reading.push_back(fmt_date(ts[all.back()]) + " 出现超跌首阳信号");
  } else if (!shown.empty()) {
    r.reading.push_back("最近 " + std::to_string(n - start) + " 根里出现过 " + std::to_string(shown.size()) +
                        " 次超跌首阳，最近一次：" + fmt_date(ts[shown.back()]));
  } else {
    r.reading.push_back("最近 " + std::to_string(n - start) + " 根里没有出现超跌首阳信号");
  }
  r.bias = current ? Bias::watch : Bias::neutral;
  if (!all.empty()) r.history = detail::study(ctx, all, "超跌首阳出现之后");
  return r;
}

}  // namespace qx::analysis
