#include "services/analysis/chan.h"

#include <algorithm>
#include <cmath>

namespace qx::analysis::chan {
namespace {
bool contain(double h1, double l1, double h2, double l2) { return (h2 <= h1 && l2 >= l1) || (h2 >= h1 && l2 <= l1); }
}  // namespace

std::vector<Merged> merge_bars(std::span<const double> high, std::span<const double> low) {
  std::vector<Merged> out;
  const std::size_t n = std::min(high.size(), low.size());
  bool up = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double h = high[i], l = low[i];
    if (std::isnan(h) || std::isnan(l)) continue;
    if (!out.empty() && contain(out.back().high, out.back().low, h, l)) {
      Merged& m = out.back();
      const double nh = up ? std::max(m.high, h) : std::min(m.high, h);
      const double nl = up ? std::max(m.low, l) : std::min(m.low, l);
      if (nh != m.high) m.high = nh, m.i_high = i;
      if (nl != m.low) m.low = nl, m.i_low = i;
      m.i_end = i;
      continue;
    }
    if (!out.empty()) up = h > out.back().high;
    out.push_back(Merged{h, l, i, i, i, i});
  }
  return out;
}

std::vector<Fractal> fractals(const std::vector<Merged>& mb) {
  std::vector<Fractal> out;
  for (std::size_t m = 1; m + 1 < mb.size(); ++m) {
    const Merged &a = mb[m - 1], &b = mb[m], &c = mb[m + 1];
    if (b.high > a.high && b.high > c.high) {
      out.push_back(Fractal{true, m, b.i_high, b.high});
    } else if (b.low < a.low && b.low < c.low) {
      out.push_back(Fractal{false, m, b.i_low, b.low});
    }
  }
  return out;
}

std::vector<Fractal> stroke_ends(const std::vector<Fractal>& fx, long gap) {
  std::vector<Fractal> out;
  for (const auto& f : fx) {
    if (out.empty()) {
      out.push_back(f);
      continue;
    }
    Fractal& last = out.back();
    if (f.top == last.top) {
      if (f.top ? f.price > last.price : f.price < last.price) last = f;
    } else if (static_cast<long>(f.m) - static_cast<long>(last.m) >= gap &&
               (f.top ? f.price > last.price : f.price < last.price)) {
      out.push_back(f);
    }
  }
  return out;
}

std::vector<Stroke> strokes(const std::vector<Fractal>& ends) {
  std::vector<Stroke> out;
  for (std::size_t k = 0; k + 1 < ends.size(); ++k) out.push_back(Stroke{ends[k], ends[k + 1]});
  return out;
}

std::vector<Segment> segments(const std::vector<Stroke>& st) {
  std::vector<Segment> out;
  const std::size_t count = st.size();
  std::size_t s = 0;
  struct Elem {
    double high, low;
    std::size_t idx;
  };
  while (s < count) {
    const bool up = st[s].up();
    std::vector<Elem> seq;
    bool hit = false;
    std::size_t restart = 0;
    for (std::size_t j = s + 1; j < count; j += 2) {
      Elem e{st[j].high(), st[j].low(), j};
      if (!seq.empty() && contain(seq.back().high, seq.back().low, e.high, e.low)) {
        Elem& l = seq.back();
        if (up) {
          if (e.high > l.high) l.high = e.high, l.idx = j;
          l.low = std::max(l.low, e.low);
        } else {
          if (e.low < l.low) l.low = e.low, l.idx = j;
          l.high = std::min(l.high, e.high);
        }
        continue;
      }
      seq.push_back(e);
      if (seq.size() < 3) continue;
      const Elem &a = seq[seq.size() - 3], &b = seq[seq.size() - 2], &c = seq[seq.size() - 1];
      const bool turn = up ? (b.high > a.high && b.high > c.high && b.low > a.low && b.low > c.low)
                           : (b.high < a.high && b.high < c.high && b.low < a.low && b.low < c.low);
      if (!turn) continue;
      hit = true;
      restart = b.idx;
      break;
    }
    if (!hit) {
      out.push_back(Segment{s, count, up, false});
      break;
    }
    if (restart - s >= 3) {
      out.push_back(Segment{s, restart, up, true});
      s = restart;
    } else {
      s = s + 1;
    }
  }
  return out;
}

std::vector<Center> centers(const std::vector<Stroke>& st) {
  std::vector<Center> out;
  std::size_t k = 0;
  while (k + 2 < st.size()) {
    double zg = std::min({st[k].high(), st[k + 1].high(), st[k + 2].high()});
    double zd = std::max({st[k].low(), st[k + 1].low(), st[k + 2].low()});
    if (zg <= zd) {
      ++k;
      continue;
    }
    Center c{k, k + 2, zg, zd, std::max({st[k].high(), st[k + 1].high(), st[k + 2].high()}),
             std::min({st[k].low(), st[k + 1].low(), st[k + 2].low()}), {k, k + 1, k + 2}};
    std::size_t j = k + 3;
    while (j < st.size() && st[j].low() < zg && st[j].high() > zd) {
      c.gg = std::max(c.gg, st[j].high());
      c.dd = std::min(c.dd, st[j].low());
      c.members.push_back(j);
      c.last = j;
      ++j;
    }
    out.push_back(std::move(c));
    k = j;
  }
  return out;
}

double strength(const Stroke& s, std::span<const double> hist) {
  double sum = 0;
  for (std::size_t i = s.a.i; i <= s.b.i && i < hist.size(); ++i) {
    const double v = hist[i];
    if (std::isnan(v)) continue;
    if (s.up() && v > 0) sum += v;
    if (!s.up() && v < 0) sum -= v;
  }
  return sum;
}

std::vector<Turn> turns(const std::vector<Stroke>& st, const std::vector<Center>& cs, std::span<const double> hist) {
  std::vector<Turn> t1;
  for (std::size_t ci = 1; ci < cs.size(); ++ci) {
    const Center &c = cs[ci], &p = cs[ci - 1];
    for (const bool bull : {true, false}) {
      if (bull ? !(c.zg < p.zd) : !(c.zd > p.zg)) continue;
      const Stroke& leave = st[c.last];
      if (leave.up() == bull) continue;  // bull wants a down stroke, bear an up one
      std::size_t e = c.first;
      bool found = false;
      while (e > 0) {
        --e;
        if (st[e].up() == leave.up()) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      const Stroke& enter = st[e];
      const bool beyond = bull ? leave.b.price < enter.b.price : leave.b.price > enter.b.price;
      if (beyond && strength(leave, hist) < strength(enter, hist))
        t1.push_back(Turn{1, bull ? "bull" : "bear", c.last, leave.b.i, leave.b.price});
    }
  }
  std::vector<Turn> out = t1;
  for (const bool bull : {true, false}) {
    for (const auto& t : t1) {
      if ((t.bias == "bull") != bull || t.stroke + 2 >= st.size()) continue;
      const Stroke &k = st[t.stroke], &k2 = st[t.stroke + 2];
      if (bull ? k2.b.price > k.b.price : k2.b.price < k.b.price)
        out.push_back(Turn{2, t.bias, t.stroke + 2, k2.b.i, k2.b.price});
    }
  }
  for (const auto& c : cs) {
    const std::size_t j = c.last + 1;
    if (j >= st.size()) continue;
    const Stroke &last = st[c.last], &next = st[j];
    if (last.up() && last.b.price > c.zg && !next.up() && next.low() > c.zg) {
      out.push_back(Turn{3, "bull", j, next.b.i, next.b.price});
    } else if (!last.up() && last.b.price < c.zd && next.up() && next.high() < c.zd) {
      out.push_back(Turn{3, "bear", j, next.b.i, next.b.price});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Turn& a, const Turn& b) {
    if (a.i != b.i) return a.i < b.i;
    return a.kind < b.kind;
  });
  return out;
}

}  // namespace qx::analysis::chan
