/*
 * Builds the summary cards for one symbol: money flow, leverage, options, cost basis, latest
 * financials and company facts, chosen by market and by whether the security is a stock or an ETF.
 * build_summary looks up the security, fetches the US or Hong Kong profile once, then runs a
 * builder per card through a wrapper that turns the exceptions it lists into a card with a note,
 * so the other cards still appear. A builder's block joins the page in call order, and its part
 * goes into the map that merge_meta folds into the answer's meta. The option hooks are the one
 * piece of state kept here between calls.
 */
#include "services/market/stock_summary.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <typeinfo>
#include <variant>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/numbers.h"
#include "data/router/source_router.h"
#include "data/securities/lookup.h"
#include "data/store/securities_repo.h"
#include "services/analysis/bar_service.h"
#include "services/market/chips.h"
#include "services/market/fundamentals.h"
#include "services/market/stock_common.h"

namespace qx {

// Hands out one process-wide set of hooks by mutable reference, shared by all runtimes. Creating
// the static is thread-safe, but nothing here locks later writes to it, so fill the hooks before
// requests run. options_block tests each hook before calling it.
OptionLookups& option_lookups() {
  static OptionLookups lookups;
  return lookups;
}

namespace {

using schemas::SummaryBlock;
using schemas::SummaryItem;
using schemas::SummaryPoint;

// A missing, NaN or infinite value becomes JSON null, so builders can pass lookups straight in and
// the labelled row still appears without a number.
SummaryItem item(std::string label, std::optional<double> value, std::string fmt,
                 std::optional<std::string> hint = std::nullopt) {
  SummaryItem it;
  it.label = std::move(label);
  it.value = value && std::isfinite(*value) ? Json(*value) : Json();
  it.fmt = std::move(fmt);
  it.hint = std::move(hint);
  return it;
}

SummaryItem text_item(std::string label, std::optional<std::string> value) {
  SummaryItem it;
  it.label = std::move(label);
  it.value = value ? Json(*value) : Json();
  it.fmt = "text";
  return it;
}

std::string ymd(std::int32_t d) { return iso_date(d); }

// When row is set, part is set too, because fetch_profile stores the part first; profile_valuation
// dereferences part on that basis.
struct Profile {
  std::optional<Table> row;  // one row
  std::optional<PartMeta> part;
};

// Any market other than "us" is fetched as Hong Kong, so callers check the market first. A QxError
// becomes a note in part with no row, which lets the cards that only add profile items carry on
// without them.
Profile fetch_profile(Runtime& rt, const std::string& sym, const std::string& market) {
  Profile p;
  try {
    FetchResult r = fetch_cap(rt, market == "us" ? "us.profile" : "hk.profile", Json{{"symbol", sym}});
    p.part = fetch_part(r);
    if (r.df && !r.df->empty()) p.row = r.df->take({0});
  } catch (const QxError& e) {
    p.part = note_part("公司资料暂不可用：" + e.message());
  }
  return p;
}

std::optional<double> pnum(const Profile& p, std::string_view col) {
  return p.row ? num_at(*p.row, col, 0) : std::nullopt;
}
// An empty string counts as missing, so callers joining or showing text need only one test.
std::optional<std::string> ptext(const Profile& p, std::string_view col) {
  auto t = p.row ? text_at(*p.row, col, 0) : std::nullopt;
  if (t && t->empty()) return std::nullopt;
  return t;
}

// Either half may be empty. A part without a block still reports its source in the meta, and a
// block without a part shows up without adding an entry there.
struct BlockOut {
  std::optional<SummaryBlock> block;
  std::optional<PartMeta> part;
};

SummaryBlock make_block(std::string key, std::string title) {
  SummaryBlock b;
  b.key = std::move(key);
  b.title = std::move(title);
  return b;
}

BlockOut cn_flows_block(Runtime& rt, const std::string& sym) {
  auto v = build_flows(rt, sym, SERIES_DAYS);
  SummaryBlock b = make_block("flows", "资金流向");
  const auto& sums = v.data.sums;
  for (const auto& s : sums) b.items.push_back(item("近 " + std::to_string(s.days) + " 日主力净流入", s.main_net, "money_signed"));
  // The second window is picked by position, so this label is right only while sums[1] is the
  // five-day one. A shorter list gives null instead of reading past the end.
  b.items.push_back(item("近 5 日散户净流入", sums.size() > 1 ? sums[1].retail_net : std::nullopt, "money_signed"));
  for (const auto& d : v.data.history) b.series.push_back({d.date, d.main_net});
  b.series_label = "每日主力净流入";
  b.series_fmt = "money_signed";
  b.text = std::string(CALIBER_NOTE);
  if (v.data.history.empty()) b.note = "暂无资金流数据";
  return {b, part_meta_from(std::nullopt, v.meta.as_of, v.meta.delay, v.meta.stale)};
}

BlockOut hk_flows_block(Runtime& rt, const std::string& sym) {
  FetchResult r = fetch_cap(rt, "hk.southbound", Json{{"symbol", sym}});
  SummaryBlock b = make_block("flows", "南向资金（港股通）");
  // The conditional yields a Table by value, so this is a copy (or an empty table) whose lifetime
  // the reference extends to the end of the function.
  const Table& t = r.df ? *r.df : Table();
  if (t.empty()) {
    b.note = "不是港股通标的，或暂无南向持股数据";
    return {b, fetch_part(r)};
  }
  // L is the newest row and B the one 20 rows before it: with 60 rows, L is 59 and B is 39. With
  // 21 rows or fewer B is row 0, so the change then covers a shorter span. The empty case must
  // return first, since n - 1 would wrap around.
  const std::size_t n = t.rows(), L = n - 1, B = n > 21 ? n - 21 : 0;
  b.items.push_back(item("南向持股占比", num_at(t, "hold_pct", L), "pct"));
  auto lp = num_at(t, "hold_pct", L), bp = num_at(t, "hold_pct", B);
  // A difference of two percentages, hence percentage points: 5.2 now against 4.7 before shows
  // +0.5. Either end missing gives null.
  b.items.push_back(item("20 日占比变化", lp && bp ? finite(*lp - *bp) : std::nullopt, "pp_signed"));
  b.items.push_back(item("南向持股市值", num_at(t, "hold_value", L), "money"));
  b.items.push_back(item("持股市值 1 日变化", num_at(t, "chg_value_1d", L), "money_signed"));
  b.items.push_back(item("持股市值 5 日变化", num_at(t, "chg_value_5d", L), "money_signed"));
  b.items.push_back(item("持股市值 10 日变化", num_at(t, "chg_value_10d", L), "money_signed"));
  std::vector<schemas::SouthboundRow> rows;
  // Keeps the last 60 rows at most, starting at row 0 when there are fewer.
  for (std::size_t i = n > 60 ? n - 60 : 0; i < n; ++i) {
    auto d = date_at(t, "date", i);
    rows.push_back({iso_of(d.value_or(0)), num_at(t, "close", i), num_at(t, "hold_shares", i), std::nullopt,
                    std::nullopt, std::nullopt});
  }
  auto net = southbound_net(rows);
  // Starts at 1 because a daily change needs the day before, and the first row kept has none; 60
  // rows therefore give 59 points. net is read with the same index as rows.
  for (std::size_t i = 1; i < rows.size(); ++i) b.series.push_back({rows[i].date, net[i]});
  b.series_label = "每日南向增减持（估算，港元）";
  b.series_fmt = "money_signed";
  b.text = "数据截至 " + ymd(date_at(t, "date", L).value_or(0)) + "。每日增减持 = 持股数量变化 × 当日收盘价，是估算值。";
  return {b, fetch_part(r)};
}

BlockOut cn_leverage_block(Runtime& rt, const std::string& sym) {
  auto v = build_margin(rt, sym, SERIES_DAYS);
  SummaryBlock b = make_block("leverage", "融资融券");
  const auto& rows = v.data;
  if (rows.empty()) {
    // The same note goes to the card and to its part, so the reason for the gap also reaches the
    // merged meta.
    std::string note = v.meta.note.value_or("暂无融资融券数据");
    b.note = note;
    return {b, note_part(note, false)};
  }
  const auto& L = rows.back();
  // Five rows before the newest: with 10 rows, index 4 against index 9. With six rows or fewer the
  // first row is the base.
  const auto& B = rows[rows.size() > 6 ? rows.size() - 6 : 0];
  b.items.push_back(item("融资余额", L.rz_balance, "money"));
  b.items.push_back(item("5 日融资余额变化",
                         L.rz_balance && B.rz_balance ? finite(*L.rz_balance - *B.rz_balance) : std::nullopt,
                         "money_signed"));
  b.items.push_back(item("当日融资净额", L.rz_net, "money_signed"));
  b.items.push_back(item("融券余量", L.rq_balance_shares, "shares"));
  b.items.push_back(item("两融余额", L.rzrq_balance, "money"));
  for (const auto& d : rows) b.series.push_back({d.date, d.rz_balance});
  b.series_label = "融资余额";
  b.series_fmt = "money";
  b.text = "数据日期 " + L.date.iso();
  return {b, part_meta_from(std::nullopt, v.meta.as_of, v.meta.delay, v.meta.stale)};
}

BlockOut us_leverage_block(Runtime& rt, const std::string& sym, const Profile& prof) {
  FetchResult r = fetch_cap(rt, "us.short", Json{{"symbol", sym}});
  const Table& t = r.df ? *r.df : Table();
  // Guards the reads of row 0 below, so an empty answer still gives the same labelled rows with
  // null values.
  const bool has = !t.empty();
  SummaryBlock b = make_block("leverage", "做空与持股结构");
  b.items.push_back(item("做空占流通股", has ? num_at(t, "short_pct_float", 0) : std::nullopt, "pct"));
  b.items.push_back(item("回补天数", has ? num_at(t, "short_ratio_days", 0) : std::nullopt, "num"));
  b.items.push_back(item("做空股数", has ? num_at(t, "shares_short", 0) : std::nullopt, "shares"));
  // Ownership comes from the profile, not the short-interest fetch. Without a profile these two
  // rows are left out rather than shown as null.
  if (prof.row) {
    b.items.push_back(item("机构持股", pnum(prof, "inst_pct"), "pct"));
    b.items.push_back(item("内部人持股", pnum(prof, "insider_pct"), "pct"));
  }
  if (auto d = has ? date_at(t, "as_of", 0) : std::nullopt) b.text = "做空数据截至 " + ymd(*d);
  return {b, fetch_part(r)};
}

// Needs the chain_rows hook; iv_history is optional. The put/call ratios and total open interest
// cover the whole chain, while the at-the-money IV and max pain use the nearest expiry only.
BlockOut options_block(Runtime& rt, const std::string& sym) {
  SummaryBlock b = make_block("options", "期权");
  const auto& lk = option_lookups();
  if (!lk.chain_rows) {
    b.note = "暂无期权数据";
    return {b, std::nullopt};
  }
  OptionChain chain = lk.chain_rows(rt, sym);
  if (chain.rows.empty()) {
    b.note = "暂无期权数据";
    return {b, chain.part};
  }
  // Picks the earliest expiry at least one day away, so contracts expiring today do not set the
  // at-the-money IV or max pain when a later expiry exists. Rows without dte are skipped in this
  // pass.
  std::optional<std::int32_t> near;
  for (const auto& r : chain.rows) {
    if (r.dte && *r.dte >= 1 && (!near || r.expiry < *near)) near = r.expiry;
  }
  // No row had a dte of 1 or more, so the earliest expiry of any row is used. The chain is not
  // empty here, so near is set from now on and can be dereferenced.
  if (!near) {
    for (const auto& r : chain.rows) near = near ? std::min(*near, r.expiry) : r.expiry;
  }
  std::vector<OptionChainRow> near_rows;
  for (const auto& r : chain.rows) {
    if (r.expiry == *near) near_rows.push_back(r);
  }
  // Points into near_rows, which must not be changed while atm is in use. It stays null when the
  // chain has no underlying price.
  const OptionChainRow* atm = nullptr;
  if (chain.underlying_price) {
    for (const auto& r : near_rows) {
      // Strict comparison keeps the first row on a tie: at a price of 102.5, strikes 100 and 105
      // are equally near and the one listed earlier wins. The same holds between the call and the
      // put of one strike.
      if (!atm || std::abs(r.strike - *chain.underlying_price) < std::abs(atm->strike - *chain.underlying_price)) {
        atm = &r;
      }
    }
  }
  // A missing count adds zero, and any cp other than "C" is added to the put side.
  double call_oi = 0, put_oi = 0, call_vol = 0, put_vol = 0;
  for (const auto& r : chain.rows) {
    (r.cp == "C" ? call_oi : put_oi) += r.oi.value_or(0);
    (r.cp == "C" ? call_vol : put_vol) += r.volume.value_or(0);
  }
  IvHistory ivh = lk.iv_history ? lk.iv_history(rt, sym, 0) : IvHistory{};
  // Turns a fraction into a percentage, 0.25 to 25, keeping null as null.
  auto x100 = [](std::optional<double> v) { return v ? finite(*v * 100) : std::nullopt; };
  b.items.push_back(item("IV30", x100(chain.iv30), "pct"));
  b.items.push_back(item("IV Rank", ivh.ivr, "num", ivh.note));
  b.items.push_back(item("IV 百分位", ivh.ivp, "pct"));
  // An IV of exactly zero is treated as no value rather than shown as 0%.
  std::optional<double> atm_iv = atm && atm->iv && *atm->iv != 0 ? x100(atm->iv) : std::nullopt;
  b.items.push_back(item("最近到期（" + ymd(*near) + "）平值 IV", atm_iv, "pct"));
  // With no call open interest the ratio is null, which avoids dividing by zero; the volume ratio
  // follows the same rule.
  b.items.push_back(item("Put/Call 持仓比", call_oi ? finite(put_oi / call_oi) : std::nullopt, "ratio"));
  b.items.push_back(item("Put/Call 成交比", call_vol ? finite(put_vol / call_vol) : std::nullopt, "ratio"));
  b.items.push_back(item("未平仓合约总数", call_oi + put_oi, "shares"));
  b.items.push_back(item("最大痛点（" + ymd(*near) + "）", max_pain(near_rows), "price"));
  b.text = "Put/Call 比 > 1 表示看跌合约比看涨合约多；最大痛点是按持仓量算出的、让期权买方整体价值最小的行权价，只是统计量。";
  return {b, chain.part};
}

// Falls back to two decimals when there is no securities store or the symbol is not in it.
int decimals_for(Runtime& rt, const std::string& sym, std::optional<double> price) {
  auto sec = rt.securities ? rt.securities->get(sym) : std::nullopt;
  return sec ? price_precision(*sec, price) : 2;
}

// Mainland shares use the chip model; the other markets approximate cost from volume by price over
// 120 days. Errors from either path are left to the wrapper in build_summary.
BlockOut cost_block(Runtime& rt, const std::string& sym, const std::string& market) {
  if (market == "cn") {
    ChipsAnswer c = build_chips(rt, sym);
    SummaryBlock b = make_block("cost", "历史成本（筹码）");
    const int dec = decimals_for(rt, sym, c.data.price);
    b.items.push_back(item("平均成本", c.data.avg_cost, "price"));
    b.items.push_back(item("获利比例", c.data.profit_ratio ? finite(*c.data.profit_ratio * 100) : std::nullopt, "pct"));
    b.items.push_back(text_item("90% 成本区间", range_text(c.data.cost90.low, c.data.cost90.high, dec)));
    b.items.push_back(text_item("70% 成本区间", range_text(c.data.cost70.low, c.data.cost70.high, dec)));
    b.text = c.data.shape_text;
    return {b, part_meta_from("computed", c.meta.as_of, Delay::eod, false)};
  }
  ProfileAnswer p = build_volume_profile(rt, sym, 120);
  if (!rt.bars) throw source_unavailable("bars", Json::array(), "K 线数据");
  // The daily series is read only for the latest close, which gives the gap to the average price
  // and also the number of decimals in the range text.
  Series s = rt.bars->series(sym, "1d", "qfq", rt.now());
  std::optional<double> close;
  if (s.df && !s.df->empty()) close = num_at(*s.df, "close", s.df->rows() - 1);
  const int dec = decimals_for(rt, sym, close);
  SummaryBlock b = make_block("cost", "历史成本（成交分布）");
  std::optional<double> vw;
  if (!p.data.vwap.empty()) vw = p.data.vwap.back().get().at(1).get<double>();
  b.items.push_back(item("近 120 日成交均价", vw, "price"));
  // A close of 110 against an average of 100 gives +10. A missing or zero average gives null.
  b.items.push_back(item("现价相对成交均价", vw && close && *vw != 0 ? finite((*close / *vw - 1) * 100) : std::nullopt,
                         "pct_signed"));
  b.items.push_back(item("成交最密集价位", p.data.poc, "price"));
  b.items.push_back(text_item("70% 成交区间", range_text(p.data.value_area_low.value_or(nan_value()),
                                                       p.data.value_area_high.value_or(nan_value()), dec)));
  b.text = "统计区间 " + p.data.start.iso() + " 至 " + p.data.end.iso() + "。港股、美股没有筹码模型，用成交量分布近似持仓成本。";
  return {b, part_meta_from("computed", p.meta.as_of, Delay::eod, false)};
}

BlockOut fin_block(Runtime& rt, const std::string& sym, const std::string& market, const Profile& prof) {
  // An empty BlockOut makes the wrapper add neither a card nor a part.
  if (market != "cn" && market != "us" && market != "hk") return {};
  // The period mode must match the series label set below: US bars are single quarters, the others
  // cumulative report periods.
  auto v = build_fundamentals(rt, sym, market == "us" ? "quarter" : "report");
  SummaryBlock b = make_block("fin", "最新财报");
  if (v.data.periods.empty()) {
    b.note = v.meta.note.value_or("暂无财务数据");
    return {b, std::nullopt};
  }
  // Takes the last period as the latest, so it depends on the periods running from oldest to
  // newest.
  const auto& P = v.data.periods.back();
  b.items.push_back(text_item("报告期", P.period.iso()));
  b.items.push_back(item("营业收入", P.revenue, "money"));
  b.items.push_back(item("营收同比", P.revenue_yoy_pct, "pct_signed"));
  b.items.push_back(item("净利润", P.net_profit, "money_signed"));
  b.items.push_back(item("净利润同比", P.net_profit_yoy_pct, "pct_signed"));
  b.items.push_back(item("毛利率", P.gross_margin_pct, "pct"));
  b.items.push_back(item("净利率", P.net_margin_pct, "pct"));
  b.items.push_back(item("ROE", P.roe_pct, "pct"));
  b.items.push_back(item("资产负债率", P.debt_ratio_pct, "pct"));
  if (prof.row) {
    b.items.push_back(item("营收 TTM", pnum(prof, "revenue_ttm"), "money"));
    b.items.push_back(item("营收同比（最近季度）", pnum(prof, "revenue_yoy_pct"), "pct_signed"));
  }
  // Periods without revenue are dropped from the chart, so neighbouring points need not be
  // consecutive periods.
  for (const auto& p : v.data.periods) {
    if (p.revenue) b.series.push_back({p.period, p.revenue});
  }
  b.series_label = market == "us" ? "营业收入（单季）" : "营业收入（报告期累计）";
  b.series_fmt = "money";
  b.note = "金额单位：" + v.data.currency;
  return {b, std::nullopt};
}

BlockOut company_block(Runtime& rt, const std::string& sym, const std::string& market, const Profile& prof) {
  if (market != "us" && market != "hk") return {};
  SummaryBlock b = make_block("company", "公司资料");
  std::optional<PartMeta> part;
  if (market == "hk") {
    // Caught here rather than by the wrapper, so a failed company lookup still leaves the profile
    // figures further down in the card; the reason travels in part.
    try {
      FetchResult r = fetch_cap(rt, "hk.company", Json{{"symbol", sym}});
      part = fetch_part(r);
      if (r.df && !r.df->empty()) {
        const Table& t = *r.df;
        std::vector<std::string> connect;
        // A missing column, a null and a zero all read as false.
        auto flag = [&](std::string_view c) {
          const Column* col = t.find(c);
          return col && !col->is_null(0) && col->number(0) != 0;
        };
        if (flag("sh_connect")) connect.push_back("沪港通");
        if (flag("sz_connect")) connect.push_back("深港通");
        // Both flags give the two names joined, one flag gives that name alone, and neither gives
        // the text for a stock outside the scheme.
        std::string ct = connect.empty() ? "不是港股通标的" : connect.size() == 2 ? connect[0] + "、" + connect[1] : connect[0];
        b.items.push_back(text_item("公司名称", text_at(t, "name", 0)));
        b.items.push_back(text_item("所属行业", text_at(t, "industry", 0)));
        b.items.push_back(text_item("董事长", text_at(t, "chairman", 0)));
        auto ld = date_at(t, "listing_date", 0);
        b.items.push_back(text_item("上市日期", ld ? std::optional<std::string>(ymd(*ld)) : std::nullopt));
        b.items.push_back(text_item("板块", text_at(t, "board", 0)));
        b.items.push_back(item("每手股数", num_at(t, "lot_size", 0), "shares"));
        b.items.push_back(text_item("港股通", ct));
        b.items.push_back(item("员工人数", num_at(t, "employees", 0), "shares"));
        b.text = text_at(t, "intro", 0);
      }
    } catch (const QxError& e) {
      part = note_part("公司概况暂不可用：" + e.message());
    }
  }
  // US description and text come from the profile, while for Hong Kong they were filled from the
  // company lookup above. The figures after the inner block are common to both markets.
  if (prof.row) {
    if (market == "us") {
      std::vector<std::string> parts;
      if (auto s = ptext(prof, "sector")) parts.push_back(*s);
      if (auto s = ptext(prof, "industry")) parts.push_back(*s);
      std::optional<std::string> ind;
      if (!parts.empty()) ind = parts.size() == 2 ? parts[0] + " / " + parts[1] : parts[0];
      b.items.push_back(text_item("行业", ind));
      b.items.push_back(item("员工人数", pnum(prof, "employees"), "shares"));
      b.items.push_back(text_item("网站", ptext(prof, "website")));
      b.text = ptext(prof, "summary");
    }
    b.items.push_back(item("Beta", pnum(prof, "beta"), "num"));
    b.items.push_back(item("企业价值", pnum(prof, "enterprise_value"), "money"));
    b.items.push_back(item("现金", pnum(prof, "cash"), "money"));
    b.items.push_back(item("总负债", pnum(prof, "debt"), "money"));
    b.items.push_back(item("自由现金流 TTM", pnum(prof, "fcf_ttm"), "money_signed"));
    b.items.push_back(item("股息率", pnum(prof, "dividend_yield_pct"), "pct"));
  }
  // With nothing to show the card is dropped, but part is still returned so that a failed lookup
  // stays visible in the meta.
  if (b.items.empty()) return {std::nullopt, part};
  if (auto c = ptext(prof, "financial_currency")) b.note = "财务金额单位：" + *c;
  return {b, part};
}

}  // namespace

// Tries each distinct strike as the settlement price, sums what the contracts would then be worth,
// and returns the cheapest. With calls of 10 at 100 and puts of 20 at 110, settling at 100 costs
// 20 × 10 = 200 and at 110 costs 10 × 10 = 100, so the answer is 110. Null when there is no finite
// strike or no open interest.
std::optional<double> max_pain(const std::vector<OptionChainRow>& rows) {
  std::vector<double> strikes;
  bool any_oi = false;
  for (const auto& r : rows) {
    if (std::isfinite(r.strike)) strikes.push_back(r.strike);
    if (r.oi.value_or(0) != 0) any_oi = true;
  }
  // Without open interest each strike would cost zero and the lowest would win for no reason.
  if (strikes.empty() || !any_oi) return std::nullopt;
  std::sort(strikes.begin(), strikes.end());
  strikes.erase(std::unique(strikes.begin(), strikes.end()), strikes.end());
  std::optional<double> best;
  double best_pay = INFINITY;
  for (double k : strikes) {
    double pay = 0;
    for (const auto& r : rows) {
      double oi = r.oi.value_or(0);
      // A NaN strike adds nothing, because std::max(0.0, x) returns 0.0 when x is NaN.
      pay += r.cp == "C" ? oi * std::max(0.0, k - r.strike) : oi * std::max(0.0, r.strike - k);
    }
    // Strikes are in ascending order and the comparison is strict, so the lowest strike wins a
    // tie.
    if (pay < best_pay) {
      best_pay = pay;
      best = k;
    }
  }
  return best;
}

// Rounds half to even, prints with fixed decimals, then trims: with two decimals, 12.5 and 100
// give "12.5 – 100".
std::string range_text(double low, double high, int decimals) {
  auto shortest = [&](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, round_half_even(v, decimals));
    std::string s = buf;
    // Trim only when there is a decimal point; with zero decimals "100" would otherwise shrink to
    // "1".
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  return shortest(low) + " – " + shortest(high);
}

ProfileValuation profile_valuation(Runtime& rt, std::string_view symbol) {
  const std::string market = checked_market(symbol);
  ProfileValuation out;
  if (market != "us" && market != "hk") {
    out.part = note_part("该市场暂无估值数据", false);
    return out;
  }
  Profile p = fetch_profile(rt, std::string(symbol), market);
  if (!p.row) {
    out.part = p.part.value_or(note_part("该市场暂无估值数据", false));
    return out;
  }
  out.part = *p.part;
  // Replaces any note that came with the fetch, since the reader needs to know these figures are a
  // snapshot without percentiles.
  out.part.note = "港股、美股的估值来自 Yahoo 快照，没有历史分位；市盈率动态一栏是预期市盈率（Forward PE）";
  out.snapshot = ValuationSnapshot{pnum(p, "pe_ttm"),      pnum(p, "pe_forward"),   pnum(p, "pb"),
                                   pnum(p, "ps_ttm"),      pnum(p, "total_mv"),     pnum(p, "total_shares"),
                                   pnum(p, "float_shares"), ptext(p, "industry")};
  return out;
}

View<schemas::StockSummary> build_summary(Runtime& rt, std::string_view symbol) {
  const std::string market = checked_market(symbol);
  const std::string sym(symbol);
  std::optional<SecurityRow> sec = rt.securities ? rt.securities->get(sym) : std::nullopt;
  // An unknown security or one without a type leaves this empty, so both flags below are false and
  // no card is built; the answer then holds just the symbol and meta.
  const std::string type = sec && sec->type ? *sec->type : "";
  const bool stock = type == "stock", etf = type == "etf";
  View<schemas::StockSummary> out;
  out.data.symbol = sym;
  NamedMap<PartMeta> parts;
  Profile prof;
  // Fetched once here and passed to the leverage, financials and company builders, so it must come
  // before the run calls.
  if ((market == "us" || market == "hk") && stock) {
    prof = fetch_profile(rt, sym, market);
    if (prof.part) parts.set("profile", *prof.part);
  }
  // Runs one builder and appends at most one card. The block is pushed only after fn returns, so a
  // builder that throws halfway leaves no partial card, just one with the same key and title and a
  // note. Failed cards set no part.
  auto run = [&](const std::string& key, const std::string& title, const std::function<BlockOut()>& fn) {
    auto failed = [&](std::string note) {
      SummaryBlock b = make_block(key, title);
      b.note = std::move(note);
      out.data.blocks.push_back(std::move(b));
    };
    // The exception text goes to the log only and the reader sees a general message, whereas a
    // QxError's own message is shown in the card.
    auto other = [&](const std::exception& e) {
      log::Logger("quibex.stock").warning("summary block {} failed: {}", key, e.what());
      failed("暂不可用：计算失败");
    };
    try {
      BlockOut r = fn();
      if (r.block) out.data.blocks.push_back(std::move(*r.block));
      if (r.part) parts.set(key, *r.part);
    } catch (const QxError& e) {
      failed("暂不可用：" + e.message());
    } catch (const std::invalid_argument& e) {
      other(e);
    } catch (const std::out_of_range& e) {
      other(e);
    } catch (const std::bad_variant_access& e) {
      other(e);
    } catch (const std::bad_optional_access& e) {
      other(e);
    } catch (const std::bad_cast& e) {
      other(e);
    }
  };
  if (market == "cn" && stock) {
    run("flows", "资金流向", [&] { return cn_flows_block(rt, sym); });
    run("leverage", "融资融券", [&] { return cn_leverage_block(rt, sym); });
  } else if (market == "hk" && stock) {
    run("flows", "南向资金（港股通）", [&] { return hk_flows_block(rt, sym); });
  } else if (market == "us" && stock) {
    run("leverage", "做空与持股结构", [&] { return us_leverage_block(rt, sym, prof); });
  }
  // Options cover US stocks and ETFs, and on the mainland only ETFs with the "SH:" prefix.
  if ((market == "us" && (stock || etf)) || (market == "cn" && etf && sym.starts_with("SH:"))) {
    run("options", "期权", [&] { return options_block(rt, sym); });
  }
  if (stock || etf) {
    const std::string title = market == "cn" ? "历史成本（筹码）" : "历史成本（成交分布）";
    run("cost", title, [&] { return cost_block(rt, sym, market); });
  }
  if (stock) {
    run("fin", "最新财报", [&] { return fin_block(rt, sym, market, prof); });
    run("company", "公司资料", [&] { return company_block(rt, sym, market, prof); });
  }
  // Set unconditionally, so merge_meta has at least one part even when no card was built.
  parts.set("computed", computed_meta(ZonedTime::utc(rt.now())));
  out.meta = merge_meta(parts);
  return out;
}

}  // namespace qx
