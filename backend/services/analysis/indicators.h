// The indicator library and its registry: the 19 chart indicators (id,
// Chinese name, category, pane, parameters, outputs, precision, compute
// function), the parabolic SAR, and the price pivots (fractal and zigzag)
// that the analyzers and the divergence finder build on.
//
// Callers: the spec strings (indicator_spec.h) validate against REGISTRY and
// call the compute functions; the chart catalogue publishes REGISTRY and
// teaching(); the indicator states, the rating, the analyzers, the screener
// features and the backtest block language call the library functions and
// output_keys directly.
//
// REGISTRY is constant-initialised and immutable; teaching() loads the
// shipped texts once (thread-safe). Every function is stateless and safe to
// call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "services/analysis/primitives.h"

namespace qx::indicators {

using primitives::In;
using primitives::Series;

// Named output series in a fixed order (an indicator's outputs in registry
// order; compute_indicators' keys in spec order).
struct NamedSeries {
  std::string key;
  Series values;
};

class SeriesMap {
 public:
  void add(std::string key, Series values) { items_.push_back({std::move(key), std::move(values)}); }
  // Null when absent.
  const Series* find(std::string_view key) const;
  // Throws std::out_of_range when absent.
  const Series& at(std::string_view key) const;
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::vector<NamedSeries>& items() { return items_; }

 private:
  std::vector<NamedSeries> items_;
};

// One parameter of an indicator. (`default` is a C++ keyword, hence
// `default_value`.)
struct ParamDef {
  std::string_view key;
  std::string_view label;
  double default_value = 0;
  double min = 1;
  double max = 250;
  double step = 1;
  bool integer = true;
};

// One output line; `kind` is "line", "bar" (histogram) or "dot". For a
// variadic indicator the single output is a pattern ("MA{n}").
struct OutputDef {
  std::string_view key;
  std::string_view label;
  std::string_view kind = "line";
};

// Computes an indicator over a frame; `params` are the parameter values in
// registry order (missing trailing ones take the defaults; for a variadic
// indicator, the periods, none meaning the defaults). Periods are used as
// whole numbers (truncated). Returns output name (without the id) to series
// of the frame's length. Raises BAD_REQUEST only for a period below 1 or not
// a number (the spec parser never passes one).
using ComputeFn = SeriesMap (*)(const BarFrame& frame, std::span<const double> params);

struct IndicatorEntry {
  std::string_view id;        // upper case
  std::string_view name;      // Chinese display name
  std::string_view category;  // trend, oscillator, volume, volatility, sentiment
  std::string_view pane;      // main (over the price chart) or sub
  std::span<const ParamDef> params;
  bool variadic = false;
  std::span<const OutputDef> outputs;
  int precision = 2;  // decimals shown
  ComputeFn compute = nullptr;
};

// The catalogue in its fixed order; lookup by upper-case id.
class Registry {
 public:
  constexpr explicit Registry(std::span<const IndicatorEntry> entries) : entries_(entries) {}
  // Null for an unknown id (ids are upper case; no case folding here).
  const IndicatorEntry* find(std::string_view id) const;
  // Throws std::out_of_range for an unknown id.
  const IndicatorEntry& at(std::string_view id) const;
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::span<const IndicatorEntry> entries_;
};

extern const Registry REGISTRY;

// Output keys for the given parameter values: for a variadic entry the id
// followed by each value as a whole number, in the given order ("MA10",
// "MA5"; no values means the default periods, as in the compute function);
// otherwise the entry's output keys in order.
std::vector<std::string> output_keys(const IndicatorEntry& entry, std::span<const double> params);

// Teaching texts of one indicator.
struct Teaching {
  std::string what;
  std::string how_to_read;
  std::string limits;
  std::string formula;
};

// Id to texts, parsed once per process from the shipped indicator_teaching.json
// (compiled into the library). An id without an entry is absent from the map
// (the catalogue shows four empty texts for it).
const std::map<std::string, Teaching, std::less<>>& teaching();

// ---- compute functions (see ComputeFn) -------------------------------------
SeriesMap ma(const BarFrame& f, std::span<const double> params);
SeriesMap ema(const BarFrame& f, std::span<const double> params);
SeriesMap boll(const BarFrame& f, std::span<const double> params);
SeriesMap sar(const BarFrame& f, std::span<const double> params);
SeriesMap vol(const BarFrame& f, std::span<const double> params);
SeriesMap macd(const BarFrame& f, std::span<const double> params);
SeriesMap kdj(const BarFrame& f, std::span<const double> params);
SeriesMap rsi(const BarFrame& f, std::span<const double> params);
SeriesMap cci(const BarFrame& f, std::span<const double> params);
SeriesMap wr(const BarFrame& f, std::span<const double> params);
SeriesMap dmi(const BarFrame& f, std::span<const double> params);
SeriesMap obv(const BarFrame& f, std::span<const double> params);
SeriesMap vr(const BarFrame& f, std::span<const double> params);
SeriesMap vratio(const BarFrame& f, std::span<const double> params);
SeriesMap turn(const BarFrame& f, std::span<const double> params);
SeriesMap atr_ind(const BarFrame& f, std::span<const double> params);
SeriesMap psy(const BarFrame& f, std::span<const double> params);
SeriesMap bias(const BarFrame& f, std::span<const double> params);
SeriesMap mtm(const BarFrame& f, std::span<const double> params);

// ---- library functions with fixed uses elsewhere ---------------------------

// One RSI line: SMA(max(d, 0), n, 1) / SMA(|d|, n, 1) x 100 with d the change
// from the previous close; first value on the second bar.
Series rsi_one(In close, long n);
// One WR line over n bars (missing where the window's high equals its low).
Series _wr(const BarFrame& f, long n);

// Parabolic stop-and-reverse: (SAR, direction with 1 up / -1 down). s and m
// are percentages (step and cap of the acceleration factor). All missing
// when n < 2 or there are fewer than n + 1 bars; otherwise missing before
// bar n - 1. Missing prices are not guarded against.
std::pair<Series, Series> sar(In high, In low, In close, long n = 10, double s = 2, double m = 20);
// sar over a frame with SAR's parameters (N, S, M; defaults for missing ones).
std::pair<Series, Series> sar_full(const BarFrame& f, std::span<const double> params);

// ---- price pivots -------------------------------------------------------------

struct Pivot {
  std::int64_t i = 0;   // bar index
  std::int64_t ts = 0;  // the bar's ts when a timestamp series was given, else i
  double price = 0;     // high for a high pivot, low for a low pivot
  char kind = 'H';      // 'H' or 'L'
  bool confirmed = true;
  bool operator==(const Pivot&) const = default;
};

// Bars whose high (low) stands strictly above (below) the k bars before it
// and not below (above) the k bars after it; ordered by bar, 'H' before 'L'
// on one bar. A window holding a missing value fails the test. Raises
// BAD_REQUEST for k < 1.
std::vector<Pivot> fractal_pivots(In high, In low, long k = 5, std::span<const std::int64_t> ts = {});
// Alternating highs and lows separated by moves of at least pct (a fraction);
// the last, still open swing is appended unconfirmed.
std::vector<Pivot> zigzag(In high, In low, double pct, std::span<const std::int64_t> ts = {});
// The zigzag fraction for a series: 2.5 x the median ATR(14)/close of the
// last 120 bars, clipped to 0.03..0.15 (fallback 0.05); for period "1w" the
// last 60 bars, 0.06..0.25, fallback 0.10.
double default_zigzag_pct(In high, In low, In close, std::string_view period = "1d");

}  // namespace qx::indicators
