#include "services/analysis/indicators.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/errors.h"
#include "services/analysis/primitives_kernels.h"

namespace qx::indicators {

namespace k = primitives::kernels;
using k::kNaN;

const Series* SeriesMap::find(std::string_view key) const {
  for (const auto& item : items_)
    if (item.key == key) return &item.values;
  return nullptr;
}

const Series& SeriesMap::at(std::string_view key) const {
  if (const Series* s = find(key)) return *s;
  throw std::out_of_range("no series " + std::string(key));
}

const IndicatorEntry* Registry::find(std::string_view id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

const IndicatorEntry& Registry::at(std::string_view id) const {
  if (const IndicatorEntry* e = find(id)) return *e;
  throw std::out_of_range("unknown indicator " + std::string(id));
}

namespace {

// ---- parameter tables (registry order) -------------------------------------

constexpr ParamDef kMaParams[] = {{"n1", "周期 1", 5, 1, 500},
                                  {"n2", "周期 2", 10, 1, 500},
                                  {"n3", "周期 3", 20, 1, 500},
                                  {"n4", "周期 4", 60, 1, 500}};
constexpr ParamDef kEmaParams[] = {{"n1", "周期 1", 12, 1, 500}, {"n2", "周期 2", 26, 1, 500}};
constexpr ParamDef kBollParams[] = {{"N", "周期", 20}, {"P", "标准差倍数", 2, 0.5, 5, 0.1, false}};
constexpr ParamDef kSarParams[] = {{"N", "初始周期", 10}, {"S", "步长 %", 2, 1, 10}, {"M", "极限 %", 20, 5, 50}};
constexpr ParamDef kVolParams[] = {{"M1", "均线 1", 5}, {"M2", "均线 2", 10}};
constexpr ParamDef kMacdParams[] = {{"SHORT", "快线周期", 12}, {"LONG", "慢线周期", 26}, {"M", "信号线周期", 9}};
constexpr ParamDef kKdjParams[] = {{"N", "周期", 9}, {"M1", "K 平滑", 3}, {"M2", "D 平滑", 3}};
constexpr ParamDef kRsiParams[] = {{"n1", "周期 1", 6}, {"n2", "周期 2", 12}, {"n3", "周期 3", 24}};
constexpr ParamDef kCciParams[] = {{"N", "周期", 14}};
constexpr ParamDef kWrParams[] = {{"N", "周期 1", 10}, {"N1", "周期 2", 6}};
constexpr ParamDef kDmiParams[] = {{"N", "周期", 14}, {"M", "平滑", 6}};
constexpr ParamDef kObvParams[] = {{"M", "均线", 30}};
constexpr ParamDef kVrParams[] = {{"N", "周期", 26}, {"M", "均线", 6}};
constexpr ParamDef kVratioParams[] = {{"N", "周期", 5}};
constexpr ParamDef kTurnParams[] = {{"N", "均线", 5}};
constexpr ParamDef kAtrParams[] = {{"N", "周期", 14}};
constexpr ParamDef kPsyParams[] = {{"N", "周期", 12}, {"M", "均线", 6}};
constexpr ParamDef kBiasParams[] = {{"n1", "周期 1", 6}, {"n2", "周期 2", 12}, {"n3", "周期 3", 24}};
constexpr ParamDef kMtmParams[] = {{"N", "周期", 12}, {"M", "均线", 6}};

constexpr OutputDef kMaOut[] = {{"MA{n}", "MA{n}"}};
constexpr OutputDef kEmaOut[] = {{"EMA{n}", "EMA{n}"}};
constexpr OutputDef kBollOut[] = {{"MID", "中轨"}, {"UPPER", "上轨"}, {"LOWER", "下轨"}};
constexpr OutputDef kSarOut[] = {{"SAR", "SAR", "dot"}};
constexpr OutputDef kVolOut[] = {{"VOL", "成交量", "bar"}, {"MAVOL1", "均量 1"}, {"MAVOL2", "均量 2"}};
constexpr OutputDef kMacdOut[] = {{"DIF", "DIF"}, {"DEA", "DEA"}, {"MACD", "MACD 柱", "bar"}};
constexpr OutputDef kKdjOut[] = {{"K", "K"}, {"D", "D"}, {"J", "J"}};
constexpr OutputDef kRsiOut[] = {{"RSI{n}", "RSI{n}"}};
constexpr OutputDef kCciOut[] = {{"CCI", "CCI"}};
constexpr OutputDef kWrOut[] = {{"WR1", "WR1"}, {"WR2", "WR2"}};
// The minus of "−DI" is U+2212.
constexpr OutputDef kDmiOut[] = {{"PDI", "+DI"}, {"MDI", "\u2212DI"}, {"ADX", "ADX"}, {"ADXR", "ADXR"}};
constexpr OutputDef kObvOut[] = {{"OBV", "OBV"}, {"MAOBV", "MAOBV"}};
constexpr OutputDef kVrOut[] = {{"VR", "VR"}, {"MAVR", "MAVR"}};
constexpr OutputDef kVratioOut[] = {{"VRATIO", "量比"}};
constexpr OutputDef kTurnOut[] = {{"TURN", "换手率"}, {"MATURN", "均线"}};
constexpr OutputDef kAtrOut[] = {{"TR", "TR"}, {"ATR", "ATR"}};
constexpr OutputDef kPsyOut[] = {{"PSY", "PSY"}, {"PSYMA", "PSYMA"}};
constexpr OutputDef kBiasOut[] = {{"BIAS{n}", "BIAS{n}"}};
constexpr OutputDef kMtmOut[] = {{"MTM", "MTM"}, {"MTMMA", "MTMMA"}};

// ---- helpers ----------------------------------------------------------------

// The i-th parameter, or its default when not given.
double param(std::span<const double> given, std::span<const ParamDef> defs, std::size_t i) {
  return i < given.size() ? given[i] : defs[i].default_value;
}

// A period as a whole number; windows beyond any frame behave alike, so huge
// values are capped rather than overflowing the conversion.
long period(double v, std::string_view id) {
  if (!(v >= 1.0)) throw bad_request(fmt::format("指标 {} 的周期应为不小于 1 的数字，收到 {}", id, v));
  return v > 1e9 ? 1'000'000'000L : static_cast<long>(v);
}

// The column, or an all-missing stand-in held by `holder` when it is absent.
In column(In c, std::size_t n, Series& holder) {
  if (c.size() == n) return c;
  holder.assign(n, kNaN);
  return holder;
}

// The frame's price columns, absent ones as all missing.
struct Prices {
  Series hold_c, hold_h, hold_l, hold_v;
  In c, h, l, v;
  explicit Prices(const BarFrame& f)
      : c(column(f.close, f.size, hold_c)),
        h(column(f.high, f.size, hold_h)),
        l(column(f.low, f.size, hold_l)),
        v(column(f.volume, f.size, hold_v)) {}
};

// Periods of a variadic indicator: the given ones, or the defaults.
std::vector<long> periods(std::span<const double> given, std::span<const ParamDef> defs, std::string_view id) {
  std::vector<long> out;
  if (given.empty()) {
    for (const auto& d : defs) out.push_back(static_cast<long>(d.default_value));
  } else {
    for (double v : given) out.push_back(period(v, id));
  }
  return out;
}

Series new_series(std::size_t n) { return Series(n); }

// d[i] = x[i] - x[i-1], missing on the first bar.
void diff1(In x, double* d) {
  if (!x.empty()) d[0] = kNaN;
  for (std::size_t i = 1; i < x.size(); ++i) d[i] = x[i] - x[i - 1];
}

// RSI lines for several periods from the close changes d. Per period two
// smoothings (of max(d, 0) and |d|) seed on the first change and skip the
// same missing bars, so each pair shares one vector register, and all
// periods advance in one pass (the recursions are bound by latency).
void rsi_lines(In d, std::span<const long> ns, std::span<double* const> outs) {
  const std::size_t len = d.size(), m = ns.size();
  std::vector<k::V2> a(m), b(m), y(m);
  for (std::size_t j = 0; j < m; ++j) {
    double alpha = k::sma_alpha(ns[j], 1.0);
    a[j] = k::V2{alpha, alpha};
    b[j] = k::V2{1.0 - alpha, 1.0 - alpha};
  }
  std::size_t i = 0;
  for (; i < len && std::isnan(d[i]); ++i)
    for (std::size_t j = 0; j < m; ++j) outs[j][i] = kNaN;
  if (i == len) return;
  const k::V2 seed = {d[i] > 0.0 ? d[i] : 0.0, std::fabs(d[i])};
  for (std::size_t j = 0; j < m; ++j) y[j] = seed;
  // The divisions sit off the recursions' dependency chains, so they overlap
  // with them.
  for (std::size_t j = 0; j < m; ++j) outs[j][i] = seed[1] == 0.0 ? kNaN : seed[0] / seed[1] * 100.0;
  for (++i; i < len; ++i) {
    const double v = d[i];
    if (v == v) {
      const k::V2 in = {v > 0.0 ? v : 0.0, std::fabs(v)};
      for (std::size_t j = 0; j < m; ++j) y[j] = a[j] * in + b[j] * y[j];
    }
    for (std::size_t j = 0; j < m; ++j) {
      const double q = y[j][0] / y[j][1] * 100.0;
      outs[j][i] = y[j][1] == 0.0 ? kNaN : q;
    }
  }
}

// 100 x (HHV(H, n) - C) / (HHV(H, n) - LLV(L, n)); hh and ll are scratch.
void wr_line(In high, In low, In close, long n, double* hh, double* ll, double* out) {
  k::hhv(high, n, hh);
  k::llv(low, n, ll);
  for (std::size_t i = 0; i < close.size(); ++i) {
    const double range = hh[i] - ll[i];
    const double q = 100.0 * (hh[i] - close[i]) / range;
    out[i] = range == 0.0 ? kNaN : q;
  }
}

// Exponential averages of one input for several periods, two at a time.
void ema_lines(In x, std::span<const double> alphas, std::span<double* const> outs) {
  std::size_t j = 0;
  for (; j + 1 < alphas.size(); j += 2) k::ewm2(x, alphas[j], outs[j], x, alphas[j + 1], outs[j + 1]);
  if (j < alphas.size()) k::ewm(x, alphas[j], outs[j]);
}

}  // namespace

// ---- compute functions ----------------------------------------------------------

SeriesMap ma(const BarFrame& f, std::span<const double> params) {
  Series h;
  In c = column(f.close, f.size, h);
  SeriesMap out;
  for (long n : periods(params, kMaParams, "MA")) {
    Series s = new_series(f.size);
    k::ma(c, n, s.data());
    out.add(fmt::format("MA{}", n), std::move(s));
  }
  return out;
}

SeriesMap ema(const BarFrame& f, std::span<const double> params) {
  Series h;
  In c = column(f.close, f.size, h);
  std::vector<long> ns = periods(params, kEmaParams, "EMA");
  std::vector<Series> lines;
  for (std::size_t j = 0; j < ns.size(); ++j) lines.push_back(new_series(f.size));
  std::vector<double> alphas;
  std::vector<double*> outs;
  for (std::size_t j = 0; j < ns.size(); ++j) {
    alphas.push_back(k::ema_alpha(ns[j]));
    outs.push_back(lines[j].data());
  }
  ema_lines(c, alphas, outs);
  SeriesMap out;
  for (std::size_t j = 0; j < ns.size(); ++j) out.add(fmt::format("EMA{}", ns[j]), std::move(lines[j]));
  return out;
}

SeriesMap boll(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kBollParams, 0), "BOLL");
  double p = param(params, kBollParams, 1);
  Series h;
  In c = column(f.close, f.size, h);
  Series mid = new_series(f.size), upper = new_series(f.size), lower = new_series(f.size);
  k::ma(c, n, mid.data());
  k::stdev(c, n, 1, lower.data());
  for (std::size_t i = 0; i < f.size; ++i) {
    double band = p * lower[i];
    upper[i] = mid[i] + band;
    lower[i] = mid[i] - band;
  }
  SeriesMap out;
  out.add("MID", std::move(mid));
  out.add("UPPER", std::move(upper));
  out.add("LOWER", std::move(lower));
  return out;
}

SeriesMap vol(const BarFrame& f, std::span<const double> params) {
  long m1 = period(param(params, kVolParams, 0), "VOL");
  long m2 = period(param(params, kVolParams, 1), "VOL");
  Series h;
  In v = column(f.volume, f.size, h);
  Series ma1 = new_series(f.size), ma2 = new_series(f.size);
  k::ma(v, m1, ma1.data());
  k::ma(v, m2, ma2.data());
  SeriesMap out;
  out.add("VOL", Series(v.begin(), v.end()));
  out.add("MAVOL1", std::move(ma1));
  out.add("MAVOL2", std::move(ma2));
  return out;
}

SeriesMap macd(const BarFrame& f, std::span<const double> params) {
  const double a1 = k::ema_alpha(period(param(params, kMacdParams, 0), "MACD"));
  const double a2 = k::ema_alpha(period(param(params, kMacdParams, 1), "MACD"));
  const double a3 = k::ema_alpha(period(param(params, kMacdParams, 2), "MACD"));
  const double b1 = 1 - a1, b2 = 1 - a2, b3 = 1 - a3;
  const std::size_t len = f.size;
  Series h;
  In c = column(f.close, len, h);
  Series dif = new_series(len), dea = new_series(len), bar = new_series(len);
  // EMA(C, SHORT), EMA(C, LONG) and EMA(DIF, M) advance together: three
  // latency-bound recursions in one pass. A missing close repeats both
  // averages, so DIF has a value there and DEA takes it in again, exactly as
  // the separate EMAs would.
  double e1 = kNaN, e2 = kNaN, d = kNaN;
  for (std::size_t i = 0; i < len; ++i) {
    const double v = c[i];
    if (v == v) {
      if (e1 == e1) {
        e1 = a1 * v + b1 * e1;
        e2 = a2 * v + b2 * e2;
      } else {
        e1 = e2 = v;
      }
    }
    const double x = e1 - e2;
    if (x == x) d = d == d ? a3 * x + b3 * d : x;
    dif[i] = x;
    dea[i] = d;
    bar[i] = (x - d) * 2.0;
  }
  SeriesMap out;
  out.add("DIF", std::move(dif));
  out.add("DEA", std::move(dea));
  out.add("MACD", std::move(bar));
  return out;
}

SeriesMap kdj(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kKdjParams, 0), "KDJ");
  const double a1 = k::sma_alpha(period(param(params, kKdjParams, 1), "KDJ"), 1.0);
  const double a2 = k::sma_alpha(period(param(params, kKdjParams, 2), "KDJ"), 1.0);
  const double b1 = 1 - a1, b2 = 1 - a2;
  const std::size_t len = f.size;
  Prices p(f);
  Series kk = new_series(len), d = new_series(len), j = new_series(len);
  // j and d hold the window's high and low until the RSV is formed.
  k::hhv(p.h, n, j.data());
  k::llv(p.l, n, d.data());
  // K = SMA(RSV, M1, 1) and D = SMA(K, M2, 1) in one pass. A missing RSV
  // repeats K, which D then takes in again, as the separate SMAs would.
  double kv = kNaN, dv = kNaN;
  for (std::size_t i = 0; i < len; ++i) {
    const double range = j[i] - d[i];
    const double q = (p.c[i] - d[i]) / range * 100.0;
    const double rsv = range == 0.0 ? 50.0 : q;
    if (rsv == rsv) kv = kv == kv ? a1 * rsv + b1 * kv : rsv;
    if (kv == kv) dv = dv == dv ? a2 * kv + b2 * dv : kv;
    kk[i] = kv;
    d[i] = dv;
    j[i] = 3.0 * kv - 2.0 * dv;
  }
  SeriesMap out;
  out.add("K", std::move(kk));
  out.add("D", std::move(d));
  out.add("J", std::move(j));
  return out;
}

SeriesMap rsi(const BarFrame& f, std::span<const double> params) {
  Series h;
  In c = column(f.close, f.size, h);
  k::Buffer d(f.size);
  diff1(c, d.data());
  std::vector<long> ns = periods(params, kRsiParams, "RSI");
  std::vector<Series> lines;
  for (std::size_t j = 0; j < ns.size(); ++j) lines.push_back(new_series(f.size));
  std::vector<double*> outs;
  for (auto& l : lines) outs.push_back(l.data());
  rsi_lines(d.span(), ns, outs);
  SeriesMap out;
  for (std::size_t j = 0; j < ns.size(); ++j) out.add(fmt::format("RSI{}", ns[j]), std::move(lines[j]));
  return out;
}

Series rsi_one(In close, long n) {
  k::Buffer d(close.size());
  diff1(close, d.data());
  Series out = new_series(close.size());
  const long ns[] = {n};
  double* const outs[] = {out.data()};
  rsi_lines(d.span(), ns, outs);
  return out;
}

SeriesMap cci(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kCciParams, 0), "CCI");
  const std::size_t len = f.size;
  Prices p(f);
  k::Buffer typ(len), mean(len);
  Series line = new_series(len);
  for (std::size_t i = 0; i < len; ++i) typ[i] = (p.h[i] + p.l[i] + p.c[i]) / 3.0;
  k::ma(typ.span(), n, mean.data());
  k::avedev_from_mean(typ.span(), n, mean.data(), line.data());
  for (std::size_t i = 0; i < len; ++i) {
    const double denom = 0.015 * line[i];
    const double q = (typ[i] - mean[i]) / denom;
    line[i] = denom == 0.0 ? kNaN : q;
  }
  SeriesMap out;
  out.add("CCI", std::move(line));
  return out;
}

SeriesMap wr(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kWrParams, 0), "WR");
  long n1 = period(param(params, kWrParams, 1), "WR");
  Prices p(f);
  k::Buffer hh(f.size), ll(f.size);
  Series wr1 = new_series(f.size), wr2 = new_series(f.size);
  wr_line(p.h, p.l, p.c, n, hh.data(), ll.data(), wr1.data());
  wr_line(p.h, p.l, p.c, n1, hh.data(), ll.data(), wr2.data());
  SeriesMap out;
  out.add("WR1", std::move(wr1));
  out.add("WR2", std::move(wr2));
  return out;
}

Series _wr(const BarFrame& f, long n) {
  Prices p(f);
  k::Buffer hh(f.size), ll(f.size);
  Series out = new_series(f.size);
  wr_line(p.h, p.l, p.c, n, hh.data(), ll.data(), out.data());
  return out;
}

SeriesMap dmi(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kDmiParams, 0), "DMI");
  long m = period(param(params, kDmiParams, 1), "DMI");
  const std::size_t len = f.size;
  Prices p(f);
  // The true range equals MAX(MAX(H-L, |H-PC|), |L-PC|) with missing terms
  // ignored, which is how the directional system defines it.
  k::Buffer tr(len), dmp(len), dmm(len), trs(len);
  k::true_range(p.h, p.l, p.c, tr.data());
  if (len > 0) dmp[0] = dmm[0] = 0.0;
  for (std::size_t i = 1; i < len; ++i) {
    double hd = p.h[i] - p.h[i - 1];
    double ld = p.l[i - 1] - p.l[i];
    dmp[i] = (hd > 0.0 && hd > ld) ? hd : 0.0;
    dmm[i] = (ld > 0.0 && ld > hd) ? ld : 0.0;
  }
  Series pdi = new_series(len), mdi = new_series(len);
  k::sum(tr.span(), n, trs.data());
  k::sum(dmp.span(), n, pdi.data());
  k::sum(dmm.span(), n, mdi.data());
  // tr becomes DX.
  // Divisions are done unconditionally and then masked, so the loop
  // vectorises.
  for (std::size_t i = 0; i < len; ++i) {
    const double t = trs[i];
    const double qa = pdi[i] * 100.0 / t, qb = mdi[i] * 100.0 / t;
    const double a = t == 0.0 ? kNaN : qa;
    const double b = t == 0.0 ? kNaN : qb;
    pdi[i] = a;
    mdi[i] = b;
    const double sum = b + a;
    const double dx = std::fabs(b - a) / sum * 100.0;
    tr[i] = sum == 0.0 ? kNaN : dx;
  }
  Series adx = new_series(len), adxr = new_series(len);
  k::ma(tr.span(), m, adx.data());
  const std::size_t lag = static_cast<std::size_t>(m);
  for (std::size_t i = 0; i < len; ++i) adxr[i] = i >= lag ? (adx[i] + adx[i - lag]) / 2.0 : kNaN;
  SeriesMap out;
  out.add("PDI", std::move(pdi));
  out.add("MDI", std::move(mdi));
  out.add("ADX", std::move(adx));
  out.add("ADXR", std::move(adxr));
  return out;
}

SeriesMap obv(const BarFrame& f, std::span<const double> params) {
  long m = period(param(params, kObvParams, 0), "OBV");
  const std::size_t len = f.size;
  Prices p(f);
  Series line = new_series(len), avg = new_series(len);
  // The steps first (branch-free, vectorised: the direction of a random
  // walk defeats branch prediction), then their running total.
  if (len > 0) line[0] = 0.0;
  for (std::size_t i = 1; i < len; ++i) {
    const double c = p.c[i], pc = p.c[i - 1], v = p.v[i];
    const double step = c > pc ? v : (c < pc ? -v : 0.0);
    line[i] = k::is_bad(step) ? 0.0 : step;
  }
  k::CompSum acc;
  for (std::size_t i = 0; i < len; ++i) {
    acc.add(line[i]);
    line[i] = acc.value();
  }
  k::ma(line, m, avg.data());
  SeriesMap out;
  out.add("OBV", std::move(line));
  out.add("MAOBV", std::move(avg));
  return out;
}

SeriesMap vr(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kVrParams, 0), "VR");
  long m = period(param(params, kVrParams, 1), "VR");
  const std::size_t len = f.size;
  Prices p(f);
  // A missing comparison (first bar, missing close) puts the volume nowhere.
  k::Buffer up(len), down(len), flat(len), th(len), tl(len), tq(len);
  if (len > 0) up[0] = down[0] = flat[0] = 0.0;
  for (std::size_t i = 1; i < len; ++i) {
    const double c = p.c[i], pc = p.c[i - 1], v = p.v[i];
    up[i] = c > pc ? v : 0.0;
    down[i] = c < pc ? v : 0.0;
    flat[i] = c == pc ? v : 0.0;
  }
  k::sum(up.span(), n, th.data());
  k::sum(down.span(), n, tl.data());
  k::sum(flat.span(), n, tq.data());
  Series line = new_series(len), avg = new_series(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double denom = 2.0 * tl[i] + tq[i];
    const double q = 100.0 * (2.0 * th[i] + tq[i]) / denom;
    line[i] = denom == 0.0 ? kNaN : q;
  }
  k::ma(line, m, avg.data());
  SeriesMap out;
  out.add("VR", std::move(line));
  out.add("MAVR", std::move(avg));
  return out;
}

SeriesMap vratio(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kVratioParams, 0), "VRATIO");
  const std::size_t len = f.size;
  Series h;
  In v = column(f.volume, len, h);
  Series avg = new_series(len);
  if (len > 0) {
    // MA of the volume shifted one bar: the MA of v[0..len-2] written one
    // bar later.
    k::ma(v.first(len - 1), n, avg.data() + 1);
    avg[0] = kNaN;
  }
  for (std::size_t i = 0; i < len; ++i) {
    const double q = v[i] / avg[i];
    avg[i] = avg[i] == 0.0 ? kNaN : q;
  }
  SeriesMap out;
  out.add("VRATIO", std::move(avg));
  return out;
}

SeriesMap turn(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kTurnParams, 0), "TURN");
  Series ht;
  In t = column(f.turnover_pct, f.size, ht);
  Series avg = new_series(f.size);
  k::ma(t, n, avg.data());
  SeriesMap out;
  out.add("TURN", Series(t.begin(), t.end()));
  out.add("MATURN", std::move(avg));
  return out;
}

SeriesMap atr_ind(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kAtrParams, 0), "ATR");
  Prices p(f);
  Series tr = new_series(f.size), avg = new_series(f.size);
  k::true_range(p.h, p.l, p.c, tr.data());
  k::ma(tr, n, avg.data());
  SeriesMap out;
  out.add("TR", std::move(tr));
  out.add("ATR", std::move(avg));
  return out;
}

SeriesMap psy(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kPsyParams, 0), "PSY");
  long m = period(param(params, kPsyParams, 1), "PSY");
  const std::size_t len = f.size;
  Series hc;
  In c = column(f.close, len, hc);
  Series line = new_series(len), avg = new_series(len);
  // COUNT(C > REF(C, 1), N): the condition is never missing, so a plain
  // running count serves.
  const std::size_t w = static_cast<std::size_t>(n);
  const double dn = static_cast<double>(n);
  auto up = [&](std::size_t i) { return i > 0 && c[i] > c[i - 1] ? 1 : 0; };
  long hits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    hits += up(i);
    if (i >= w) hits -= up(i - w);
    line[i] = i + 1 < w ? kNaN : static_cast<double>(hits) / dn * 100.0;
  }
  k::ma(line, m, avg.data());
  SeriesMap out;
  out.add("PSY", std::move(line));
  out.add("PSYMA", std::move(avg));
  return out;
}

SeriesMap bias(const BarFrame& f, std::span<const double> params) {
  Series h;
  In c = column(f.close, f.size, h);
  SeriesMap out;
  for (long n : periods(params, kBiasParams, "BIAS")) {
    Series s = new_series(f.size);
    k::ma(c, n, s.data());
    for (std::size_t i = 0; i < f.size; ++i) {
      const double q = (c[i] - s[i]) / s[i] * 100.0;
      s[i] = s[i] == 0.0 ? kNaN : q;
    }
    out.add(fmt::format("BIAS{}", n), std::move(s));
  }
  return out;
}

SeriesMap mtm(const BarFrame& f, std::span<const double> params) {
  long n = period(param(params, kMtmParams, 0), "MTM");
  long m = period(param(params, kMtmParams, 1), "MTM");
  const std::size_t len = f.size;
  Series h;
  In c = column(f.close, len, h);
  Series line(len, kNaN), avg = new_series(len);
  const std::size_t lag = static_cast<std::size_t>(n);
  for (std::size_t i = lag; i < len; ++i) line[i] = c[i] - c[i - lag];
  k::ma(line, m, avg.data());
  SeriesMap out;
  out.add("MTM", std::move(line));
  out.add("MTMMA", std::move(avg));
  return out;
}

// ---- SAR ------------------------------------------------------------------------

namespace {

// The parabolic SAR into value (and, unless null, the direction into dir),
// both len long.
void sar_into(In high, In low, In close, long n, double s, double m, double* value, double* dir) {
  const std::size_t len = high.size();
  if (n < 2 || len < static_cast<std::size_t>(n) + 1 || low.size() < len || close.size() < len) {
    std::fill(value, value + len, kNaN);
    if (dir) std::fill(dir, dir + len, kNaN);
    return;
  }
  const std::size_t start = static_cast<std::size_t>(n) - 1;
  std::fill(value, value + start, kNaN);
  if (dir) std::fill(dir, dir + start, kNaN);
  const double step = s / 100.0;
  const double cap = m / 100.0;
  bool up = close[start] >= close[0];
  double hh = kNaN, ll = kNaN;
  for (std::size_t i = 0; i <= start; ++i) {
    hh = k::nmax(hh, high[i]);
    ll = k::nmin(ll, low[i]);
  }
  double cur = up ? ll : hh;
  double ep = up ? hh : ll;
  double af = step;
  value[start] = cur;
  if (dir) dir[start] = up ? 1.0 : -1.0;
  for (std::size_t i = start + 1; i < len; ++i) {
    double v = cur + af * (ep - cur);
    if (up) {
      v = k::nmin(k::nmin(v, low[i - 1]), low[i - 2]);
      if (low[i] < v) {
        up = false;
        v = ep;
        ep = low[i];
        af = step;
      } else if (high[i] > ep) {
        ep = high[i];
        af = std::min(af + step, cap);
      }
    } else {
      v = k::nmax(k::nmax(v, high[i - 1]), high[i - 2]);
      if (high[i] > v) {
        up = true;
        v = ep;
        ep = high[i];
        af = step;
      } else if (low[i] < ep) {
        ep = low[i];
        af = std::min(af + step, cap);
      }
    }
    cur = v;
    value[i] = v;
    if (dir) dir[i] = up ? 1.0 : -1.0;
  }
}

// SAR's parameters (N, S, M; defaults for missing ones) and price columns.
struct SarInputs {
  long n;
  double s, m;
  Series hold_c, hold_h, hold_l;
  In c, h, l;
  SarInputs(const BarFrame& f, std::span<const double> params)
      : n(period(param(params, kSarParams, 0), "SAR")),
        s(param(params, kSarParams, 1)),
        m(param(params, kSarParams, 2)),
        c(column(f.close, f.size, hold_c)),
        h(column(f.high, f.size, hold_h)),
        l(column(f.low, f.size, hold_l)) {}
};

}  // namespace

std::pair<Series, Series> sar(In high, In low, In close, long n, double s, double m) {
  Series value = new_series(high.size()), dir = new_series(high.size());
  sar_into(high, low, close, n, s, m, value.data(), dir.data());
  return {std::move(value), std::move(dir)};
}

std::pair<Series, Series> sar_full(const BarFrame& f, std::span<const double> params) {
  SarInputs in(f, params);
  return sar(in.h, in.l, in.c, in.n, in.s, in.m);
}

SeriesMap sar(const BarFrame& f, std::span<const double> params) {
  SarInputs in(f, params);
  Series value = new_series(f.size);
  sar_into(in.h, in.l, in.c, in.n, in.s, in.m, value.data(), nullptr);
  SeriesMap out;
  out.add("SAR", std::move(value));
  return out;
}

// ---- pivots ---------------------------------------------------------------------

namespace {
Pivot make_pivot(std::size_t i, double price, char kind, std::span<const std::int64_t> ts, bool confirmed = true) {
  std::int64_t t = i < ts.size() ? ts[i] : static_cast<std::int64_t>(i);
  return Pivot{static_cast<std::int64_t>(i), t, price, kind, confirmed};
}
}  // namespace

std::vector<Pivot> fractal_pivots(In high, In low, long kk, std::span<const std::int64_t> ts) {
  k::check_window("fractal_pivots", kk, 1);
  const std::size_t len = std::min(high.size(), low.size());
  const std::size_t w = static_cast<std::size_t>(kk);
  std::vector<Pivot> out;
  if (len <= 2 * w) return out;
  for (std::size_t i = w; i + w < len; ++i) {
    double h = high[i];
    bool is_high = !std::isnan(h);
    for (std::size_t j = i - w; is_high && j < i; ++j) is_high = high[j] < h;
    for (std::size_t j = i + 1; is_high && j <= i + w; ++j) is_high = high[j] <= h;
    double l = low[i];
    bool is_low = !std::isnan(l);
    for (std::size_t j = i - w; is_low && j < i; ++j) is_low = low[j] > l;
    for (std::size_t j = i + 1; is_low && j <= i + w; ++j) is_low = low[j] >= l;
    if (is_high) out.push_back(make_pivot(i, h, 'H', ts));
    if (is_low) out.push_back(make_pivot(i, l, 'L', ts));
  }
  return out;
}

std::vector<Pivot> zigzag(In high, In low, double pct, std::span<const std::int64_t> ts) {
  const std::size_t len = std::min(high.size(), low.size());
  std::vector<Pivot> out;
  if (len < 2) return out;
  enum class Dir { undecided, up, down } dir = Dir::undecided;
  double rh = high[0], rl = low[0];
  std::size_t rhi = 0, rli = 0;
  for (std::size_t i = 1; i < len; ++i) {
    const double h = high[i], l = low[i];
    switch (dir) {
      case Dir::undecided:
        if (h > rh) rh = h, rhi = i;
        if (l < rl) rl = l, rli = i;
        if (rh >= rl * (1.0 + pct)) {
          if (rli < rhi) {
            out.push_back(make_pivot(rli, rl, 'L', ts));
            dir = Dir::up;
          } else {
            out.push_back(make_pivot(rhi, rh, 'H', ts));
            dir = Dir::down;
          }
        }
        break;
      case Dir::up:
        if (h >= rh) {
          rh = h, rhi = i;
        } else if (l <= rh * (1.0 - pct)) {
          out.push_back(make_pivot(rhi, rh, 'H', ts));
          dir = Dir::down;
          rl = l, rli = i;
        }
        break;
      case Dir::down:
        if (l <= rl) {
          rl = l, rli = i;
        } else if (h >= rl * (1.0 + pct)) {
          out.push_back(make_pivot(rli, rl, 'L', ts));
          dir = Dir::up;
          rh = h, rhi = i;
        }
        break;
    }
  }
  if (dir == Dir::up) out.push_back(make_pivot(rhi, rh, 'H', ts, false));
  if (dir == Dir::down) out.push_back(make_pivot(rli, rl, 'L', ts, false));
  return out;
}

double default_zigzag_pct(In high, In low, In close, std::string_view period_name) {
  const bool weekly = period_name == "1w";
  const std::size_t window = weekly ? 60 : 120;
  const double lo = weekly ? 0.06 : 0.03, hi = weekly ? 0.25 : 0.15, fallback = weekly ? 0.10 : 0.05;
  Series a = primitives::atr(high, low, close, 14);
  const std::size_t len = a.size();
  std::vector<double> ratios;
  for (std::size_t i = len > window ? len - window : 0; i < len; ++i) {
    double r = i < close.size() && close[i] != 0.0 ? a[i] / close[i] : kNaN;
    if (!std::isnan(r)) ratios.push_back(r);
  }
  if (ratios.empty()) return fallback;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t mid = ratios.size() / 2;
  double median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2.0;
  return std::clamp(2.5 * median, lo, hi);
}

// ---- registry -------------------------------------------------------------------

namespace {
constexpr IndicatorEntry kEntries[] = {
    {"MA", "MA 移动平均线", "trend", "main", kMaParams, true, kMaOut, 2, &ma},
    {"EMA", "EMA 指数移动平均", "trend", "main", kEmaParams, true, kEmaOut, 2, &ema},
    {"BOLL", "BOLL 布林带", "volatility", "main", kBollParams, false, kBollOut, 2, &boll},
    {"SAR", "SAR 抛物线转向", "trend", "main", kSarParams, false, kSarOut, 2,
     static_cast<ComputeFn>(&sar)},
    {"VOL", "VOL 成交量", "volume", "sub", kVolParams, false, kVolOut, 0, &vol},
    {"MACD", "MACD 指数平滑异同移动平均", "trend", "sub", kMacdParams, false, kMacdOut, 2, &macd},
    {"KDJ", "KDJ 随机指标", "oscillator", "sub", kKdjParams, false, kKdjOut, 2, &kdj},
    {"RSI", "RSI 相对强弱", "oscillator", "sub", kRsiParams, true, kRsiOut, 2, &rsi},
    {"CCI", "CCI 顺势指标", "oscillator", "sub", kCciParams, false, kCciOut, 2, &cci},
    {"WR", "WR 威廉指标", "oscillator", "sub", kWrParams, false, kWrOut, 2, &wr},
    {"DMI", "DMI 趋向指标", "trend", "sub", kDmiParams, false, kDmiOut, 2, &dmi},
    {"OBV", "OBV 能量潮", "volume", "sub", kObvParams, false, kObvOut, 0, &obv},
    {"VR", "VR 成交量变异率", "volume", "sub", kVrParams, false, kVrOut, 0, &vr},
    {"VRATIO", "量比", "volume", "sub", kVratioParams, false, kVratioOut, 2, &vratio},
    {"TURN", "换手率", "volume", "sub", kTurnParams, false, kTurnOut, 2, &turn},
    {"ATR", "ATR 平均真实波幅", "volatility", "sub", kAtrParams, false, kAtrOut, 2, &atr_ind},
    {"PSY", "PSY 心理线", "sentiment", "sub", kPsyParams, false, kPsyOut, 2, &psy},
    {"BIAS", "BIAS 乖离率", "sentiment", "sub", kBiasParams, true, kBiasOut, 2, &bias},
    {"MTM", "MTM 动量", "oscillator", "sub", kMtmParams, false, kMtmOut, 2, &mtm},
};
}  // namespace

constinit const Registry REGISTRY{kEntries};

std::vector<std::string> output_keys(const IndicatorEntry& entry, std::span<const double> params) {
  std::vector<std::string> keys;
  if (entry.variadic) {
    auto key = [&](double v) {
      if (!std::isfinite(v)) return fmt::format("{}{}", entry.id, v);
      return fmt::format("{}{}", entry.id, static_cast<long long>(std::trunc(std::clamp(v, -1e18, 1e18))));
    };
    if (params.empty()) {
      for (const auto& p : entry.params) keys.push_back(key(p.default_value));
    }
    for (double v : params) keys.push_back(key(v));
  } else {
    for (const auto& o : entry.outputs) keys.emplace_back(o.key);
  }
  return keys;
}

}  // namespace qx::indicators
