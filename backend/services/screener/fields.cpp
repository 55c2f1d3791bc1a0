/*
 * Holds the fixed table of screening fields and answers every question about them from it: lookup
 * by key, selection by market, column order and storage kinds of the feature table, and the
 * catalogue served to users. The table's row order carries through to the field lists, the
 * catalogue and most of the feature columns, so moving a row moves all three. The key index and
 * the column list are built from the table on first use and then kept for the life of the process.
 * Just the catalogue's choice lists reach the database, with a fresh query at each call.
 */
#include "services/screener/fields.h"

#include <algorithm>
#include <map>

#include "core/db/duck.h"
#include "schemas/screener.h"

namespace qx::screener {
namespace {

constexpr FieldMarkets kCn = FieldMarkets::cn;
constexpr FieldMarkets kUs = FieldMarkets::us;
constexpr FieldMarkets kBoth = FieldMarkets::both;

// Labels and descriptions are the texts users see.
constexpr std::array<Field, kFieldCount> kFields = {{
    {"sw_l1_name", "申万一级行业", "industry", "none", kCn, "申万一级行业名称", FieldType::enumeration, false},
    {"gics_sector", "GICS 行业", "industry", "none", kUs, "GICS 一级行业", FieldType::enumeration, false},
    {"is_st", "ST", "event", "bool", kCn, "是否 ST（当前状态，历史行近似）", FieldType::boolean, false},
    {"list_days", "上市交易天数", "event", "days", kBoth, "截至当天的日 K 线根数", FieldType::number, false},
    {"close", "收盘价", "price", "price", kBoth, "当天收盘价", FieldType::number, false},
    {"change_pct", "涨跌幅", "price", "pct", kBoth, "当天涨跌幅", FieldType::number, true},
    {"ret_5d_pct", "5 日涨跌幅", "price", "pct", kBoth, "相对 5 个交易日前收盘价的涨跌幅", FieldType::number, true},
    {"ret_20d_pct", "20 日涨跌幅", "price", "pct", kBoth, "相对 20 个交易日前收盘价的涨跌幅", FieldType::number, true},
    {"ret_60d_pct", "60 日涨跌幅", "price", "pct", kBoth, "相对 60 个交易日前收盘价的涨跌幅", FieldType::number, true},
    {"ret_120d_pct", "120 日涨跌幅", "price", "pct", kBoth, "相对 120 个交易日前收盘价的涨跌幅", FieldType::number, true},
    {"ret_250d_pct", "250 日涨跌幅", "price", "pct", kBoth, "相对 250 个交易日前收盘价的涨跌幅", FieldType::number, true},
    {"ytd_pct", "年初至今涨跌幅", "price", "pct", kBoth, "相对上一年最后一个交易日收盘价", FieldType::number, true},
    {"dist_high250_pct", "距 250 日最高价", "price", "pct", kBoth, "收盘价相对 250 日最高价，≤ 0", FieldType::number, true},
    {"dist_low250_pct", "距 250 日最低价", "price", "pct", kBoth, "收盘价相对 250 日最低价，≥ 0", FieldType::number, true},
    {"range60_pct", "前 60 日振幅", "price", "pct", kBoth, "不含当天的 60 日最高 / 最低之比，用于识别平台", FieldType::number, false},
    {"breakout_60", "突破前 60 日高点", "price", "bool", kBoth, "收盘价高于前 60 日最高价", FieldType::boolean, false},
    {"new_high_250", "创 250 日新高", "price", "bool", kBoth, "最高价高于前 250 日最高价", FieldType::boolean, false},
    {"atr14_pct", "平均波幅占比", "price", "pct", kBoth, "ATR(14) ÷ 收盘价", FieldType::number, false},
    {"vol20_pct", "20 日年化波动率", "price", "pct", kBoth, "20 日对数收益标准差 × √250", FieldType::number, false},
    {"limit_up", "涨停", "event", "bool", kCn, "收盘价等于涨停价", FieldType::boolean, false},
    {"limit_down", "跌停", "event", "bool", kCn, "收盘价等于跌停价", FieldType::boolean, false},
    {"limit_streak", "连续涨停天数", "event", "count", kCn, "截至当天连续涨停的天数", FieldType::number, false},
    {"limit_up_count_250", "近一年涨停次数", "event", "count", kCn, "最近 250 个交易日内收盘涨停的天数", FieldType::number, false},
    {"zt_broken", "炸板", "event", "bool", kCn, "最高价触及涨停价但收盘未封住", FieldType::boolean, false},
    {"ma5", "MA5", "trend", "price", kBoth, "5 日收盘均线", FieldType::number, false},
    {"ma10", "MA10", "trend", "price", kBoth, "10 日收盘均线", FieldType::number, false},
    {"ma20", "MA20", "trend", "price", kBoth, "20 日收盘均线", FieldType::number, false},
    {"ma60", "MA60", "trend", "price", kBoth, "60 日收盘均线", FieldType::number, false},
    {"ma120", "MA120", "trend", "price", kBoth, "120 日收盘均线", FieldType::number, false},
    {"ma250", "MA250", "trend", "price", kBoth, "250 日收盘均线", FieldType::number, false},
    {"dist_ma20_pct", "偏离 MA20", "trend", "pct", kBoth, "收盘价相对 MA20", FieldType::number, true},
    {"dist_ma60_pct", "偏离 MA60", "trend", "pct", kBoth, "收盘价相对 MA60", FieldType::number, true},
    {"dist_ma250_pct", "偏离 MA250", "trend", "pct", kBoth, "收盘价相对 MA250", FieldType::number, true},
    {"ma_bull_align", "均线多头排列", "trend", "bool", kBoth, "MA5 > MA10 > MA20 > MA60", FieldType::boolean, false},
    {"ma_bear_align", "均线空头排列", "trend", "bool", kBoth, "MA5 < MA10 < MA20 < MA60", FieldType::boolean, false},
    {"ma60_slope20_pct", "MA60 近 20 日变化", "trend", "pct", kBoth, "MA60 相对 20 个交易日前", FieldType::number, true},
    {"slope20_pct", "20 日回归斜率", "trend", "pct", kBoth, "20 日线性回归斜率 × 20 ÷ 收盘价", FieldType::number, true},
    {"macd_dif", "MACD DIF", "trend", "price", kBoth, "MACD(12,26,9) 的 DIF", FieldType::number, false},
    {"macd_dea", "MACD DEA", "trend", "price", kBoth, "MACD(12,26,9) 的 DEA", FieldType::number, false},
    {"macd_hist", "MACD 柱", "trend", "price", kBoth, "MACD(12,26,9) 的柱", FieldType::number, false},
    {"macd_golden_3", "3 日内 MACD 金叉", "trend", "bool", kBoth, "最近 3 天内 DIF 上穿 DEA", FieldType::boolean, false},
    {"macd_bottom_div_10", "10 日内确认的 MACD 底背离", "trend", "bool", kBoth, "最近 10 天内确认的 MACD 底背离", FieldType::boolean, false},
    {"macd_top_div_10", "10 日内确认的 MACD 顶背离", "trend", "bool", kBoth, "最近 10 天内确认的 MACD 顶背离", FieldType::boolean, false},
    {"rsi6", "RSI(6)", "trend", "none", kBoth, "6 日相对强弱指标", FieldType::number, false},
    {"rsi14", "RSI(14)", "trend", "none", kBoth, "14 日相对强弱指标", FieldType::number, false},
    {"kdj_j", "KDJ 的 J 值", "trend", "none", kBoth, "KDJ(9,3,3) 的 J", FieldType::number, false},
    {"adx14", "ADX", "trend", "none", kBoth, "DMI(14,6) 的 ADX", FieldType::number, false},
    {"seq_up_count", "上涨计数（神奇数字）", "trend", "count", kBoth, "收盘价连续高于 4 个交易日前收盘价的天数", FieldType::number, false},
    {"seq_down_count", "下跌计数（神奇数字）", "trend", "count", kBoth, "收盘价连续低于 4 个交易日前收盘价的天数", FieldType::number, false},
    {"oversold_yang_5", "5 日内出现超跌首阳", "trend", "bool", kCn, "最近 5 个交易日内出现过超跌首阳：深跌、明显低于成交量加权成本线、反复收在阶段低位之后的第一根阳线", FieldType::boolean, false},
    {"boll_pctb", "布林 %B", "trend", "ratio", kBoth, "收盘价在布林带中的位置", FieldType::number, false},
    {"boll_bw_rank_pct", "布林带宽分位", "trend", "pct", kBoth, "布林带宽在近 120 日中的分位", FieldType::number, false},
    {"rs_rank_120", "120 日相对强度排名", "trend", "pct", kBoth, "120 日涨跌幅在同市场全部股票中的百分位", FieldType::number, false},
    {"mkt_above_ma50", "大盘在 50 日线上方", "trend", "bool", kBoth, "A 股看沪深 300，美股看标普 500", FieldType::boolean, false},
    {"volume", "成交量（股）", "volume", "count", kBoth, "当天成交量", FieldType::number, false},
    {"amount", "成交额", "volume", "money", kBoth, "当天成交额（美股为收盘价 × 成交量的近似）", FieldType::number, false},
    {"amount_ma20", "20 日平均成交额", "volume", "money", kBoth, "20 日平均成交额", FieldType::number, false},
    {"vol_ratio_5", "量比（对 5 日均量）", "volume", "x", kBoth, "当天成交量 ÷ 前 5 日平均成交量", FieldType::number, false},
    {"vol_ratio_20", "对 20 日均量的倍数", "volume", "x", kBoth, "当天成交量 ÷ 前 20 日平均成交量", FieldType::number, false},
    {"turnover_pct", "换手率", "volume", "pct", kCn, "当天换手率", FieldType::number, false},
    {"turnover_ma60_pct", "前 60 日平均换手率", "volume", "pct", kCn, "不含当天的 60 日平均换手率", FieldType::number, false},
    {"main_net", "当日主力净流入", "flow", "money", kCn, "当日主力净流入", FieldType::number, true},
    {"main_pct", "主力净占比", "flow", "pct", kCn, "主力净流入占成交额比例", FieldType::number, true},
    {"main_net_5d", "5 日主力净流入", "flow", "money", kCn, "最近 5 个有数据的交易日合计", FieldType::number, true},
    {"main_net_20d", "20 日主力净流入", "flow", "money", kCn, "最近 20 个有数据的交易日合计", FieldType::number, true},
    {"main_pos_days_5", "近 5 日净流入天数", "flow", "count", kCn, "最近 5 天主力净流入为正的天数", FieldType::number, false},
    {"main_net_5d_float_pct", "5 日净流入占流通市值", "flow", "pct", kCn, "5 日主力净流入 ÷ 流通市值", FieldType::number, true},
    {"rz_balance_chg_5d_pct", "融资余额 5 日变化", "flow", "pct", kCn, "融资余额相对 5 个交易日前", FieldType::number, true},
    {"lhb_today", "当日上龙虎榜", "event", "bool", kCn, "当天上了龙虎榜", FieldType::boolean, false},
    {"lhb_inst_net", "龙虎榜机构净买额", "flow", "money", kCn, "龙虎榜机构专用席位净额，没上榜为空", FieldType::number, true},
    {"total_mv", "总市值", "size", "money", kBoth, "总市值（美股为周更值按收盘价折算的近似）", FieldType::number, false},
    {"float_mv", "流通市值", "size", "money", kCn, "流通市值", FieldType::number, false},
    {"pe_ttm", "市盈率 TTM", "valuation", "x", kBoth, "亏损时为负", FieldType::number, false},
    {"pb", "市净率", "valuation", "x", kCn, "市净率", FieldType::number, false},
    {"ps_ttm", "市销率 TTM", "valuation", "x", kCn, "市销率 TTM", FieldType::number, false},
    {"pe_rank_3y_pct", "PE 三年分位", "valuation", "pct", kCn, "PE 在近 750 个交易日中的分位，PE ≤ 0 时为空", FieldType::number, false},
    {"pb_rank_3y_pct", "PB 三年分位", "valuation", "pct", kCn, "PB 在近 750 个交易日中的分位", FieldType::number, false},
    {"dividend_yield_pct", "股息率（近 12 个月）", "valuation", "pct", kCn, "近 12 个月每股现金分红 ÷ 收盘价", FieldType::number, false},
    {"revenue_yoy_pct", "营收同比", "growth", "pct", kBoth, "最新一期营收同比", FieldType::number, true},
    {"net_profit_yoy_pct", "净利润同比", "growth", "pct", kBoth, "最新一期净利润同比", FieldType::number, true},
    {"net_profit_qoq_pct", "净利润环比", "growth", "pct", kCn, "最新一期净利润环比", FieldType::number, true},
    {"np_yoy_pos_q", "近 4 期净利润同比为正的期数", "growth", "count", kBoth, "0–4", FieldType::number, false},
    {"eps", "每股收益（报告期累计）", "growth", "none", kCn, "最新一期累计每股收益", FieldType::number, false},
    {"roe_pct", "ROE（报告期累计）", "quality", "pct", kCn, "最新一期累计 ROE", FieldType::number, false},
    {"roe_ann_pct", "ROE（年化，近似）", "quality", "pct", kCn, "报告期 ROE 按月数年化", FieldType::number, false},
    {"gross_margin_pct", "毛利率", "quality", "pct", kCn, "最新一期毛利率", FieldType::number, false},
    {"ocf_to_eps", "每股经营现金流 ÷ 每股收益", "quality", "x", kCn, "每股收益 ≤ 0 时为空", FieldType::number, false},
    {"chip_profit_ratio", "获利比例", "chips", "ratio", kCn, "筹码模型估算的获利比例", FieldType::number, false},
    {"chip_conc90_pct", "90% 筹码集中度", "chips", "pct", kCn, "90% 筹码的价格区间宽度占比", FieldType::number, false},
    {"chip_conc90_chg20_pct", "集中度 20 日变化", "chips", "pct", kCn, "负数表示更集中", FieldType::number, true},
    {"chip_avg_cost_dist_pct", "现价相对平均成本", "chips", "pct", kCn, "收盘价相对筹码平均成本", FieldType::number, true},
    {"holders_chg_pct", "最近一期股东户数变化", "chips", "pct", kCn, "股东户数相对上一期", FieldType::number, true},
    {"holders_dec_periods", "股东户数连续减少期数", "chips", "count", kCn, "从最近一期往前连续减少的期数", FieldType::number, false},
    {"days_to_earnings", "距下次财报", "event", "days", kBoth, "到下一次财报披露的自然日数", FieldType::number, false},
    {"days_to_unlock", "距下次解禁", "event", "days", kCn, "到下一次限售解禁的自然日数", FieldType::number, false},
    {"unlock_ratio_pct", "下次解禁占流通股比例", "event", "pct", kCn, "下一次解禁数量占流通股比例", FieldType::number, false},
    {"days_to_ex_div", "距下次除息", "event", "days", kBoth, "到下一次除息的自然日数", FieldType::number, false},
    {"hot_rank_em", "东财人气排名", "event", "count", kCn, "当天东财人气榜排名，不在前 100 为空", FieldType::number, false},
}};

// Number fields stored as integers; a number field missing from this list becomes a real column.
// The unit doesn't decide it: volume has the unit count but isn't listed, so it is real. Entries
// are matched by exact key, so renaming a field in the table means renaming it here too, or its
// column silently turns from integer to real.
constexpr std::array<std::string_view, 12> kIntegerColumns = {
    "list_days",      "limit_streak",  "limit_up_count_250", "seq_up_count",   "seq_down_count",
    "main_pos_days_5", "np_yoy_pos_q", "holders_dec_periods", "days_to_earnings", "days_to_unlock",
    "days_to_ex_div", "hot_rank_em"};

// Tells build_columns which registry fields to hold back from the main block, since ADDED_COLUMNS
// sit behind computed_at in the feature table.
bool is_added(std::string_view key) {
  return std::find(ADDED_COLUMNS.begin(), ADDED_COLUMNS.end(), key) != ADDED_COLUMNS.end();
}

// The field type decides first, and the integer list is consulted for numbers alone. So limit_up
// gives boolean, limit_streak gives integer and pe_ttm gives real.
ColumnKind kind_of_field(const Field& f) {
  if (f.type == FieldType::enumeration) return ColumnKind::text;
  if (f.type == FieldType::boolean) return ColumnKind::boolean;
  const bool integer = std::find(kIntegerColumns.begin(), kIntegerColumns.end(), f.key) != kIntegerColumns.end();
  return integer ? ColumnKind::integer : ColumnKind::real;
}

// Lays out the table in four steps: 3 identity columns, the 94 registry fields outside
// ADDED_COLUMNS, computed_at, then the 4 added ones, 102 in all. Counting from 0, sw_l1_name lands
// at 3, computed_at at 97 and oversold_yang_5 at 101.
std::vector<FeatureColumn> build_columns() {
  std::vector<FeatureColumn> out = {{"symbol", ColumnKind::text}, {"date", ColumnKind::date}, {"market", ColumnKind::text}};
  for (const auto& f : kFields) {
    // Without this test the four added fields would be listed twice, once here in registry order
    // and once more after computed_at.
    if (!is_added(f.key)) out.push_back({f.key, kind_of_field(f)});
  }
  out.push_back({"computed_at", ColumnKind::timestamp});
  // The lookup result is dereferenced unchecked, so every key in ADDED_COLUMNS must also have a
  // row in the registry. Calling find_field here is fine during the first build, as its index
  // depends on the registry alone and not on the column list.
  for (const auto key : ADDED_COLUMNS) out.push_back({key, kind_of_field(*find_field(key))});
  return out;
}

// Turns a text into its enum value by position: the third entry of texts becomes the enumerator
// with value 2. This relies on E's enumerators counting up from 0 in the same order as texts.
template <class E>
E value_of(std::string_view text) {
  const auto& texts = schema::ValueSet<E>::texts;
  // The text has to be one of E's texts. An absent one raises no error but yields the value
  // texts.size(), so a new category or unit in the registry must be in the schema's list as well.
  return static_cast<E>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

}  // namespace

// Each test excludes the opposite market, which lets fields marked both pass either way. Names are
// compared exactly, so any other market, or "CN" in capitals, carries no field.
bool Field::in_market(std::string_view market) const {
  if (market == "cn") return markets != FieldMarkets::us;
  if (market == "us") return markets != FieldMarkets::cn;
  return false;
}

// The order is fixed with cn first, and field_defs copies it into the catalogue entry as it is.
std::vector<std::string> Field::market_list() const {
  switch (markets) {
    case FieldMarkets::cn:
      return {"cn"};
    case FieldMarkets::us:
      return {"us"};
    // Leaves the switch for the shared return below. With no default case, compilers that warn
    // about unhandled enumerators can point here when a market is added.
    case FieldMarkets::both:
      break;
  }
  return {"cn", "us"};
}

// These words must stay among the texts of schemas::FieldKind, because field_defs converts them
// back to an enum through value_of.
std::string_view Field::type_text() const {
  switch (type) {
    case FieldType::boolean:
      return "bool";
    case FieldType::enumeration:
      return "enum";
    case FieldType::number:
      break;
  }
  return "number";
}

// The span views the constant table itself, so it and pointers to its elements stay valid for the
// whole run.
std::span<const Field> fields() { return kFields; }

// The key must match exactly; an unknown one gives nullptr, which callers have to check before
// use. The pointer leads into the constant table, so nobody owns or frees it.
const Field* find_field(std::string_view key) {
  // Built once, on the first call; the language makes that initialisation safe when several
  // threads arrive together. The map's keys view string literals, so they never dangle.
  static const std::map<std::string_view, const Field*> index = [] {
    std::map<std::string_view, const Field*> m;
    // emplace keeps the first entry of a key, so if two rows shared one, lookups would return the
    // earlier row while fields() still listed both.
    for (const auto& f : kFields) m.emplace(f.key, &f);
    return m;
  }();
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// Of the 98 rows, 40 are for cn alone, 1 for us alone and 57 for both, so "cn" yields 97 fields
// and "us" 58. An unrecognised market yields an empty list, unlike no market, which yields all.
std::vector<const Field*> fields_for(std::optional<std::string_view> market) {
  std::vector<const Field*> out;
  for (const auto& f : kFields) {
    if (!market || f.in_market(*market)) out.push_back(&f);
  }
  return out;
}

// The list is built on the first call and never changed afterwards, so the returned span stays
// valid and later calls cost nothing.
std::span<const FeatureColumn> FEATURE_COLUMNS() {
  static const std::vector<FeatureColumn> columns = build_columns();
  return columns;
}

// Scans the full column list rather than the registry, so that symbol, date, market and
// computed_at are found too. A result of real doesn't prove the column exists, since unknown names
// give the same answer.
ColumnKind column_kind(std::string_view name) {
  for (const auto& c : FEATURE_COLUMNS()) {
    if (c.name == name) return c.kind;
  }
  return ColumnKind::real;
}

// Has one entry per enumeration field in the registry. A new enumeration field needs its own line
// here, otherwise field_defs gives it no choices.
std::optional<EnumSource> ENUM_SOURCE(std::string_view key) {
  if (key == "sw_l1_name") return EnumSource{"sw_l1_name", "cn"};
  if (key == "gics_sector") return EnumSource{"gics_sector", "us"};
  return std::nullopt;
}

// Builds the entries in registry order. With a single market one choice query runs, with no market
// two, and with an unrecognised market none, as there are no fields to describe.
std::vector<schemas::FieldDef> field_defs(db::DuckDB& duck, std::optional<std::string_view> market) {
  std::vector<schemas::FieldDef> out;
  for (const Field* f : fields_for(market)) {
    schemas::FieldDef d;
    d.key = std::string(f->key);
    // Lists every market that carries the field, not just the one asked for: close shows cn and us
    // even in a catalogue for us.
    for (const auto& m : f->market_list()) d.markets.push_back(value_of<schemas::ScreenMarket>(m));
    d.label = std::string(f->label);
    d.category = value_of<schemas::FieldCategory>(f->category);
    d.unit = value_of<schemas::FieldUnit>(f->unit);
    d.type = value_of<schemas::FieldKind>(f->type_text());
    d.description = std::string(f->description);
    d.is_signed = f->is_signed;
    // Number and boolean fields skip this block, so their enum_values keep the default of a new
    // FieldDef.
    if (const auto src = ENUM_SOURCE(f->key)) {
      // The column name is a constant of the registry, never request text.
      const std::string sql = "SELECT DISTINCT " + std::string(src->column) +
                              " AS v FROM securities WHERE market = ? AND type = 'stock' AND " +
                              std::string(src->column) + " IS NOT NULL ORDER BY v";
      std::vector<std::string> values;
      // Binds the market of the field's source, not the caller's argument, which may be absent. In
      // a catalogue without a market, sw_l1_name therefore still draws on cn stocks and
      // gics_sector on us stocks.
      for (const auto& row : duck.rows(sql, {std::string(src->market)})) values.push_back(row[0].as_text());
      d.enum_values = std::move(values);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qx::screener
