#include "core/testing/zigzag_seed.h"

#include <cmath>
#include <utility>

#include "core/testing/backend_process.h"

namespace qx::testing {

nlohmann::json zigzag_seed(const std::optional<std::string>& bonus_day) {
  using json = nlohmann::json;
  json s;
  s["securities"] = json::array();
  for (auto [sym, name] : {std::pair{"SZ:000001", "平安银行"}, std::pair{"SZ:000002", "万科A"}}) {
    s["securities"].push_back({{"symbol", sym}, {"market", "cn"}, {"code", std::string(sym).substr(3)},
                               {"exchange", "SZ"}, {"type", "stock"}, {"name", name}, {"board", "main"},
                               {"is_st", false}, {"delisted", false}, {"currency", "CNY"}, {"lot_size", 100},
                               {"bar_adjust", "raw"}});
  }
  if (bonus_day)
    s["adj_factors"] = json::array({{{"symbol", "SZ:000002"}, {"ex_date", "2000-01-04"}, {"hfq_factor", 1.0}},
                                    {{"symbol", "SZ:000002"}, {"ex_date", *bonus_day}, {"hfq_factor", 2.0}}});
  s["bars_daily"] = json::array();
  const auto days = weekdays_ending("2024-06-28", 300);
  // The benchmark's rows, then the stocks': the seed tool writes each run of
  // rows of one shape at once, so rows of the two shapes taking turns day by
  // day would cost it one write per row.
  for (std::size_t i = 0; i < days.size(); ++i) {
    s["bars_daily"].push_back({{"symbol", "SH:000300"}, {"date", days[i]}, {"open", 3500}, {"high", 3500},
                               {"low", 3500}, {"close", 3500 + static_cast<double>(i)}, {"volume", 1e6},
                               {"source", "seed"}});
  }
  for (std::size_t i = 0; i < days.size(); ++i) {
    for (auto [sym, period] : {std::pair{"SZ:000001", 5.0}, std::pair{"SZ:000002", 7.0}}) {
      double c = std::round((10 + 2 * std::sin(static_cast<double>(i) * 7 / 5 / period)) * 100) / 100;
      if (bonus_day && sym == std::string("SZ:000002") && days[i] >= *bonus_day) c = std::round(c * 50) / 100;
      s["bars_daily"].push_back({{"symbol", sym}, {"date", days[i]}, {"open", c}, {"high", c * 1.01},
                                 {"low", c * 0.99}, {"close", c}, {"volume", 1e6}, {"amount", c * 1e6},
                                 {"turnover_pct", 1}, {"source", "seed"}});
    }
  }
  return s;
}

}  // namespace qx::testing
