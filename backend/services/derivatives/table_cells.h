// Cells of a source or stored table as optional values: a missing column, a
// null cell or a number that is not finite reads as nullopt. Shared by the
// futures, positioning, funding and prediction-market modules.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/table.h"

namespace qx::derivatives::cells {

inline std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

inline std::optional<double> number(const Table& t, std::string_view col, std::size_t i) {
  const Column* c = t.find(col);
  return c ? finite(c->number(i)) : std::nullopt;
}

inline std::optional<std::string> text(const Table& t, std::string_view col, std::size_t i) {
  const Column* c = t.find(col);
  if (!c) return std::nullopt;
  auto v = c->text(i);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace qx::derivatives::cells
