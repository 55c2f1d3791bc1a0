#include "services/analysis/drawings.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "core/base/numbers.h"

namespace qx::analysis {

namespace {
thread_local int tl_precision = 2;

AnalysisDrawing make(std::string kind, std::vector<DrawingPoint> points, std::string role,
                     std::optional<std::string> text, std::string pane = "main") {
  AnalysisDrawing d;
  d.kind = std::move(kind);
  d.points = std::move(points);
  d.pane = std::move(pane);
  d.role = std::move(role);
  d.text = std::move(text);
  return d;
}
}  // namespace

void set_precision(int decimals) { tl_precision = decimals; }
int precision() { return tl_precision; }

double round_value(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) throw std::invalid_argument("drawing value is NaN");
  return round_half_even(*value, tl_precision);
}

DrawingPoint pt(std::int64_t ts, double value) { return DrawingPoint{ts, round_value(value)}; }

AnalysisDrawing hline(double value, std::string role, std::int64_t ts, std::optional<std::string> text,
                      const Json* data) {
  AnalysisDrawing d = make("hline", {pt(ts, value)}, std::move(role), std::move(text));
  if (data) d.data = *data;
  return d;
}

AnalysisDrawing segment(DrawingPoint a, DrawingPoint b, std::string role, std::string pane,
                        std::optional<std::string> text) {
  return make("segment", {a, b}, std::move(role), std::move(text), std::move(pane));
}

AnalysisDrawing ray(DrawingPoint a, DrawingPoint b, std::string role, std::optional<std::string> text) {
  return make("ray", {a, b}, std::move(role), std::move(text));
}

AnalysisDrawing polyline(std::vector<DrawingPoint> points, std::string role, std::optional<std::string> text) {
  if (points.size() < 2) throw std::invalid_argument("polyline needs >= 2 points");
  return make("polyline", std::move(points), std::move(role), std::move(text));
}

AnalysisDrawing rect(DrawingPoint top_left, DrawingPoint bottom_right, std::string role,
                     std::optional<std::string> text) {
  return make("rect", {top_left, bottom_right}, std::move(role), std::move(text));
}

AnalysisDrawing zone(DrawingPoint top_left, DrawingPoint bottom_right, std::string role,
                     std::optional<std::string> text) {
  return make("zone", {top_left, bottom_right}, std::move(role), std::move(text));
}

AnalysisDrawing label(DrawingPoint at, std::string text, std::string role) {
  return make("label", {at}, std::move(role), std::move(text));
}

AnalysisDrawing marker(DrawingPoint at, std::string role, std::string_view position, std::optional<std::string> text,
                       std::string_view shape) {
  AnalysisDrawing d = make("marker", {at}, std::move(role), std::move(text));
  d.data = Json{{"position", position}, {"shape", shape}};
  return d;
}

AnalysisDrawing fib(DrawingPoint a, DrawingPoint b, const std::vector<FibLevel>& levels, std::string_view direction) {
  AnalysisDrawing d = make("fib", {a, b}, "fib_level", std::nullopt);
  Json lv = Json::array();
  for (const auto& l : levels) {
    if (!std::isfinite(l.ratio) || !std::isfinite(l.price)) throw std::invalid_argument("drawing value is NaN");
    lv.push_back(Json{{"ratio", l.ratio}, {"price", l.price}});
  }
  d.data = Json{{"levels", std::move(lv)}, {"direction", direction}};
  return d;
}

AnalysisDrawing vprofile(DrawingPoint start, DrawingPoint end, const Json& data) {
  AnalysisDrawing d = make("vprofile", {start, end}, "value_area", std::nullopt);
  d.data = data;
  return d;
}

}  // namespace qx::analysis
