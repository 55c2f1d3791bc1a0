// The implementations behind the assistant's tools: each reads the landed
// services and writes its text with the data pack's formatters. Failures
// are raised (QxError) and turned into error results by execute_tool.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "core/app/runtime.h"
#include "core/app/schema.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "data/securities/search_index.h"
#include "data/store/securities_repo.h"
#include "schemas/futures.h"
#include "schemas/market.h"
#include "schemas/news.h"
#include "schemas/options.h"
#include "schemas/pm.h"
#include "schemas/portfolio.h"
#include "schemas/screener.h"
#include "schemas/screener_market.h"
#include "schemas/securities.h"
#include "schemas/watchlists.h"
#include "services/ai/guard.h"
#include "services/ai/pack.h"
#include "services/ai/pack_stock.h"
#include "services/ai/tool_texts.h"
#include "services/ai/tools.h"
#include "services/ai/util.h"
#include "services/analysis/analysis_service.h"
#include "services/analysis/bar_service.h"
#include "services/derivatives/futures_basis.h"
#include "services/derivatives/futures_daily.h"
#include "services/derivatives/futures_overview.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_vol.h"
#include "services/derivatives/pm_data.h"
#include "services/market/breadth.h"
#include "services/market/index_cards.h"
#include "services/market/news_query.h"
#include "services/market/quotes.h"
#include "services/market/sentiment.h"
#include "services/market/watchlists.h"
#include "services/portfolio/valuation.h"
#include "services/screener/rotation.h"
#include "services/screener/screen_runs.h"
#include "services/screener/sectors.h"
#include "services/workspace/decisions.h"

namespace qx::ai {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The accessors below read the JSON arguments passed to a tool. The tools compare the result with
// "" to detect an argument that was not given.
std::string arg(const Json& a, const char* k) { return str_at(a, k); }
// A missing key reads as 0, and the tools apply that number as it is. With no limit, for example,
// get_news leaves its loop before the first item and answers that nothing matched, so counts,
// limits and day ranges need their values filled in before a tool runs.
std::int64_t iarg(const Json& a, const char* k) { return a.value(k, std::int64_t{0}); }
// Wraps plain text as a result with one part, an empty source tag and no stale titles. Tools that
// quote outside text or report stale data build their ToolResult by hand instead.
ToolResult text(std::string t) { return {{{std::move(t), ""}}, {}}; }
std::string market_word_of(const std::string& m) { return market_label(m); }
// Derives the market from the symbol prefix alone, without a database read: "US:SPY" gives "us".
// Anything that starts with neither US nor HK counts as "cn", including malformed symbols.
std::string tool_market_of(const std::string& symbol) {
  if (symbol.starts_with("US")) return "us";
  if (symbol.starts_with("HK")) return "hk";
  return "cn";
}

// Turns a symbol into its securities row or ends the tool with a 404. An absent repository gives
// the same error as an unknown symbol, so callers can use the returned row without a further
// check.
SecurityRow lookup(Runtime& rt, const std::string& symbol) {
  std::optional<SecurityRow> row = rt.securities ? rt.securities->get(symbol) : std::nullopt;
  if (!row) throw QxError("SYMBOL_NOT_FOUND", 404, "找不到证券 " + symbol, Json{{"symbol", symbol}});
  return *row;
}

// ---- search, quotes, bars, indicators, analyses -------------------------------------

ToolResult search_securities(Runtime& rt, const Json& a) {
  if (!rt.search) throw QxError("SOURCE_UNAVAILABLE", 503, "证券搜索暂不可用");
  const std::string query = arg(a, "query"), market = arg(a, "market");
  Rows rows;
  // Asks for 30 hits although at most 10 are shown, because the market filter runs afterwards. If
  // 12 of the 30 are in the wanted market, the first 10 of those are listed in search order.
  for (const auto& item : rt.search->search(query, 30)) {
    if (!market.empty() && item.market != market) continue;
    if (rows.size() == 10) break;
    rows.push_back({item.symbol, item.name, item.market.empty() ? std::string() : market_word_of(item.market), item.type});
  }
  if (rows.empty()) return text("没有找到与“" + query + "”匹配的证券");
  return text(csv({"代码", "名称", "市场", "类型"}, rows));
}

ToolResult get_quotes_tool(Runtime& rt, const Json& a) {
  std::vector<std::string> symbols;
  for (const auto& s : a["symbols"]) symbols.push_back(s.get<std::string>());
  QuotesResult r = get_quotes(rt, symbols);
  ToolResult out;
  // Staleness is tracked per part of the quote fetch, so one answer can name several stale sources
  // while the other quotes stand as current.
  for (const auto& [name, part] : r.parts.items)
    if (part.stale) out.stale.push_back(name + " 行情");
  Rows rows;
  for (const auto& q : r.quotes) {
    const std::string m = tool_market_of(q.symbol);
    // A missing or zero amount becomes an empty cell, so the model does not read it as a real
    // turnover of 0. Otherwise the unit is attached to each value, because rows from different
    // markets share this column.
    const std::string amount =
        q.amount && *q.amount != 0 ? fmt_money(q.amount, m) + money_unit(m).name : std::string();
    // The last column tells whether the quote is delayed. It is decided by market only: "cn" rows
    // say no, and "hk" and "us" rows say yes.
    rows.push_back({q.symbol, q.name, fmt_price(q.price), fmt_pct(q.change_pct, true), amount, fmt_pct(q.turnover_pct),
                    q.ts ? as_of_text(std::optional<SysTime>(q.ts->instant)) : std::string(), m == "cn" ? "否" : "是"});
  }
  std::string t = csv({"代码", "名称", "最新价", "涨跌幅%", "成交额", "换手率%", "行情时间", "延迟"}, rows);
  // Unknown codes are listed below the table rather than raised as an error, so one bad symbol
  // does not cost the quotes of the others.
  if (!r.unknown.empty()) t += "\n无法识别的代码：" + join_texts(r.unknown, "、");
  out.parts.push_back({t, ""});
  return out;
}

ToolResult get_bars(Runtime& rt, const Json& a) {
  const std::string symbol = arg(a, "symbol"), period = arg(a, "period"), adjust = arg(a, "adjust");
  // The lookup comes before the check for the bar service, so an unknown symbol is reported as
  // such even while bars are unavailable.
  const SecurityRow sec = lookup(rt, symbol);
  if (!rt.bars) throw QxError("SOURCE_UNAVAILABLE", 503, "K 线数据暂时无法获取");
  Series s = rt.bars->series(symbol, period, adjust);
  if (!s.df || s.df->empty()) return text("没有 K 线数据");
  ToolResult out;
  const std::string head = symbol + " " + sec.name.value_or(symbol) + " " + period_label(period) + "（" +
                           (adjust == "qfq" ? "前复权" : "不复权") + "）";
  // A security without a market is formatted as "cn". The last argument is true only for 60m bars,
  // the one period here that this call treats differently.
  out.parts.push_back({head + "\n" + bars_csv(*s.df, sec.market.value_or("cn"), static_cast<std::size_t>(iarg(a, "count")),
                                              true, period == "60m"),
                       ""});
  if (s.stale) out.stale.push_back(symbol + " K 线");
  return out;
}

ToolResult get_technical(Runtime& rt, const Json& a) {
  const std::string symbol = arg(a, "symbol"), period = arg(a, "period");
  StatesText st = states_text(rt, symbol, period);
  // The rating is asked for the same single period as the indicator states, so both halves of the
  // answer describe the same bars.
  const std::string rating = rating_text(rt, symbol, {period});
  ToolResult out;
  // The heading prefers the date from the states, then their as-of text, and stays blank after the
  // prefix if neither is set.
  out.parts.push_back({"截至 " + st.date.value_or(st.as_of.value_or("")) + "\n" + st.text + "\n综合信号：\n" + rating, ""});
  if (st.stale) out.stale.push_back(symbol + " 指标");
  return out;
}

ToolResult run_analysis_tool(Runtime& rt, const Json& a) {
  const std::string symbol = arg(a, "symbol");
  const SecurityRow sec = lookup(rt, symbol);
  auto r = analysis::run_analysis(rt, arg(a, "type"), symbol, arg(a, "period"));
  const Json result = schema::to_json(*r.data);
  // The as-of time of the bars the analysis read (its meta), else when it ran.
  const std::string as_of = r.meta.as_of ? as_of_text(std::optional<SysTime>(r.meta.as_of->instant))
                                         : as_of_text(std::string_view(str_at(result, "computed_at")));
  std::string t = "截至 " + as_of + "\n" +
                  analysis_detail(result, sec.market.value_or("cn"));
  // The drawings section, heading included, is left out when the analysis yields no drawings text.
  if (const std::string d = drawings_text(result); !d.empty()) t += "\n画线摘要：\n" + d;
  ToolResult out;
  out.parts.push_back({t, ""});
  if (r.meta.stale) out.stale.push_back(symbol + " 分析");
  return out;
}

// ---- stock data -----------------------------------------------------------------

ToolResult get_fundamentals(Runtime& rt, const Json& a) {
  // One context serves both sections, so they are built for the same symbol from the same object.
  // Valuation is rendered before the financials because the sections keep the order of the key
  // list.
  StockCtx ctx(rt, arg(a, "symbol"));
  std::vector<PackSection> sections;
  for (const char* key : {"valuation", "fin"})
    for (auto& s : stock_section(ctx, key, 2)) sections.push_back(std::move(s));
  RenderedPack p = render_pack(sections);
  return {{{p.text, ""}}, p.stale_titles};
}

ToolResult get_capital_flows(Runtime& rt, const Json& a) {
  const std::string symbol = arg(a, "symbol");
  const SecurityRow sec = lookup(rt, symbol);
  // No fallback to "cn" here, unlike in get_bars: a security without a market must not be sent
  // down the mainland branch, and ends in the unsupported error at the bottom.
  const std::string market = sec.market.value_or("");
  ToolResult out;
  if (market == "cn") {
    FlowsText f = cn_flows_text(rt, symbol, iarg(a, "days"));
    out.parts.push_back({(f.as_of ? "截至 " + *f.as_of + "\n" : std::string()) + f.text, ""});
    // Quoted readings go into a part of their own with the "lhb" tag, so the figures computed here
    // stay apart from text taken from a source. The US branch does the same with insider lines
    // under "notice".
    if (!f.lhb_readings.empty()) out.parts.push_back({"龙虎榜解读（原文）：\n" + join_texts(f.lhb_readings, "\n"), "lhb"});
    return out;
  }
  if (market == "us") {
    UsFlowsText f = us_flows_text(rt, symbol);
    out.parts.push_back({f.text, ""});
    if (!f.insider_lines.empty()) out.parts.push_back({"内部人交易（原文）：\n" + join_texts(f.insider_lines, "\n"), "notice"});
    return out;
  }
  // Reached for every market other than "cn" and "us". It raises an error rather than returning an
  // empty table, which could be read as zero flows.
  throw unsupported_market(market, "get_capital_flows", "港股暂无资金数据");
}

ToolResult get_news(Runtime& rt, const Json& a) {
  news::FeedQuery q;
  // Symbol and keyword are set only when given, so an empty argument leaves that filter unset
  // instead of searching for an empty string. Both can apply together.
  if (const std::string sym = arg(a, "symbol"); !sym.empty()) q.symbol = sym;
  if (const std::string kw = arg(a, "query"); !kw.empty()) q.q = kw;
  // The feed is asked for 50 items, and the time window and the caller's limit are then applied to
  // that page. With hours 24 and limit 10, the result is the first 10 of those items that are no
  // older than a day.
  q.limit = 50;
  const auto hours = iarg(a, "hours");
  const auto page = news::list_news(rt, q);
  const SysTime since = rt.now() - std::chrono::hours(hours);
  std::vector<std::string> items;
  for (const auto& it : page.items) {
    // Old items are skipped rather than ending the loop, so the filter does not depend on the page
    // being sorted by time.
    if (it.published_at.instant < since) continue;
    if (static_cast<std::int64_t>(items.size()) == iarg(a, "limit")) break;
    items.push_back(news_line(schema::to_json(it)));
  }
  if (items.empty()) return text("最近 " + std::to_string(hours) + " 小时没有符合条件的新闻");
  return {{{join_texts(items, "\n\n"), "news"}}, {}};
}

// ---- market views ------------------------------------------------------------------

std::vector<std::string> industry_moves(Runtime& rt) {
  // This local result must outlive the pointers collected below, which refer to its rows. What is
  // returned are newly built strings, so nothing points into it after the function ends.
  auto a = screener::sectors::build_sectors(rt, "sw_l1", "1d");
  std::vector<const schemas::SectorRow*> rows;
  for (const auto& r : a.rows)
    if (r.change_pct) rows.push_back(&r);
  // Rows without a change were dropped above, which is what allows the comparator to dereference
  // both values. Ties keep the order in which the sectors were built.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto* x, const auto* y) { return *x->change_pct > *y->change_pct; });
  auto word = [](const schemas::SectorRow* r) { return r->name + " " + fmt_pct(r->change_pct, true) + "%"; };
  std::vector<std::string> top, bottom;
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) top.push_back(word(rows[i]));
  // Walks from the end, so the weakest industry comes first. With fewer than ten rows the two
  // lists overlap: for 7 rows the top takes indexes 0 to 4 and the bottom 6 down to 2, so 2 to 4
  // appear in both.
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i) bottom.push_back(word(rows[rows.size() - 1 - i]));
  return {"涨幅前 5 的行业：" + join_texts(top, "，"), "跌幅前 5 的行业：" + join_texts(bottom, "，")};
}

ToolResult get_market_overview(Runtime& rt, const Json& a) {
  const std::string market = arg(a, "market");
  // The index cards are the one required section: an error here fails the whole tool. The sections
  // after it catch QxError one by one and put a line with the reason in their place, so a single
  // failing source does not hide the rest.
  auto cards = market::build_cards(rt, market);
  Rows rows;
  for (const auto& c : cards.data) rows.push_back({c.symbol, c.name, fmt_price(c.price), fmt_pct(c.change_pct, true)});
  std::vector<std::string> out = {"主要指数：\n" + csv({"代码", "名称", "最新", "涨跌幅%"}, rows)};
  if (market == "hk") {
    out.push_back("港股暂无市场宽度和情绪温度数据");
  } else {
    try {
      // Any market other than "cn" that gets here is treated as US, since "hk" was handled above.
      // Limit-up and limit-down counts are added for "cn" only, and a missing count prints as 0.
      auto b = market == "cn" ? market::compute_cn_breadth(rt) : market::compute_us_breadth(rt);
      std::string line = "市场宽度（" + b.breadth.date.iso() + "）：上涨 " + std::to_string(b.breadth.up) + "，下跌 " +
                         std::to_string(b.breadth.down) + "，平盘 " + std::to_string(b.breadth.flat);
      if (market == "cn")
        line += "，涨停 " + std::to_string(b.breadth.limit_up.value_or(0)) + "，跌停 " +
                std::to_string(b.breadth.limit_down.value_or(0));
      out.push_back(line);
    } catch (const QxError& e) {
      out.push_back("市场宽度暂不可用：" + e.message());
    }
    try {
      auto s = market::build_sentiment(rt, market, 5);
      if (s.data.temperature)
        out.push_back("情绪温度（" + s.data.date.iso() + "）：" + fmt_price(s.data.temperature) + "（" +
                      s.data.level.value_or("") + "）");
      else out.push_back("情绪温度：无数据");
    } catch (const QxError& e) {
      out.push_back("情绪温度暂不可用：" + e.message());
    }
  }
  // Industry moves come from the sw_l1 grouping, which covers mainland stocks, so the other
  // markets skip this section without a note.
  if (market == "cn") {
    try {
      for (auto& l : industry_moves(rt)) out.push_back(std::move(l));
    } catch (const QxError& e) {
      out.push_back("行业涨跌暂不可用：" + e.message());
    }
  }
  return text(join_texts(out, "\n"));
}

// Builds the mainland industry table from two sources: sector rows for the ranking, and a separate
// flow query for net inflow, joined by sector code.
ToolResult sectors_cn(Runtime& rt, const std::string& period, std::int64_t limit) {
  auto a = screener::sectors::build_sectors(rt, "sw_l1", period);
  if (a.rows.empty()) return text(a.meta.note.value_or("没有板块数据"));
  // Flows are requested for 1d, 5d or 10d only, so a period of "20d" is paired with 10-day flows.
  // The heading prints both periods so the reader can see that they differ.
  const std::string flow_period = period == "1d" ? "1d" : period == "5d" ? "5d" : "10d";
  std::map<std::string, std::optional<double>> flows;
  // The flow query is optional. If it raises a QxError the map stays empty, and each row falls
  // back to the inflow it already carries.
  try {
    for (const auto& f : screener::sectors::build_sector_flows(rt, "sw_l1", flow_period).rows) flows[f.code] = f.main_net;
  } catch (const QxError&) {
  }
  Rows rows;
  for (std::size_t i = 0; i < a.rows.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    const auto& r = a.rows[i];
    std::string leader;
    if (r.leader) leader = r.leader->name + " " + fmt_pct(r.leader->change_pct, true);
    auto f = flows.find(r.code);
    // The fallback depends on whether the code is in the map, not on its value: a code that is
    // present without a figure stays empty rather than taking the row's own number, which belongs
    // to another query.
    const std::optional<double> main = f != flows.end() ? f->second : r.main_net;
    // A rank of 0 means that no rank was set, and the position in the list, counted from 1, is
    // printed instead.
    rows.push_back({std::to_string(r.rank ? r.rank : static_cast<std::int64_t>(i + 1)), r.name,
                    fmt_pct(r.change_pct, true), leader, fmt_money(main, "cn"), std::to_string(r.strong_days)});
  }
  return text("申万一级行业，区间 " + period + "（板块资金按 " + flow_period + " 合计）\n" +
              csv({"排名", "行业", "涨跌幅%", "领涨股", "主力净流入(亿元)", "强势天数"}, rows));
}

ToolResult sectors_us(Runtime& rt, const std::string& period, std::int64_t limit) {
  auto [closes, names] = screener::rotation::_closes(rt, "us_sector_etf");
  if (closes.empty()) return text("没有美股行业 ETF 的日线数据");
  std::map<std::string, std::string> quadrants;
  // Quadrants are an extra, computed on daily data against SPY whatever period was asked for. If
  // this fails, the returns are still listed and the quadrant column says there is not enough
  // data.
  try {
    for (const auto& s : screener::rotation::build_rrg(rt, "us_sector_etf", "US:SPY", "daily").data.series)
      quadrants[s.code] = s.quadrant;
  } catch (const QxError&) {
  }
  // Number of rows to look back. Any period other than 1d and 5d uses 20.
  const std::size_t n = period == "1d" ? 1 : period == "5d" ? 5 : 20;
  struct Etf {
    std::string code;
    std::vector<double> closes;
    std::int32_t last_date = 0;
    std::optional<double> change;
  };
  std::map<std::string, Etf> etfs;
  const auto& code = closes.col("group_code");
  const auto& date = closes.col("date");
  const auto& close = closes.col("close");
  // Groups the flat table by ETF. Closes are appended in row order and the last date is
  // overwritten each time, so the rows of each ETF must arrive oldest first for the final close
  // and date to be the latest.
  for (std::size_t i = 0; i < closes.rows(); ++i) {
    Etf& e = etfs[std::string(code.text(i).value_or(""))];
    e.closes.push_back(close.number(i));
    e.last_date = static_cast<std::int32_t>(date.integer(i).value_or(0));
  }
  std::vector<Etf> list;
  for (auto& [c, e] : etfs) {
    e.code = c;
    // A return over n days needs n + 1 closes. With n = 5 and six closes, the last is compared
    // with the first: 103 against 100 gives 3. A shorter history or a zero base leaves the change
    // empty and avoids a division by zero.
    if (e.closes.size() > n && e.closes[e.closes.size() - 1 - n] != 0)
      e.change = (e.closes.back() / e.closes[e.closes.size() - 1 - n] - 1) * 100;
    list.push_back(std::move(e));
  }
  // Sorts by change, highest first, with ETFs lacking one at the end. Two ETFs without a change
  // compare as equal, which keeps the ordering consistent and leaves them in code order from the
  // map.
  std::stable_sort(list.begin(), list.end(), [](const Etf& x, const Etf& y) {
    if (x.change.has_value() != y.change.has_value()) return x.change.has_value();
    return x.change && *x.change > *y.change;
  });
  static const std::map<std::string, std::string> words = {
      {"leading", "领先"}, {"weakening", "转弱"}, {"lagging", "落后"}, {"improving", "改善"}};
  Rows rows;
  for (std::size_t i = 0; i < list.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    const auto q = quadrants.find(list[i].code);
    // Two lookups in a row: a code without a quadrant and a quadrant without a translation both
    // end at words.end(), so the cell below needs only one check.
    const auto w = q == quadrants.end() ? words.end() : words.find(q->second);
    const auto nm = names.find(list[i].code);
    rows.push_back({std::to_string(i + 1), nm == names.end() ? list[i].code : nm->second, fmt_pct(list[i].change, true),
                    w == words.end() ? std::string("数据不足") : w->second, date_text(list[i].last_date)});
  }
  return text("美股行业 ETF（基准 SPY），区间 " + period + "，轮动象限按日线计算\n" +
              csv({"排名", "ETF", "涨跌幅%", "轮动象限", "数据日期"}, rows));
}

ToolResult get_sectors(Runtime& rt, const Json& a) {
  // Only "cn" selects the industry table; every other market value gets the US ETF table.
  return arg(a, "market") == "cn" ? sectors_cn(rt, arg(a, "period"), iarg(a, "limit"))
                                  : sectors_us(rt, arg(a, "period"), iarg(a, "limit"));
}

ToolResult get_watchlists(Runtime& rt, const Json&) {
  if (!rt.watchlists) throw QxError("SOURCE_UNAVAILABLE", 503, "自选列表暂不可用");
  const auto groups = rt.watchlists->groups();
  if (groups.empty()) return text("没有自选分组");
  std::vector<std::string> out;
  // Empty groups are listed too, with a count of 0 and an explicit marker, so the model can tell
  // an empty group from one that does not exist.
  for (const auto& g : groups) {
    std::vector<std::string> members;
    for (const auto& it : g.items) members.push_back(it.symbol + " " + it.name);
    out.push_back(g.name + "（" + std::to_string(g.items.size()) + " 只）：" +
                  (members.empty() ? std::string("（空）") : join_texts(members, "、")));
  }
  return text(join_texts(out, "\n"));
}

// Caps the table so that a wide date range does not flood the answer. The truncation note spells
// out 80 in its own text, so the two have to be changed together.
constexpr std::size_t kCalMaxRows = 80;

ToolResult get_calendar(Runtime& rt, const Json& a) {
  if (!calendar_ready(rt)) return text("事件日历还没有数据");
  // Today is the date in China, matching the Beijing time column of the table. Dates are day
  // numbers here, so ranges are plain additions.
  const std::int32_t today = tz::china_date(rt.now());
  const auto days = static_cast<std::int32_t>(iarg(a, "days"));
  const std::string sym = arg(a, "symbol");
  // Without a symbol the window starts today; with one it also reaches back 7 days, so recent
  // events of that security are included. For days = 30 that is today to +30 against -7 to +30.
  const Rows rows = sym.empty() ? calendar_rows(rt, std::nullopt, today, today + days, true)
                                : calendar_rows(rt, sym, today - 7, today + days);
  if (rows.empty()) return text("这段时间没有事件");
  // The smaller of the two sizes keeps the end iterator within the rows when there are fewer than
  // the cap. The full count is still reported in the note below.
  Rows shown(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), kCalMaxRows)));
  std::string t = csv({"日期", "时间（北京时间）", "类型", "事件"}, shown);
  if (rows.size() > kCalMaxRows) t += "\n（共 " + std::to_string(rows.size()) + " 条，只列前 80 条）";
  // Event titles come from outside sites: fenced as calendar text.
  return {{{t, "event_calendar"}}, {}};
}

ToolResult run_screen(Runtime& rt, const Json& a) {
  Json doc = parse_json(arg(a, "dsl_json"));
  // Text that does not parse arrives as a discarded value, not as an exception, so it has to be
  // checked before the screener sees it.
  if (doc.is_discarded()) throw QxError("DSL_INVALID", 400, "dsl_json 不是合法的 JSON");
  const auto limit = iarg(a, "limit");
  schemas::ScreenResult r;
  try {
    screener::RunOptions opts;
    opts.limit = static_cast<int>(limit);
    r = screener::run_dsl(rt, doc, opts);
  } catch (const QxError& e) {
    // Points into the detail held by the caught exception, so it may be used only inside this
    // handler. It stays null unless the detail is an object with an "errors" key.
    const Json* errors = e.detail() && e.detail()->is_object() && e.detail()->contains("errors")
                             ? &(*e.detail())["errors"] : nullptr;
    // Only a DSL error with a list of problems is reworded. Anything else is rethrown unchanged,
    // so its code and message reach the caller intact.
    if (e.code() != "DSL_INVALID" || !errors || !errors->is_array()) throw;
    std::vector<std::string> problems;
    for (const auto& p : *errors) {
      const std::string path = str_at(p, "path");
      // Flattens each problem into "path：message" so the model can correct its DSL and try again.
      // An empty path refers to the document as a whole and is shown as the root.
      problems.push_back((path.empty() ? std::string("根") : path) + "：" + str_at(p, "message"));
    }
    throw QxError("DSL_INVALID", 400, "DSL 不合法：" + join_texts(problems, "；"));
  }
  std::string t = "选股日期 " + r.date.iso() + "，股票池 " + std::to_string(r.total_universe) + " 只，命中 " +
                  std::to_string(r.rows.size()) + " 只（最多列 " + std::to_string(limit) + " 只）\n";
  if (r.rows.empty()) return text(t + "没有股票满足条件");
  Rows rows;
  for (const auto& row : r.rows) rows.push_back({row.symbol, row.name, fmt_price(row.score), join_texts(row.reasons, "；")});
  return text(t + csv({"代码", "名称", "得分", "选中理由"}, rows));
}

// ---- derivatives and prediction markets -------------------------------------------

ToolResult get_options_iv(Runtime& rt, const Json& a) {
  const std::string u = arg(a, "underlying");
  // The IV history is required, and an error here fails the tool. The chain read further down is
  // not: if it fails, the summary lines collected so far are returned with the reason.
  const schemas::IvHistory h = options::iv_history(rt, u, 365);
  std::vector<std::string> out = {
      "标的：" + u,
      "当前 IV30：" + (h.current_iv30 ? fmt_pct(*h.current_iv30 * 100) + "%" : std::string("无数据")),
      "IV Rank：" + (h.ivr ? fmt_value(h.ivr, "int") : std::string("无数据")),
      "IV 百分位：" + (h.ivp ? fmt_value(h.ivp, "int") : std::string("无数据"))};
  if (h.note) out.push_back("说明：" + *h.note);
  ToolResult res;
  options::ChainRows chain;
  try {
    chain = options::chain_rows(rt, u);
  } catch (const QxError& e) {
    out.push_back("期权链暂不可用：" + e.message());
    return {{{join_texts(out, "\n"), ""}}, {}};
  }
  if (chain.meta.stale) res.stale.push_back(u + " 期权链");
  // Distinct (expiry, days left) with days left of zero or more, in date order.
  std::map<std::int32_t, std::int64_t> expiries;
  for (const auto& r : chain.rows)
    if (r.dte >= 0) expiries.emplace(r.expiry.days, r.dte);
  // Copied from the map in ascending expiry order, which the steps below rely on to take the
  // nearest three. For an expiry seen on many rows, emplace kept the days left from the first.
  std::vector<std::pair<std::int32_t, std::int64_t>> list(expiries.begin(), expiries.end());
  std::set<std::int32_t> chosen;
  for (std::size_t i = 0; i < list.size() && i < 3; ++i) chosen.insert(list[i].first);
  // Besides the nearest three, picks the expiry closest to each target, ignoring those with 3 days
  // or fewer left. With 2, 9, 16, 30, 58, 93 and 200 days, the targets give 30, 58, 93 and 200.
  // The set removes repeats, so at most seven rows result.
  for (int target : {30, 60, 90, 180}) {
    std::optional<std::pair<std::int32_t, std::int64_t>> best;
    for (const auto& e : list) {
      if (e.second <= 3) continue;
      // The strict comparison lets the earlier expiry win a tie: for a target of 30, 25 days is
      // kept over 35.
      if (!best || std::llabs(e.second - target) < std::llabs(best->second - target)) best = e;
    }
    if (best) chosen.insert(best->first);
  }
  Rows rows;
  // Goes through the full list rather than the picks, so the term structure comes out in date
  // order. An expiry with no at-the-money IV keeps its row with an empty cell.
  for (const auto& [date, dte] : list) {
    if (!chosen.count(date)) continue;
    std::vector<const schemas::OptionRow*> of;
    for (const auto& r : chain.rows)
      if (r.expiry.days == date) of.push_back(&r);
    const auto iv = options::atm_iv(std::span<const schemas::OptionRow* const>(of), chain.underlying_price);
    rows.push_back({date_text(date), std::to_string(dte), iv ? fmt_pct(*iv * 100) : std::string()});
  }
  std::vector<std::string> first3;
  for (std::size_t i = 0; i < list.size() && i < 3; ++i)
    first3.push_back(date_text(list[i].first) + "（" + std::to_string(list[i].second) + " 天）");
  out.push_back("标的价格：" + fmt_price(chain.underlying_price) + "（截至 " +
                (chain.meta.as_of ? as_of_text(std::optional<SysTime>(chain.meta.as_of->instant)) : std::string("—")) + "）");
  out.push_back("期限结构（平值 IV）：\n" + csv({"到期日", "剩余天数", "平值 IV%"}, rows));
  out.push_back("最近 3 个到期日：" + join_texts(first3, "、"));
  res.parts.push_back({join_texts(out, "\n"), ""});
  return res;
}

// An absent or unlisted value gives an empty cell rather than the raw code. structure_word follows
// the same rule, and get_futures puts a dash where that would leave its heading blank.
std::string quadrant_word(const std::optional<std::string>& q) {
  static const std::map<std::string, std::string> w = {
      {"long_build", "价涨仓增"}, {"short_build", "价跌仓增"}, {"short_cover", "价涨仓减"}, {"long_exit", "价跌仓减"}};
  auto it = q ? w.find(*q) : w.end();
  return it == w.end() ? std::string() : it->second;
}
std::string structure_word(const std::optional<std::string>& s) {
  static const std::map<std::string, std::string> w = {
      {"contango", "升水（远月贵）"}, {"backwardation", "贴水（远月便宜）"}, {"flat", "平坦"}};
  auto it = s ? w.find(*s) : w.end();
  return it == w.end() ? std::string() : it->second;
}
std::string futures_csv(const std::vector<schemas::FutRow>& rows) {
  Rows out;
  for (const auto& r : rows)
    out.push_back({r.variety, r.name, r.main_symbol, fmt_price(r.price), fmt_pct(r.change_pct, true),
                   fmt_pct(r.oi_change_pct, true), quadrant_word(r.quadrant), structure_word(r.structure),
                   fmt_pct(r.basis_pct, true)});
  return csv({"品种", "名称", "主力", "最新价", "涨跌幅%", "持仓变化%", "价格–持仓", "期限结构", "基差率%"}, out);
}

ToolResult get_futures(Runtime& rt, const Json& a) {
  std::string code = arg(a, "variety");
  // Without a variety the tool returns the table for all varieties and stops. With one, it joins
  // the main contract row, the curve and recent basis into a single text.
  if (code.empty()) {
    auto [rows, meta] = derivatives::overview(rt);
    ToolResult r = text(futures_csv(rows));
    if (meta.stale) r.stale.push_back("期货行情");
    return r;
  }
  // Uppercased first because the code is compared exactly with the variety of each row below. The
  // lambda takes an unsigned char since toupper is undefined for negative char values.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  // Raises an error for an unknown code before any market data is read. It also supplies the
  // sector, which narrows the overview to the rows worth filtering.
  const derivatives::Variety v = derivatives::variety_or_404(code);
  auto [rows, meta] = derivatives::overview(rt, v.sector);
  std::vector<schemas::FutRow> mine;
  for (auto& r : rows)
    if (r.variety == code) mine.push_back(r);
  std::vector<std::string> out = {"主力行情：\n" + futures_csv(mine)};
  auto [curve, cmeta] = derivatives::get_curve(rt, code);
  if (!curve.points.empty()) {
    Rows pts;
    for (const auto& p : curve.points)
      pts.push_back({p.contract, p.month, fmt_price(p.price), fmt_price(p.settle), fmt_price(p.oi)});
    const std::string sw = structure_word(curve.structure);
    out.push_back("期限结构（" + curve.date.iso() + "，" + (sw.empty() ? std::string("—") : sw) + "，近远月价差 " +
                  fmt_pct(curve.near_far_pct, true) + "%）：\n" + csv({"合约", "月份", "价格", "结算价", "持仓量"}, pts));
  } else {
    out.push_back("期限结构：无数据");
  }
  auto [basis, bmeta] = derivatives::basis_series(rt, code, 5);
  if (!basis.empty()) {
    Rows bs;
    // Starts at the last five entries however many come back: for 8 rows it runs from index 3 to
    // 7, and for 5 or fewer from 0.
    for (std::size_t i = basis.size() > 5 ? basis.size() - 5 : 0; i < basis.size(); ++i) {
      const auto& b = basis[i];
      bs.push_back({b.date.iso(), fmt_price(b.spot_price), b.dom_contract.value_or(""), fmt_price(b.dom_price),
                    fmt_price(b.dom_basis), fmt_pct(b.dom_basis_pct, true)});
    }
    out.push_back("最近基差：\n" + csv({"日期", "现货价", "主力合约", "主力价", "基差", "基差率%"}, bs));
  }
  return text(join_texts(out, "\n"));
}

// Holds the callbacks that get_pm_market and get_backtest depend on, registered from outside
// through set_review_texts. Access it only with review_texts_mu locked.
ReviewTexts& review_texts_slot() {
  static ReviewTexts texts;
  return texts;
}
std::mutex& review_texts_mu() {
  static std::mutex mu;
  return mu;
}
// Returns a copy, so the lock is released before a callback runs. A slow callback therefore does
// not block registration, and a call in progress keeps the callbacks it started with.
ReviewTexts review_texts() {
  std::lock_guard lk(review_texts_mu());
  return review_texts_slot();
}

ToolResult get_pm_market(Runtime& rt, const Json& a) {
  // A query takes precedence over market_id. The search lists market ids, and one of these can be
  // passed as market_id in a second call to get the text for that market.
  if (const std::string query = arg(a, "query"); !query.empty()) {
    derivatives::PmListQuery q;
    q.q = query;
    q.limit = 10;
    const auto markets = derivatives::list_markets(rt, q);
    if (markets.empty()) return text("没有找到与“" + query + "”匹配的市场");
    Rows rows;
    for (const auto& m : markets)
      rows.push_back({m.id, m.question, fmt_ratio(m.yes_price), fmt_price(m.volume_24h)});
    return {{{csv({"市场 ID", "问题", "Yes 价格", "24 小时成交量（美元）"}, rows), "pm"}}, {}};
  }
  const ReviewTexts t = review_texts();
  // An unregistered callback is an empty function, and calling it would throw
  // std::bad_function_call; this check gives the model a readable error instead.
  if (!t.pm_market) throw QxError("SOURCE_UNAVAILABLE", 503, "这项数据暂时无法通过助手查询");
  return {{{t.pm_market(rt, arg(a, "market_id")), "pm"}}, {}};
}

ToolResult get_backtest(Runtime& rt, const Json& a) {
  const ReviewTexts t = review_texts();
  if (!t.backtest) throw QxError("SOURCE_UNAVAILABLE", 503, "这项数据暂时无法通过助手查询");
  std::vector<ToolPart> parts;
  // Each text from the callback becomes a separate part, in the order returned.
  for (auto& p : t.backtest(rt, arg(a, "run_id"))) parts.push_back({std::move(p), ""});
  return {std::move(parts), {}};
}

// ---- personal data ----------------------------------------------------------------

void require_personal_data(Runtime& rt) {
  // Denies by default: absent settings, an unset or non-boolean value and false all raise the
  // error. Tools that read holdings or decisions must call this before they touch the data.
  Json on = rt.settings ? rt.settings->get("ai.tools_personal_data") : Json();
  if (!on.is_boolean() || !on.get<bool>())
    throw QxError("PERSONAL_DATA_DENIED", 403, "用户没有允许 AI 读取持仓和判断记录（设置 → AI 中可以开启）");
}

ToolResult get_portfolio(Runtime& rt, const Json&) {
  require_personal_data(rt);
  const portfolio::Valuation v = portfolio::build(rt);
  if (v.positions.empty()) return text("没有持仓记录");
  Rows rows;
  // Price, cost and value in each row are in the currency of that position, which is why the
  // currency has its own column. The totals below are in yuan and cannot be checked by adding up
  // the rows of a mixed portfolio.
  for (const auto& p : v.positions)
    rows.push_back({p.symbol, p.name, fmt_price(p.qty), fmt_price(p.avg_cost), fmt_price(p.market_value), p.currency,
                    fmt_pct(p.pnl_pct, true), fmt_pct(p.weight_pct)});
  const auto& s = v.summary;
  return text(csv({"代码", "名称", "数量", "成本", "市值", "币种", "盈亏%", "权重%"}, rows) + "\n合计市值 " +
              fmt_price(s.total_value_cny) + " 元，成本 " + fmt_price(s.total_cost_cny) + " 元，浮动盈亏 " +
              fmt_price(s.total_pnl_cny) + " 元（港股、美股按当前汇率折算）");
}

ToolResult get_decisions(Runtime& rt, const Json& a) {
  require_personal_data(rt);
  std::vector<schemas::Decision> list = decisions::list_decisions(rt, "all");
  if (list.empty()) return text("没有判断记录");
  // Newest date first, and the higher id first within a day, so the limit below keeps the most
  // recent records.
  std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
    return x.date.days != y.date.days ? x.date.days > y.date.days : x.id > y.id;
  });
  static const std::map<std::string, std::string> views = {{"bull", "偏多"}, {"bear", "偏空"}, {"neutral", "中性"}};
  Rows rows;
  for (const auto& d : list) {
    if (static_cast<std::int64_t>(rows.size()) == iarg(a, "limit")) break;
    const auto v = views.find(d.view);
    // The "correct" column has three outcomes: not yet due while there is no evaluation time, then
    // yes or no. An evaluated record without a verdict counts as no. A view without a translation
    // is printed as stored.
    rows.push_back({d.date.iso(), d.name.empty() ? d.symbol : d.name + "（" + d.symbol + "）",
                    v == views.end() ? d.view : v->second, std::to_string(d.horizon_days) + " 日",
                    std::to_string(d.confidence), !d.evaluated_at ? "未到期" : d.correct.value_or(false) ? "是" : "否",
                    fmt_pct(d.outcome_ret_pct, true), escape_tags(join_texts(d.tags, "、")),
                    escape_tags(cut(d.reason.value_or(""), 100))});
  }
  return text(csv({"日期", "名称（代码）", "方向", "周期", "信心", "判断正确", "收益%", "标签", "理由"}, rows));
}

}  // namespace

// Replaces both callbacks at once, so a member left empty makes its tool answer that the data is
// unavailable. Calls that start afterwards see the new set.
void set_review_texts(ReviewTexts texts) {
  std::lock_guard lk(review_texts_mu());
  review_texts_slot() = std::move(texts);
}

// Maps each tool name to its function, and a new tool has to be added here to be found. The table
// is built on first use and lives until the program ends, so callers may keep the reference.
// Permission for personal data is checked inside the tools, not in this table.
const std::map<std::string, ToolImpl>& tool_impls() {
  static const std::map<std::string, ToolImpl> m = {
      {"search_securities", search_securities},
      {"get_quotes", get_quotes_tool},
      {"get_bars", get_bars},
      {"get_technical", get_technical},
      {"run_analysis", run_analysis_tool},
      {"get_fundamentals", get_fundamentals},
      {"get_capital_flows", get_capital_flows},
      {"get_news", get_news},
      {"get_market_overview", get_market_overview},
      {"get_sectors", get_sectors},
      {"get_watchlists", get_watchlists},
      {"get_calendar", get_calendar},
      {"run_screen", run_screen},
      {"get_backtest", get_backtest},
      {"get_options_iv", get_options_iv},
      {"get_pm_market", get_pm_market},
      {"get_futures", get_futures},
      {"get_portfolio", get_portfolio},
      {"get_decisions", get_decisions},
  };
  return m;
}

}  // namespace qx::ai
