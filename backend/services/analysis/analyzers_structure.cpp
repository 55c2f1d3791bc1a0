// Chart pattern and Chan structure analyzers.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "services/analysis/chan.h"
#include "services/analysis/chart_patterns.h"
#include "services/analysis/drawings.h"
#include "services/analysis/indicators.h"
#include "services/analysis/signal_analyzers.h"
#include "services/analysis/signal_analyzers_util.h"

namespace qx::analysis {

using detail::bias_of;
using detail::finite;

namespace {
constexpr ParamSpec kPatternParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 2, .max = 100000},
    {.name = "pct", .kind = ParamKind::number, .default_value = NAN, .min = 0, .max = 1, .min_exclusive = true,
     .nullable = true, .max_exclusive = true},
    {.name = "peak_tol", .kind = ParamKind::number, .default_value = 0.03, .min = 0, .max = 1},
    {.name = "shoulder_tol", .kind = ParamKind::number, .default_value = 0.05, .min = 0, .max = 1},
    {.name = "head_min", .kind = ParamKind::number, .default_value = 0.03, .min = 0, .max = 1},
    {.name = "break_buf", .kind = ParamKind::number, .default_value = 0.01, .min = 0, .max = 1},
};
constexpr ParamSpec kChanParams[] = {
    {.name = "lookback", .kind = ParamKind::integer, .default_value = 500, .min = 1, .max = 100000},
    {.name = "bi_min_gap", .kind = ParamKind::integer, .default_value = 4, .min = 1, .max = 1000},
};
constexpr std::size_t DRAW_LATEST = 5;
constexpr std::string_view kPatternNote = "图表形态的识别有主观性，算法的结果可能和人工判断不同";
constexpr std::string_view kChanNote =
    "缠论的笔、线段、中枢有多种画法，这里用简化的标准画法（包含处理 → 分型 → 笔 → 线段 → 中枢），特征序列不区分有无缺口，只在当前周期上计算";
constexpr std::size_t RECENT_BARS = 10;

std::string status_label(const ChartPattern& p) {
  return std::string(p.name) + "（" + std::string(chart_status_word(p.status)) + "）";
}
}  // namespace

PatternAnalyzer::PatternAnalyzer()
    : Analyzer({AnalysisType::pattern, "图表形态", AnalysisLevel::advanced, 60, kPatternParams}) {}

Result PatternAnalyzer::analyze(const AnalysisContext& ctx) const {
  const auto& P = ctx.params;
  PatternParams prm;
  prm.lookback = P.integer("lookback");
  if (finite(P.num("pct"))) prm.pct = P.num("pct");
  prm.peak_tol = P.num("peak_tol");
  prm.shoulder_tol = P.num("shoulder_tol");
  prm.head_min = P.num("head_min");
  prm.break_buf = P.num("break_buf");
  const std::size_t n = ctx.n();
  const auto close = ctx.col("close");
  const auto ts = ctx.ts();
  const int prec = ctx.price_precision;
  auto tsi = [&](std::int64_t i) { return ts[static_cast<std::size_t>(i)]; };
  Result r;
  const auto ps = find_patterns(ctx.bars, prm, ctx.period);
  const auto last = static_cast<std::int64_t>(n) - 1;

  for (std::size_t k = 0; k < ps.size(); ++k) {
    const ChartPattern& p = ps[k];
    if (k + DRAW_LATEST < ps.size() && p.status != "forming") continue;
    const std::int64_t end = p.confirm_i ? *p.confirm_i : last;
    const std::string name(p.name);
    if (p.neckline) {
      std::vector<DrawingPoint> pts;
      for (const auto& q : p.points) pts.push_back(pt(q.ts, q.price));
      r.drawings.push_back(polyline(std::move(pts), "pattern", name));
      const auto first = p.points.front().i;
      const double v1 = p.neckline->at(static_cast<double>(first)), v2 = p.neckline->at(static_cast<double>(end));
      if (finite(v1) && finite(v2))
        r.drawings.push_back(segment(pt(tsi(first), v1), pt(tsi(end), v2), "neckline", "main", "颈线"));
    } else if (p.zone) {
      const auto& pole = p.lines.front();
      r.drawings.push_back(segment(pt(tsi(pole.i1), pole.p1), pt(tsi(pole.i2), pole.p2), "pattern", "main", name));
      r.drawings.push_back(zone(pt(tsi(p.zone->first), p.zone->top), pt(tsi(p.zone->last), p.zone->bottom), "pattern"));
    } else {
      for (std::size_t s = 0; s < p.lines.size(); ++s) {
        const auto& l = p.lines[s];
        r.drawings.push_back(segment(pt(tsi(l.i1), l.p1), pt(tsi(l.i2), l.p2), "pattern", "main",
                                     s == 0 ? std::optional<std::string>(name) : std::nullopt));
      }
    }
    if (p.target && p.status != "failed" && *p.target > 0 && finite(*p.target))
      r.drawings.push_back(label(pt(tsi(end), *p.target), "测算目标 " + detail::shortest_price(round_value(*p.target), prec),
                                 "target"));
  }

  for (const auto& p : ps) {
    const Bias b = p.status == "confirmed" ? bias_of(p.bias) : p.status == "forming" ? Bias::watch : Bias::neutral;
    const double price = p.confirm_i ? close[static_cast<std::size_t>(*p.confirm_i)] : p.points.back().price;
    if (finite(price)) r.events.push_back(event(tsi(p.at), std::string(p.kind), status_label(p), b, price));
  }

  const double c = close[n - 1];
  for (const auto& p : ps) {
    bool near = last - p.at < 20;
    for (const auto& q : p.points) near = near || last - q.i < 20;
    if (!near) continue;
    std::string line = status_label(p) + "：";
    for (std::size_t k = 0; k < p.points.size(); ++k)
      line += (k ? "、" : "") + fmt_date(p.points[k].ts) + " " + fmt_price(p.points[k].price, prec);
    if (p.neckline) {
      const double nv = p.neckline->at(static_cast<double>(last));
      if (nv > 0 && finite(c)) line += "；颈线 " + fmt_price(nv, prec) + "，现价距颈线 " + fmt_signed((c / nv - 1) * 100, 1) + "%";
    }
    if (p.target && finite(*p.target)) line += "；按形态测算的目标价 " + fmt_price(*p.target, prec);
    r.reading.push_back(line);
  }
  if (r.reading.empty()) {
    r.reading.push_back("近 20 个交易日没有正在形成或刚确认的常见形态");
    if (!ps.empty()) {
      r.reading.push_back("最近一次识别到的是 " + fmt_date(tsi(ps.back().at)) + " 的 " + status_label(ps.back()));
    } else {
      r.reading.push_back("近 " + std::to_string(prm.lookback) + " 个交易日内没有识别到");
    }
  }
  r.reading.emplace_back(kPatternNote);

  r.bias = Bias::neutral;
  bool decided = false;
  for (auto it = ps.rbegin(); it != ps.rend(); ++it) {
    if (it->status == "confirmed" && it->confirm_i && last - *it->confirm_i < 10) {
      r.bias = bias_of(it->bias);
      decided = true;
      break;
    }
  }
  if (!decided && std::any_of(ps.begin(), ps.end(), [](const ChartPattern& p) { return p.status == "forming"; }))
    r.bias = Bias::watch;
  return r;
}

// ---------------------------------------------------------------------------

ChanAnalyzer::ChanAnalyzer()
    : Analyzer({AnalysisType::chan, "缠论结构", AnalysisLevel::advanced, 120, kChanParams}) {}

Result ChanAnalyzer::analyze(const AnalysisContext& ctx) const {
  const long lookback = ctx.params.integer("lookback"), gap = ctx.params.integer("bi_min_gap");
  const std::size_t n = ctx.n();
  const auto high = ctx.col("high"), low = ctx.col("low"), close = ctx.col("close");
  const auto ts = ctx.ts();
  const int prec = ctx.price_precision;
  Result r;
  const auto merged = chan::merge_bars(high, low);
  const auto st = chan::strokes(chan::stroke_ends(chan::fractals(merged), gap));
  const auto segs = chan::segments(st);
  const auto cs = chan::centers(st);
  const auto hist = indicators::macd(ctx.bars, {}).at("MACD");
  const auto turns = chan::turns(st, cs, hist);
  const std::size_t start = n > static_cast<std::size_t>(lookback) ? n - static_cast<std::size_t>(lookback) : 0;
  const std::string_view type_name[] = {"", "一类转折", "二类转折", "三类转折"};

  // Strokes and segments.
  if (!st.empty()) {
    std::vector<DrawingPoint> pts;
    if (st.front().a.i >= start) pts.push_back(pt(ts[st.front().a.i], st.front().a.price));
    for (const auto& s : st)
      if (s.b.i >= start) pts.push_back(pt(ts[s.b.i], s.b.price));
    if (pts.size() >= 2) r.drawings.push_back(polyline(std::move(pts), "bi"));
  }
  if (!segs.empty()) {
    std::vector<DrawingPoint> pts;
    const auto& f0 = st[segs.front().first].a;
    if (f0.i >= start) pts.push_back(pt(ts[f0.i], f0.price));
    for (const auto& g : segs) {
      const auto& e = st[g.end - 1].b;
      if (e.i >= start) pts.push_back(pt(ts[e.i], e.price));
    }
    if (pts.size() >= 2) r.drawings.push_back(polyline(std::move(pts), "segment"));
  }
  for (const auto& c : cs) {
    const std::size_t end = st[c.last].b.i;
    if (end < start) continue;
    const std::size_t from = std::max<std::size_t>(st[c.first].a.i, start);
    r.drawings.push_back(rect(pt(ts[from], c.zg), pt(ts[end], c.zd), "zhongshu",
                              "中枢 " + fmt_price(c.zd, prec) + "–" + fmt_price(c.zg, prec)));
  }
  auto turn_label = [&](const chan::Turn& t) {
    std::string l = std::string(type_name[t.kind]) + "（" + (t.bias == "bull" ? "偏多" : "偏空") + "）";
    if (t.stroke + 1 == st.size()) l += "（待确认）";
    return l;
  };
  for (const auto& t : turns) {
    if (t.i < start) continue;
    const bool pending = t.stroke + 1 == st.size();
    const bool bull = t.bias == "bull";
    r.drawings.push_back(marker(pt(ts[t.i], t.price), bull ? "signal_bull" : "signal_bear", bull ? "below" : "above",
                                std::string(type_name[t.kind]) + (pending ? "（待确认）" : "")));
    r.events.push_back(event(ts[t.i], "chan_t" + std::to_string(t.kind) + "_" + std::string(t.bias), turn_label(t),
                             bull ? Bias::bull : Bias::bear, t.price));
  }

  if (!st.empty()) {
    const auto& s = st.back();
    r.reading.push_back("当前笔：" + std::string(s.up() ? "向上" : "向下") + "，从 " + fmt_date(ts[s.a.i]) + " 的 " +
                        fmt_price(s.a.price, prec) + " 开始，尚未完成");
  } else {
    r.reading.push_back("当前还没有形成笔：顶底分型之间的距离不够");
  }
  if (!segs.empty()) {
    const auto& g = segs.back();
    r.reading.push_back("当前线段：" + std::string(g.up ? "向上" : "向下") + "，从 " + fmt_date(ts[st[g.first].a.i]) +
                        " 开始，已包含 " + std::to_string(g.end - g.first) + " 笔");
  } else {
    r.reading.push_back("当前还没有形成线段");
  }
  const double c = close[n - 1];
  if (!cs.empty()) {
    const auto& z = cs.back();
    const std::string where = c > z.zg ? "上方" : c < z.zd ? "下方" : "之内";
    r.reading.push_back("最近的中枢：" + fmt_date(ts[st[z.first].a.i]) + "–" + fmt_date(ts[st[z.last].b.i]) + "，区间 " +
                        fmt_price(z.zd, prec) + "–" + fmt_price(z.zg, prec) + "；现价在中枢" + where);
  } else {
    r.reading.push_back("还没有形成中枢（需要连续 3 笔的区间有重叠）");
  }
  if (!turns.empty()) {
    const auto& t = turns.back();
    r.reading.push_back("最近的转折点：" + fmt_date(ts[t.i]) + " " + turn_label(t) + "（" +
                        std::to_string(bars_ago(n, t.i)) + " 个交易日前）");
  } else {
    r.reading.push_back("还没有出现转折点");
  }
  r.reading.emplace_back(kChanNote);

  if (!turns.empty() && static_cast<std::size_t>(bars_ago(n, turns.back().i)) < RECENT_BARS) {
    r.bias = bias_of(turns.back().bias);
  } else if (!cs.empty()) {
    r.bias = c > cs.back().zg ? Bias::bull : c < cs.back().zd ? Bias::bear : Bias::neutral;
  } else {
    r.bias = Bias::neutral;
  }
  r.indicators.emplace_back("MACD(12,26,9)");
  return r;
}

}  // namespace qx::analysis
