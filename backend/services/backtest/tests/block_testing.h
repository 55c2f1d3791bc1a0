// Helpers shared by the block-language tests.
#pragma once
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>

#include "core/base/json.h"

namespace qx::backtest::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// JSON text written in a test, read through the project's reader.
inline Json J(std::string_view text) {
  Json v = parse_json(text);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

}  // namespace qx::backtest::testing
