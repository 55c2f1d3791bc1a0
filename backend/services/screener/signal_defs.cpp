/*
 * Builds the table of signal definitions on first use and serves it in two ways: as a list in
 * display order and through a lookup by id. The lookup stores pointers into the list rather than
 * copies, so both views show the same objects, which live until the program ends.
 */
#include "services/screener/signal_defs.h"

#include <nlohmann/json.hpp>

namespace qx::screener {
namespace {

// An object with its keys in the given order (the project's Json keeps
// insertion order).
std::shared_ptr<const Json> ordered(std::initializer_list<std::pair<const char*, Json>> items) {
  // Keys are appended in the order of the list; a repeated key would keep its first place and take
  // the last value.
  Json out = Json::object();
  for (const auto& [k, v] : items) out[k] = v;
  return std::make_shared<const Json>(std::move(out));
}

// Each entry is filled by position, so its values must follow the field order of SignalDef. A
// threshold appears twice, in the rule text and in the params, and both must change together.
std::vector<SignalDef> build() {
  std::vector<SignalDef> out;
  out.push_back({"S1", "bottom_volume", "底部放量", "长期下跌或横盘之后，股价位置偏低时突然放量收阳。",
                 {"前期弱势：120 日跌幅 ≥ 20%，或前 60 日振幅 ≤ 25%", "位置偏低：收盘价距 250 日最低价 ≤ 30%",
                  "放量：成交量 ≥ 20 日均量的 2.5 倍", "收阳：收盘价高于开盘价且当天上涨，不是一字板"},
                 ordered({{"ret_120d_pct", -20}, {"range60_pct", 25}, {"dist_low250_pct", 30}, {"vol_ratio_20", 2.5}})});
  out.push_back({"S2", "chip_concentration", "筹码集中", "股东户数连续减少，同时筹码分布在近 20 日内明显变集中。",
                 {"股东户数连续 2 期以上减少，最近一期减少 5% 以上", "90% 筹码集中度 20 日内下降 15% 以上，且低于 20%"},
                 ordered({{"holders_dec_periods", 2},
                          {"holders_chg_pct", -5},
                          {"chip_conc90_chg20_pct", -15},
                          {"chip_conc90_pct", 20}})});
  out.push_back({"S3", "low_volume_pullback", "缩量回调", "放量上涨之后回调幅度不大，成交量明显萎缩，股价仍在 20 日线上方。",
                 {"3–10 个交易日前有一天放量上涨（涨幅 ≥ 5%，成交量 ≥ 20 日均量 2 倍）", "此后从最高收盘价回调 3%–12%",
                  "最近 3 日平均成交量 ≤ 放量那天的一半", "收盘价不低于 20 日线，最低价不低于 20 日线的 98%"},
                 ordered({{"surge_change_pct", 5},
                          {"surge_vol_ratio", 2},
                          {"pullback_pct", Json::array({3, 12})},
                          {"shrink_ratio", 0.5}})});
  out.push_back({"S4", "steady_inflow", "资金持续流入", "主力资金连续多日净流入，但股价涨得不多。",
                 {"近 5 日至少 4 天主力净流入", "5 日主力净流入 ≥ 流通市值的 0.5%", "5 日涨跌幅在 -3% 到 5% 之间"},
                 ordered({{"main_pos_days_5", 4}, {"main_net_5d_float_pct", 0.5}, {"ret_5d_pct", Json::array({-3, 5})}})});
  // net_ratio is a fraction, 0.02 for the 2% in the rule text, while params ending in _pct hold
  // percent; net_min 30000000 is the text's 3000 万.
  out.push_back({"S5", "lhb_inst_inflow", "龙虎榜机构净流入", "龙虎榜上有多家机构专用席位在买方，机构合计净买额较大。",
                 {"至少 2 家机构专用席位在买方", "机构净买额为正", "机构净买额 ≥ 当日成交额的 2%，或 ≥ 3000 万"},
                 ordered({{"inst_buy_count", 2}, {"net_ratio", 0.02}, {"net_min", 30000000.0}})});
  out.push_back({"S6", "turnover_spike", "换手率异常", "平时换手率很低的股票，当天换手率突然放大到平时的数倍。",
                 {"此前 60 日平均换手率 ≤ 3%", "当日换手率 ≥ 平时的 3 倍且 ≥ 3%", "当日跌幅不超过 3%"},
                 ordered({{"turnover_ma60_pct", 3}, {"multiple", 3}, {"min_turnover_pct", 3}, {"change_pct", -3}})});
  return out;
}

}  // namespace

const std::vector<SignalDef>& DEFS() {
  static const std::vector<SignalDef> defs = build();
  return defs;
}

const std::map<std::string, const SignalDef*, std::less<>>& BY_ID() {
  static const auto by_id = [] {
    std::map<std::string, const SignalDef*, std::less<>> m;
    // The pointers stay valid because the list is const and never grows after build().
    for (const auto& d : DEFS()) m.emplace(d.id, &d);
    return m;
  }();
  return by_id;
}

const SignalDef* find_signal(std::string_view id) {
  const auto& m = BY_ID();
  // The transparent comparator std::less<> lets a string_view be looked up without building a
  // std::string.
  const auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace qx::screener
