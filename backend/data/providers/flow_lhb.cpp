// The dragon-tiger list of the Eastmoney data centre: the daily list of stocks
// with unusual moves, the institutions' trading in them, and the buying and
// selling seats of one stock on one day. All three are data-centre reports
// (flow_dc.h) filtered by trade date.
#include <string>
#include <vector>

#include "data/normalize.h"
#include "data/providers/flow_dc.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx::prov {

namespace {

constexpr std::string_view kLhb = "em.stock_lhb_detail_em";
constexpr std::string_view kInst = "em.stock_lhb_jgmmtj_em";
constexpr std::string_view kSeats = "em.stock_lhb_stock_detail_em";

constexpr WireField kLhbFields[] = {
    {"TRADE_DATE", "上榜日", Raw::Text, true},
    {"SECURITY_CODE", "代码", Raw::Text, true},
    {"EXPLANATION", "上榜原因", Raw::Text},
    {"SECURITY_NAME_ABBR", "名称", Raw::Text},
    {"EXPLAIN", "解读", Raw::Text},
    {"CLOSE_PRICE", "收盘价"},
    {"CHANGE_RATE", "涨跌幅"},
    {"BILLBOARD_NET_AMT", "龙虎榜净买额"},
    {"BILLBOARD_BUY_AMT", "龙虎榜买入额"},
    {"BILLBOARD_SELL_AMT", "龙虎榜卖出额"},
    {"BILLBOARD_DEAL_AMT", "龙虎榜成交额"},
    {"ACCUM_AMOUNT", "市场总成交额"},
    {"DEAL_NET_RATIO", "净买额占总成交比"},
    {"TURNOVERRATE", "换手率"},
    {"FREE_MARKET_CAP", "流通市值"},
};

constexpr WireField kInstFields[] = {
    {"TRADE_DATE", "上榜日期", Raw::Text, true},
    {"SECURITY_CODE", "代码", Raw::Text, true},
    {"BUY_TIMES", "买方机构数"},
    {"SELL_TIMES", "卖方机构数"},
    {"BUY_AMT", "机构买入总额"},
    {"SELL_AMT", "机构卖出总额"},
    {"NET_BUY_AMT", "机构买入净额"},
    {"ACCUM_AMOUNT", "市场总成交额"},
    {"EXPLANATION", "上榜原因", Raw::Text},
};

constexpr WireField kSeatFields[] = {
    {"OPERATEDEPT_NAME", "交易营业部名称", Raw::Text, true},
    {"BUY", "买入金额"},
    {"SELL", "卖出金额"},
    {"NET", "净额"},
};

std::string range_filter(std::string_view impl, const Json& params) {
  auto start = iso_of_date8(date8_param(impl, params, "start"));
  auto end = iso_of_date8(date8_param(impl, params, "end"));
  return "(TRADE_DATE<='" + end + "')(TRADE_DATE>='" + start + "')";
}

// ---- the list ----------------------------------------------------------------

RawAnswer fetch_lhb(const Json& params, const FetchContext& ctx) {
  DcRequest r;
  r.impl = kLhb;
  r.source = "em";
  r.report = "RPT_DAILYBILLBOARD_DETAILSNEW";
  r.params = {{"sortColumns", "SECURITY_CODE,TRADE_DATE"}, {"sortTypes", "1,-1"},
              {"columns", columns_of(kLhbFields)}, {"source", "WEB"}, {"client", "WEB"},
              {"filter", range_filter(kLhb, params)}};
  return dc_fetch(r, kLhbFields, ctx);
}

constexpr OutCol kLhbOut[] = {
    {"date", Out::Date}, {"symbol", Out::Text}, {"reason", Out::Text}, {"name", Out::Text},
    {"interpretation", Out::Text}, {"close", Out::Num}, {"change_pct", Out::Num}, {"net_buy", Out::Num},
    {"buy_amount", Out::Num}, {"sell_amount", Out::Num}, {"lhb_amount", Out::Num}, {"market_amount", Out::Num},
    {"net_buy_ratio_pct", Out::Num}, {"turnover_pct", Out::Num}, {"float_mv", Out::Num}};

Column empty_text_for_null(const Column& c) {
  Column out = convert(c, Out::Text);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out.is_null(i)) {
      out.str[i].clear();
      out.valid[i] = 1;
    }
  return out;
}

std::optional<Table> normalize_lhb(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(
      t, {{"上榜日", "date"}, {"代码", "code"}, {"上榜原因", "reason"}, {"名称", "name"},
          {"解读", "interpretation"}, {"收盘价", "close"}, {"涨跌幅", "change_pct"}, {"龙虎榜净买额", "net_buy"},
          {"龙虎榜买入额", "buy_amount"}, {"龙虎榜卖出额", "sell_amount"}, {"龙虎榜成交额", "lhb_amount"},
          {"市场总成交额", "market_amount"}, {"净买额占总成交比", "net_buy_ratio_pct"}, {"换手率", "turnover_pct"},
          {"流通市值", "float_mv"}});
  out.set(cn_symbol_column(out.col("code")));
  auto typed_t = typed(std::move(out), kLhbOut);
  typed_t.set(empty_text_for_null(typed_t.col("reason")));
  constexpr std::string_view keys[] = {"date", "symbol", "reason"};
  return first_per_key(drop_null(drop_null(std::move(typed_t), "date"), "symbol"), keys);
}

// ---- institutions --------------------------------------------------------------

RawAnswer fetch_inst(const Json& params, const FetchContext& ctx) {
  DcRequest r;
  r.impl = kInst;
  r.source = "em";
  r.report = "RPT_ORGANIZATION_TRADE_DETAILS";
  r.params = {{"sortColumns", "NET_BUY_AMT,TRADE_DATE,SECURITY_CODE"}, {"sortTypes", "-1,-1,1"},
              {"columns", columns_of(kInstFields)}, {"source", "WEB"}, {"client", "WEB"},
              {"filter", range_filter(kInst, params)}};
  return dc_fetch(r, kInstFields, ctx);
}

constexpr OutCol kInstOut[] = {
    {"date", Out::Date}, {"symbol", Out::Text}, {"inst_buy_count", Out::Num}, {"inst_sell_count", Out::Num},
    {"inst_buy", Out::Num}, {"inst_sell", Out::Num}, {"inst_net", Out::Num}, {"market_amount", Out::Num},
    {"reason", Out::Text}};

std::optional<Table> normalize_inst(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  auto out = data::rename_and_select(
      t, {{"上榜日期", "date"}, {"代码", "code"}, {"买方机构数", "inst_buy_count"}, {"卖方机构数", "inst_sell_count"},
          {"机构买入总额", "inst_buy"}, {"机构卖出总额", "inst_sell"}, {"机构买入净额", "inst_net"},
          {"市场总成交额", "market_amount"}, {"上榜原因", "reason"}});
  out.set(cn_symbol_column(out.col("code")));
  auto typed_t = typed(std::move(out), kInstOut);
  typed_t.set(empty_text_for_null(typed_t.col("reason")));
  constexpr std::string_view keys[] = {"date", "symbol"};
  return first_per_key(drop_null(drop_null(std::move(typed_t), "date"), "symbol"), keys);
}

// ---- seats -----------------------------------------------------------------------

// One side's seats; the site's "no data" answer is an empty side, any other
// failure propagates and fails the attempt.
Table fetch_side(std::string_view side, const std::string& code, const std::string& date_iso, const FetchContext& ctx,
                 bool first) {
  DcRequest r;
  r.impl = kSeats;
  r.source = "em";
  r.report = side == "buyer" ? "RPT_BILLBOARD_DAILYDETAILSBUY" : "RPT_BILLBOARD_DAILYDETAILSSELL";
  r.params = {{"sortColumns", side == "buyer" ? "BUY" : "SELL"}, {"sortTypes", "-1"}, {"columns", "ALL"},
              {"source", "WEB"}, {"client", "WEB"},
              {"filter", "(TRADE_DATE='" + date_iso + "')(SECURITY_CODE=\"" + code + "\")"}};
  r.first_paced = first;
  auto t = dc_fetch(r, kSeatFields, ctx);
  // The rank is the seat's place in the site's order.
  Column rank("序号", ColType::F64);
  for (std::size_t i = 0; i < t.rows(); ++i) rank.push(static_cast<double>(i + 1));
  Column side_col("side", ColType::Text);
  for (std::size_t i = 0; i < t.rows(); ++i) side_col.push_text(std::string(side));
  std::vector<Column> cols;
  cols.push_back(std::move(side_col));
  cols.push_back(std::move(rank));
  for (auto& c : t.columns()) cols.push_back(std::move(c));
  return Table(std::move(cols));
}

RawAnswer fetch_seats(const Json& params, const FetchContext& ctx) {
  auto symbol = cn_symbol_param(kSeats, params);
  auto code = data::code_of(symbol);
  auto date_iso = iso_of_date8(date8_param(kSeats, params, "date"));
  auto buyers = fetch_side("buyer", code, date_iso, ctx, true);
  auto sellers = fetch_side("seller", code, date_iso, ctx, false);
  // Buyers first, then sellers, in one raw table.
  auto& bc = buyers.columns();
  const auto& sc = sellers.columns();
  for (std::size_t k = 0; k < bc.size(); ++k) {
    for (std::size_t i = 0; i < sc[k].size(); ++i) {
      if (sc[k].is_null(i)) bc[k].push_null();
      else if (bc[k].type == ColType::Text) bc[k].push_text(sc[k].str[i]);
      else bc[k].push(sc[k].f64[i]);
    }
  }
  return Table(std::move(bc));
}

constexpr OutCol kSeatOut[] = {{"side", Out::Text},       {"rank", Out::Int},        {"seat_name", Out::Text},
                               {"seat_type", Out::Text},  {"buy_amount", Out::Num},  {"sell_amount", Out::Num},
                               {"net", Out::Num}};

std::optional<Table> normalize_seats(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) return empty_of(kSeatOut);
  auto out = data::rename_and_select(t, {{"side", "side"}, {"序号", "rank"}, {"交易营业部名称", "seat_name"},
                                         {"买入金额", "buy_amount"}, {"卖出金额", "sell_amount"}, {"净额", "net"}});
  auto names = convert(out.col("seat_name"), Out::Text);
  Column type("seat_type", ColType::Text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto n = names.text(i);
    std::string_view v = n ? *n : std::string_view{};
    if (v.find("机构专用") != std::string_view::npos) type.push_text("institution");
    else if (v.find("股通专用") != std::string_view::npos) type.push_text("hk_connect");
    else type.push_text("branch");
  }
  out.set(std::move(type));
  return typed(std::move(out), kSeatOut);
}

}  // namespace

void bind_flow_lhb() {
  bind_impl(kLhb, fetch_lhb, normalize_lhb);
  bind_impl(kInst, fetch_inst, normalize_inst);
  bind_impl(kSeats, fetch_seats, normalize_seats);
}

}  // namespace qx::prov
