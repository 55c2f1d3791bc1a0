// Drawing constructors: the only way the analyzers build the figures they
// ask the chart to draw (levels, lines, zones, markers, Fibonacci fans,
// volume profiles). Each constructor fixes the record's six fields (kind,
// points, pane, role, text, data), rounds every value to the drawing
// precision and refuses values that are not finite numbers.
//
// Callers: the analyzers (through Analyzer::run, which sets the precision).
//
// Thread-safety: the drawing precision is per thread (thread-local), so
// concurrent analyses of securities with different precisions never disturb
// each other; an analysis runs on one thread from set_precision to its last
// drawing. PrecisionScope switches it temporarily (indicator panes).
//
// Errors: a NaN, infinite or absent value raises std::invalid_argument
// "drawing value is NaN"; a polyline of fewer than two points raises
// std::invalid_argument "polyline needs >= 2 points". Both are analyzer
// faults (the request answers 500 and nothing is cached).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/analysis.h"

namespace qx::analysis {

using schemas::AnalysisDrawing;
using schemas::DrawingPoint;

// Sets the drawing precision (decimals, 2 until set) of this thread.
void set_precision(int decimals);
int precision();

// Sets a precision until the scope ends, then restores the previous one.
class PrecisionScope {
 public:
  explicit PrecisionScope(int decimals) : saved_(precision()) { set_precision(decimals); }
  ~PrecisionScope() { set_precision(saved_); }
  PrecisionScope(const PrecisionScope&) = delete;
  PrecisionScope& operator=(const PrecisionScope&) = delete;

 private:
  int saved_;
};

// The value rounded to the drawing precision, half to even on the double's
// exact value (0.125 -> 0.12, 2.675 -> 2.67). Raises "drawing value is NaN"
// for NaN, infinities and nullopt.
double round_value(std::optional<double> value);

// A point: the timestamp as is, the value rounded (round_value).
DrawingPoint pt(std::int64_t ts, double value);

// Kind "hline": one point (ts, value). `data` is null unless given (support
// and resistance lines pass {"strength": s}).
AnalysisDrawing hline(double value, std::string role, std::int64_t ts, std::optional<std::string> text = std::nullopt,
                      const Json* data = nullptr);
// Kind "segment"; the only constructor with a pane (an upper-case indicator
// id such as "MACD" for an indicator pane).
AnalysisDrawing segment(DrawingPoint a, DrawingPoint b, std::string role, std::string pane = "main",
                        std::optional<std::string> text = std::nullopt);
// Kind "ray" from a through b to the right edge.
AnalysisDrawing ray(DrawingPoint a, DrawingPoint b, std::string role, std::optional<std::string> text = std::nullopt);
// Kind "polyline"; raises "polyline needs >= 2 points" for fewer than two.
AnalysisDrawing polyline(std::vector<DrawingPoint> points, std::string role,
                         std::optional<std::string> text = std::nullopt);
// Kind "rect": top-left (earlier, higher) and bottom-right (later, lower).
AnalysisDrawing rect(DrawingPoint top_left, DrawingPoint bottom_right, std::string role,
                     std::optional<std::string> text = std::nullopt);
// Kind "zone": as rect, drawn filled without border.
AnalysisDrawing zone(DrawingPoint top_left, DrawingPoint bottom_right, std::string role,
                     std::optional<std::string> text = std::nullopt);
// Kind "label": the caption alone at the point.
AnalysisDrawing label(DrawingPoint at, std::string text, std::string role = "label");
// Kind "marker" at a bar; data {"position": position, "shape": shape}.
// position is "above" or "below"; shape "arrow" or "text".
AnalysisDrawing marker(DrawingPoint at, std::string role, std::string_view position,
                       std::optional<std::string> text = std::nullopt, std::string_view shape = "arrow");

// One level of a Fibonacci fan (price already rounded by the caller).
struct FibLevel {
  double ratio = 0;
  double price = 0;
};
// Kind "fib", role "fib_level"; data {"levels": [{ratio, price}...],
// "direction": "up" | "down"}.
AnalysisDrawing fib(DrawingPoint a, DrawingPoint b, const std::vector<FibLevel>& levels, std::string_view direction);
// Kind "vprofile", role "value_area"; data = the given object (bins, poc,
// val, vah, side, width_ratio).
AnalysisDrawing vprofile(DrawingPoint start, DrawingPoint end, const Json& data);

}  // namespace qx::analysis
