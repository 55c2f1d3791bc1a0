// The money-flow signals: their definitions as users and the alert rules see
// them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/screener/screen_lang.h"
#include "services/screener/signal_defs.h"

namespace qx::screener {
namespace {

TEST(SignalDefs, SixDefinitionsInOrderWithTheirParamsInDisplayOrder) {
  struct Row {
    const char* id;
    const char* key;
    const char* name;
    std::size_t rules;
    std::vector<std::string> params;
  };
  const Row rows[] = {
      {"S1", "bottom_volume", "底部放量", 4, {"ret_120d_pct", "range60_pct", "dist_low250_pct", "vol_ratio_20"}},
      {"S2", "chip_concentration", "筹码集中", 2,
       {"holders_dec_periods", "holders_chg_pct", "chip_conc90_chg20_pct", "chip_conc90_pct"}},
      {"S3", "low_volume_pullback", "缩量回调", 4, {"surge_change_pct", "surge_vol_ratio", "pullback_pct", "shrink_ratio"}},
      {"S4", "steady_inflow", "资金持续流入", 3, {"main_pos_days_5", "main_net_5d_float_pct", "ret_5d_pct"}},
      {"S5", "lhb_inst_inflow", "龙虎榜机构净流入", 3, {"inst_buy_count", "net_ratio", "net_min"}},
      {"S6", "turnover_spike", "换手率异常", 3, {"turnover_ma60_pct", "multiple", "min_turnover_pct", "change_pct"}},
  };
  ASSERT_EQ(DEFS().size(), 6u);
  ASSERT_EQ(BY_ID().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(rows[i].id);
    const SignalDef& d = DEFS()[i];
    EXPECT_EQ(d.id, rows[i].id);
    EXPECT_EQ(d.key, rows[i].key);
    EXPECT_EQ(d.name, rows[i].name);
    EXPECT_EQ(signal_name(d.id), rows[i].name);
    EXPECT_EQ(d.rules_text.size(), rows[i].rules);
    EXPECT_FALSE(d.description.empty());
    std::vector<std::string> keys;
    for (auto it = d.params->begin(); it != d.params->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, rows[i].params);
    EXPECT_EQ(BY_ID().at(d.id), &d);
  }
  // The minimum net buy is shown as a floating-point number.
  EXPECT_TRUE((*find_signal("S5")->params)["net_min"].is_number_float());
  EXPECT_EQ(dump_json((*find_signal("S3")->params)["pullback_pct"]), "[3,12]");
  EXPECT_EQ(find_signal("S7"), nullptr);
  EXPECT_EQ(signal_name("s1"), "");
}

}  // namespace
}  // namespace qx::screener
