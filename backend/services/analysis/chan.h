// The layered price structure of Chan theory in its simplified standard
// form: containment merging of bars, top and bottom fractals, strokes,
// segments (by the feature sequence, gaps not distinguished), centres (the
// overlap zone of three or more consecutive strokes), stroke strength (area
// of the MACD histogram) and the three types of turning points.
//
// Callers: the chan analyzer. Merging is causal: the merged bars of a prefix
// equal those of the full series except the prefix's last one.
// Stateless; safe to call from any thread.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace qx::analysis::chan {

struct Merged {
  double high, low;
  std::size_t i_start, i_end;  // first and last input bar merged in
  std::size_t i_high, i_low;   // input bars holding the high and the low
  bool operator==(const Merged&) const = default;
};

struct Fractal {
  bool top;       // top or bottom
  std::size_t m;  // merged bar
  std::size_t i;  // input bar of the extreme
  double price;
  bool operator==(const Fractal&) const = default;
};

struct Stroke {
  Fractal a, b;
  bool up() const { return !a.top; }
  double high() const { return a.price > b.price ? a.price : b.price; }
  double low() const { return a.price < b.price ? a.price : b.price; }
};

struct Segment {
  std::size_t first, end;  // strokes [first, end)
  bool up;                 // direction of its first stroke
  bool finished;
  bool operator==(const Segment&) const = default;
};

struct Center {
  std::size_t first, last;  // member strokes
  double zg, zd;            // zone top and bottom (first three strokes)
  double gg, dd;            // highest high and lowest low of all members
  std::vector<std::size_t> members;
};

struct Turn {
  int kind;               // 1, 2 or 3
  std::string_view bias;  // bull or bear
  std::size_t stroke;
  std::size_t i;  // bar
  double price;
  bool operator==(const Turn&) const = default;
};

// Merged bars over highs and lows in time order. Bars with a missing high or
// low are left out.
std::vector<Merged> merge_bars(std::span<const double> high, std::span<const double> low);
// Tops and bottoms of merged bars that have a neighbour on each side.
std::vector<Fractal> fractals(const std::vector<Merged>& merged);
// The fractals that end strokes: alternating kinds at least bi_min_gap merged
// bars apart, each beyond the previous one.
std::vector<Fractal> stroke_ends(const std::vector<Fractal>& fractals, long bi_min_gap = 4);
// Strokes between consecutive stroke ends.
std::vector<Stroke> strokes(const std::vector<Fractal>& ends);
std::vector<Segment> segments(const std::vector<Stroke>& strokes);
std::vector<Center> centers(const std::vector<Stroke>& strokes);
// Area of the MACD histogram along the stroke (positive part for an up
// stroke, negated negative part for a down one); missing values skipped.
double strength(const Stroke& stroke, std::span<const double> hist);
// Turning points sorted by (bar, kind).
std::vector<Turn> turns(const std::vector<Stroke>& strokes, const std::vector<Center>& centers,
                        std::span<const double> hist);

}  // namespace qx::analysis::chan
