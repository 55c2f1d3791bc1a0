/*
 * Turns one security's market data into the titled Markdown sections given to the model. A
 * StockCtx resolves the symbol first and then keeps the overview and the daily bars it has loaded,
 * so sections that need the same data share one load. stock_section picks a builder by key and
 * runs it through safe or safe_many, so builders may throw when a source fails. Most builders
 * convert a service's record to JSON, read it with lookups that tolerate gaps, and pass the
 * numbers to the shared formatters. The text functions that take a Runtime instead of a StockCtx
 * can be used on their own, without a context.
 */
#include "services/ai/pack_stock.h"

#include <cmath>
#include <numeric>

#include "core/app/runtime.h"
#include "core/app/schema.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "data/store/securities_repo.h"
#include "schemas/analysis.h"
#include "schemas/calendar.h"
#include "schemas/news.h"
#include "schemas/screener_market.h"
#include "schemas/stock.h"
#include "services/ai/guard.h"
#include "services/ai/util.h"
#include "services/analysis/analysis_service.h"
#include "services/analysis/bar_service.h"
#include "services/market/chips.h"
#include "services/market/fundamentals.h"
#include "services/market/news_query.h"
#include "services/market/stock_flows.h"
#include "services/market/stock_overview.h"
#include "services/screener/calendar.h"
#include "services/screener/popularity.h"

namespace qx::ai {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// ---- JSON reads of the services' records
std::optional<double> num(const Json& j, std::string_view key) {
  // A non-object, an absent key, a JSON null and a number written as text all come back as
  // missing, which the formatters print as empty text.
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::string txt(const Json& j, std::string_view key) { return str_at(j, key); }
// Returns a reference, either into j or to one shared null value, so lookups can be chained and
// looped over without checks: a range-for over the null runs zero times. The result must not
// outlive j, so never pass it a temporary and keep what comes back.
const Json& member(const Json& j, std::string_view key) {
  static const Json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}
template <class T>
Json plain(const T& v) {
  return schema::to_json(v);
}
// An absent or empty as_of yields no value instead of an empty date, so callers can fall back to
// another source.
std::optional<std::string> meta_as_of(const Json& meta) {
  const std::string t = txt(meta, "as_of");
  if (t.empty()) return std::nullopt;
  return as_of_text(std::string_view(t));
}
std::string signed_pct(std::optional<double> v) { return fmt_pct(v, true); }
std::string int_text(std::optional<double> v) { return fmt_value(v, "int"); }

// The calendar day in China, whatever market the security trades on.
std::int32_t today_cn(Runtime& rt) { return tz::china_date(rt.now()); }

// Return over n bars of the closes: missing with n closes or fewer.
std::optional<double> ret_n(const std::vector<double>& closes, std::size_t n) {
  if (closes.size() <= n) return std::nullopt;
  // Counts back n bars from the last one. With 6 closes and n = 5 the index is 6 - 1 - 5 = 0, the
  // oldest close, which is why n + 1 closes are needed; the size check above also keeps this
  // unsigned subtraction from wrapping.
  const double earlier = closes[closes.size() - 1 - n];
  // A zero or non-finite earlier close would turn the division into infinity or NaN, so it counts
  // as missing.
  if (!std::isfinite(earlier) || earlier == 0 || !std::isfinite(closes.back())) return std::nullopt;
  return (closes.back() / earlier - 1) * 100;
}

// Keeps one entry per row, with nothing skipped, so index i here is row i of the table; bars_csv
// relies on that. Users of the result test for finite values themselves.
std::vector<double> closes_of(const Table& df) {
  std::vector<double> out;
  if (!df.has("close")) return out;
  const auto& c = df.col("close");
  for (std::size_t i = 0; i < df.rows(); ++i) out.push_back(c.number(i));
  return out;
}

// Tries the sources in order: the timestamp with its time of day if with_time is set, then the
// date column, then the day of the timestamp. A table with none of them gives empty text.
std::string bar_date(const Table& df, std::size_t i, bool with_time) {
  if (with_time && df.has("ts")) {
    if (auto ts = df.col("ts").integer(i)) {
      const auto t = SysTime(std::chrono::milliseconds(*ts));
      return as_of_text(std::optional<SysTime>(t));
    }
  }
  if (df.has("date"))
    if (auto d = df.col("date").integer(i)) return iso_date(static_cast<std::int32_t>(*d));
  if (df.has("ts"))
    if (auto ts = df.col("ts").integer(i)) return ts_date(*ts);
  return {};
}

// The empty check comes first because rows() - 1 on an empty table would wrap to a huge index.
std::string last_date(const Table& df) { return df.empty() ? std::string() : bar_date(df, df.rows() - 1, false); }

struct Benchmark {
  const char* symbol;
  const char* name;
};
// Any market other than hk and us, including the empty text of a security without one, is compared
// with the mainland index.
Benchmark benchmark_of(std::string_view market) {
  if (market == "hk") return {"HKI:HSI", "恒生指数"};
  if (market == "us") return {"USI:SPX", "标普 500"};
  return {"SH:000300", "沪深 300"};
}

std::string type_word(const std::string& type) {
  if (type == "stock") return "股票";
  if (type == "etf") return "ETF";
  return type;
}


// The order here is the order of the briefs in sec_analysis, and the first type that succeeds also
// supplies that section's date.
const char* const kSummaryTypes[] = {"ma", "sr", "channel", "boll", "divergence", "vpvr"};

}  // namespace

// ---- StockCtx -------------------------------------------------------------------

StockCtx::StockCtx(Runtime& rt, std::string symbol) : rt_(rt), symbol_(std::move(symbol)) {
  // Without a securities store the lookup counts as not found, so the constructor throws the same
  // 404 error as for an unknown symbol. A StockCtx that exists therefore has a resolved security.
  std::optional<SecurityRow> row = rt.securities ? rt.securities->get(symbol_) : std::nullopt;
  if (!row) throw QxError("SYMBOL_NOT_FOUND", 404, "找不到证券 " + symbol_, Json{{"symbol", symbol_}});
  market_ = row->market.value_or("");
  // A security with a missing or empty name is shown by its symbol, so name_ is not left blank
  // when the symbol has text.
  name_ = row->name && !row->name->empty() ? *row->name : symbol_;
  type_ = row->type.value_or("");
}
StockCtx::~StockCtx() = default;

const Json& StockCtx::overview() {
  // The lock is held during the build, so a second thread waits and then reads the stored result
  // instead of building again. If the build throws, overview_ stays unset and the next call tries
  // again.
  std::lock_guard lock(mu_);
  if (!overview_) {
    auto v = build_overview(rt_, symbol_);
    // Data and meta are stored side by side in one object; overview_part and the other readers
    // depend on these two key names.
    overview_ = Json{{"data", plain(v.data)}, {"meta", plain(v.meta)}};
  }
  return *overview_;
}

const Table& StockCtx::daily() {
  std::lock_guard lock(mu_);
  if (!daily_) {
    if (!rt_.bars) throw QxError("SOURCE_UNAVAILABLE", 503, "K 线数据暂时无法获取");
    Series s = rt_.bars->series(symbol_, "1d", "qfq");
    // A series without a table becomes an empty table, so callers test empty() and never
    // dereference a null pointer. It also marks the load as done, so the source is not asked
    // again.
    daily_ = s.df ? s.df : std::make_shared<const Table>();
    daily_stale_ = s.stale;
  }
  return *daily_;
}

// The flag has meaning once the bars are loaded, so daily() runs first. It locks the same mutex
// itself, so it has to be called before the lock below and not under it.
bool StockCtx::daily_stale() {
  (void)daily();
  std::lock_guard lock(mu_);
  return daily_stale_;
}

// ---- shared texts ---------------------------------------------------------------

std::string bars_csv(const Table& df, std::string_view market, std::size_t count, bool ohl, bool with_time) {
  const std::size_t n = df.rows();
  // Index of the first row printed: 120 rows with count 60 start at 60. The comparison avoids an
  // unsigned wrap when the table has fewer rows than asked for.
  const std::size_t first = n > count ? n - count : 0;
  // Closes are read for the whole table, not just the printed rows, so the first printed row can
  // still be compared with the bar before it.
  const std::vector<double> closes = closes_of(df);
  const MoneyUnit unit = money_unit(market);
  std::vector<std::string> header;
  if (ohl) header = {"日期", "开盘", "最高", "最低", "收盘", "涨跌幅%", std::string("成交额(") + unit.name + ")"};
  else header = {"日期", "收盘", "涨跌幅%"};
  // A column the table lacks and a non-finite cell both become missing, which prints as an empty
  // cell and keeps the row as wide as the header.
  auto cell = [&](const char* col, std::size_t i) -> std::optional<double> {
    if (!df.has(col)) return std::nullopt;
    const double v = df.col(col).number(i);
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  Rows rows;
  for (std::size_t i = first; i < n; ++i) {
    std::optional<double> change;
    // Change against the previous bar: closes of 10 and 10.5 give 5%. Row 0 has no earlier bar, so
    // its cell stays empty, as it does next to a zero or non-finite close.
    if (i > 0 && std::isfinite(closes[i - 1]) && closes[i - 1] != 0 && std::isfinite(closes[i]))
      change = (closes[i] / closes[i - 1] - 1) * 100;
    if (ohl)
      rows.push_back({bar_date(df, i, with_time), fmt_price(cell("open", i)), fmt_price(cell("high", i)),
                      fmt_price(cell("low", i)), fmt_price(cell("close", i)), fmt_pct(change),
                      fmt_money(cell("amount", i), market)});
    else rows.push_back({bar_date(df, i, with_time), fmt_price(cell("close", i)), fmt_pct(change)});
  }
  return csv(header, rows);
}

// Flattens the categories of indicators into one table, a row per indicator, and closes it with
// the bull, bear and neutral totals taken from the service's summary rather than counted here.
StatesText states_text(Runtime& rt, const std::string& symbol, const std::string& period) {
  auto v = build_states(rt, symbol, period);
  const Json d = plain(v.data);
  Rows rows;
  for (const auto& cat : member(d, "categories"))
    for (const auto& it : member(cat, "items")) {
      std::vector<std::string> values;
      // Non-numeric values are left out; the rest become pairs such as name=value in one cell, so
      // indicators with different numbers of values fit the same column.
      for (const auto& [k, val] : member(it, "values").items())
        if (val.is_number()) values.push_back(k + "=" + fmt_price(val.get<double>()));
      rows.push_back({txt(it, "name"), join_texts(values, "；"), txt(it, "state_label"), bias_label(txt(it, "bias")),
                      txt(it, "text")});
    }
  const Json& sum = member(d, "summary");
  // Without a summary object the totals read 0. The check is needed because reading a default with
  // value() throws on a JSON value that is not an object.
  auto count = [&](const char* k) { return std::to_string(sum.is_object() ? sum.value(k, std::int64_t{0}) : 0); };
  StatesText out;
  out.text = csv({"指标", "数值", "状态", "偏向", "说明"}, rows) + "\n合计：偏多 " + count("bull") + " 个，偏空 " +
             count("bear") + " 个，中性 " + count("neutral") + " 个";
  // The record's own date and the date from its meta are returned separately, so the caller can
  // choose; sec_states prefers this one.
  if (const std::string date = txt(d, "date"); !date.empty()) out.date = date;
  const Json meta = plain(v.meta);
  out.as_of = meta_as_of(meta);
  out.stale = v.meta.stale;
  return out;
}

std::string rating_text(Runtime& rt, const std::string& symbol, const std::vector<std::string>& periods,
                        std::optional<std::string>* first_as_of) {
  // One line per period, in the order given. Nothing is caught here, so a period that throws ends
  // the whole text and the error goes to the caller.
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    auto r = analysis::run_rating(rt, symbol, periods[i]);
    const Json d = plain(r.data);
    // The first period alone sets the date, whatever the later ones report. Callers that do not
    // need it pass a null pointer.
    if (i == 0 && first_as_of) *first_as_of = meta_as_of(plain(r.meta));
    std::int64_t b = 0, s = 0, n = 0;
    // The two indicator groups are added together: 8 bullish in ma and 3 in oscillators are
    // reported as 11. The level is taken from the result and not worked out from these counts.
    for (const char* g : {"ma", "oscillators"}) {
      const Json& grp = member(d, g);
      b += grp.value("bull", std::int64_t{0});
      s += grp.value("bear", std::int64_t{0});
      n += grp.value("neutral", std::int64_t{0});
    }
    std::string level = level_label(txt(d, "level"));
    lines.push_back("- " + period_label(periods[i]) + "：" + (level.empty() ? "无数据" : level) + "（偏多 " +
                    std::to_string(b) + " 个、偏空 " + std::to_string(s) + " 个、中性 " + std::to_string(n) + " 个）");
  }
  return join_texts(lines, "\n");
}

// Shortens one analysis result to a heading with its direction, followed by the card's reading
// lines as bullets.
std::string analysis_brief(const Json& result) {
  const std::string bias = bias_label(txt(result, "bias"));
  std::string out = "【" + txt(result, "title") + "】方向：" + (bias.empty() ? "无" : bias);
  for (const auto& r : member(member(result, "card"), "reading"))
    if (r.is_string()) out += "\n- " + r.get<std::string>();
  // Support and resistance results get an extra line of prices, read from the horizontal lines
  // drawn on the chart. The first point of a line is enough, since its price is the same along its
  // length; lines with no points or another role are skipped.
  if (txt(result, "type") == "sr") {
    std::vector<std::string> sup, res;
    for (const auto& dr : member(result, "drawings")) {
      if (txt(dr, "kind") != "hline") continue;
      const Json& pts = member(dr, "points");
      if (!pts.is_array() || pts.empty()) continue;
      const std::string price = fmt_price(num(pts[0], "value"));
      if (txt(dr, "role") == "support") sup.push_back(price);
      else if (txt(dr, "role") == "resistance") res.push_back(price);
    }
    out += "\n- 支撑价位：" + (sup.empty() ? std::string("无") : join_texts(sup, "、")) +
           "；阻力价位：" + (res.empty() ? std::string("无") : join_texts(res, "、"));
  }
  // The limit covers the whole brief, so a long one loses its end. The price line is added last
  // and is therefore the first to be shortened.
  return cut(out, 600);
}

namespace {

// The financial trend text of a built fundamentals view (as JSON).
std::string fin_text_of(const Json& d, std::string_view market) {
  const std::string unit = money_unit(market).name;
  Rows rows;
  const Json& periods = member(d, "periods");
  const std::size_t n = periods.is_array() ? periods.size() : 0;
  // Starts at the eighth period from the end, or at 0 when there are fewer: 11 periods start at
  // index 3. This expects the oldest period first, as does sec_fin, which reads its date from the
  // last one.
  for (std::size_t i = n > 8 ? n - 8 : 0; i < n; ++i) {
    const Json& p = periods[i];
    rows.push_back({txt(p, "period"), fmt_money(num(p, "revenue"), market), signed_pct(num(p, "revenue_yoy_pct")),
                    fmt_money(num(p, "net_profit"), market), signed_pct(num(p, "net_profit_yoy_pct")),
                    fmt_pct(num(p, "roe_pct")), fmt_pct(num(p, "gross_margin_pct"))});
  }
  std::string out = "最近 8 个季度（单季）：\n" +
                    csv({"报告期", "营收(" + unit + ")", "营收同比%", "净利润(" + unit + ")", "净利润同比%", "ROE%",
                         "毛利率%"},
                        rows);
  // Dividends are taken from the front, unlike the periods above, so the heading holds when the
  // list arrives newest first. Without dividends the whole block is left out.
  const Json& divs = member(d, "dividends");
  if (divs.is_array() && !divs.empty()) {
    Rows drows;
    for (std::size_t i = 0; i < divs.size() && i < 3; ++i)
      drows.push_back({txt(divs[i], "year"), txt(divs[i], "plan"), txt(divs[i], "ex_date"),
                       fmt_pct(num(divs[i], "dividend_yield_pct"))});
    out += "\n最近 3 次分红：\n" + csv({"年度", "方案", "除权除息日", "股息率%"}, drows);
  }
  return out;
}

}  // namespace

// For callers that need the text alone. It builds its own view, so code that already holds one
// should pass it to fin_text_of instead.
std::string fin_text(Runtime& rt, const std::string& symbol, std::string_view market) {
  return fin_text_of(plain(build_fundamentals(rt, symbol, "quarter").data), market);
}

FlowsText cn_flows_text(Runtime& rt, const std::string& symbol, std::int64_t days) {
  FlowsText out;
  std::vector<std::string> blocks;
  // Runs one source and stores its text. A QxError becomes a line naming the block and the reason,
  // so the other blocks still appear; any other exception leaves the function. The blocks run in
  // the order written, which is their order in the text.
  auto block = [&](const char* name, const std::function<std::string()>& fn) {
    try {
      blocks.push_back(fn());
    } catch (const QxError& e) {
      blocks.push_back(std::string(name) + "暂不可用：" + e.message());
    }
  };
  block("资金流", [&] {
    // At least 20 days are requested even when fewer are shown, because the 20-day total below is
    // summed from this history.
    auto v = build_flows(rt, symbol, std::max<std::int64_t>(days, 20));
    const Json d = plain(v.data);
    const Json& hist = member(d, "history");
    const std::size_t n = hist.is_array() ? hist.size() : 0;
    // The table shows the last days rows of the longer history: 20 rows with days = 10 start at
    // index 10.
    const std::size_t first = n > static_cast<std::size_t>(days) ? n - static_cast<std::size_t>(days) : 0;
    Rows rows;
    for (std::size_t i = first; i < n; ++i)
      rows.push_back({txt(hist[i], "date"), fmt_money(num(hist[i], "main_net"), "cn"), fmt_pct(num(hist[i], "change_pct"))});
    std::vector<std::string> sums;
    for (std::size_t k : {5u, 10u, 20u}) {
      // For 5 and 20 days the service's own total is used when it gives one; the 10-day total is
      // always summed here.
      std::optional<double> given;
      for (const auto& s : member(d, "sums"))
        if (s.value("days", std::int64_t{0}) == static_cast<std::int64_t>(k) && k != 10) given = num(s, "main_net");
      double total = 0;
      // Sums the last k rows, so with 25 rows and k = 5 it reads rows 20 to 24. A day without a
      // figure adds 0, and a shorter history is summed from its start.
      for (std::size_t i = n > k ? n - k : 0; i < n; ++i) total += num(hist[i], "main_net").value_or(0);
      sums.push_back(std::to_string(k) + " 日 " + fmt_money(given ? *given : total, "cn") + " 亿元");
    }
    // The date of today's record wins; otherwise the last history row gives it. If this block
    // throws before here, the text carries no date, as no other block sets one.
    if (const Json& today = member(d, "today"); today.is_object() && !txt(today, "date").empty())
      out.as_of = txt(today, "date");
    else if (n) out.as_of = txt(hist[n - 1], "date");
    return "主力净流入（最近 " + std::to_string(rows.size()) + " 日，亿元）：\n" +
           csv({"日期", "主力净流入(亿元)", "涨跌幅%"}, rows) + "\n主力净流入合计：" + join_texts(sums, "，");
  });
  block("融资融券", [&] {
    auto v = build_margin(rt, symbol, 10);
    const Json d = plain(v.data);
    if (!d.is_array() || d.empty()) return std::string("融资融券：无数据");
    const Json& last = d.back();
    // The sixth record from the end lies five steps before the last: with 10 records, index 4 is
    // compared with index 9. With fewer than six, the first record is the base.
    const Json& base = d.size() >= 6 ? d[d.size() - 6] : d[0];
    const auto now = num(last, "rz_balance"), then = num(base, "rz_balance");
    std::string change = "无数据";
    // Both balances must be present and non-zero, which also rules out a division by zero. A rise
    // from 100 to 104 reads as about 4%.
    if (now && then && *now != 0 && *then != 0) change = signed_pct((*now / *then - 1) * 100) + "%";
    return "融资余额：" + fmt_money(now, "cn") + " 亿元（" + txt(last, "date") + "），5 日变化 " + change;
  });
  block("龙虎榜", [&] {
    auto v = build_lhb(rt, symbol, 30);
    Json d = plain(v.data);
    if (!d.is_array() || d.empty()) return std::string("近 30 天龙虎榜：没有上榜");
    // Newest first. The dates are compared as text, which matches time order for year-first dates
    // of fixed width. The readings collected below follow the same order.
    std::sort(d.begin(), d.end(), [](const Json& a, const Json& b) { return txt(a, "date") > txt(b, "date"); });
    Rows rows;
    for (const auto& r : d) {
      rows.push_back({txt(r, "date"), txt(r, "reason"), fmt_money(num(r, "net_buy"), "cn"), fmt_money(num(r, "inst_net"), "cn")});
      // Readings are kept out of this block's text and returned separately, so sec_flows can put
      // them in a section marked as outside text.
      if (const std::string reading = txt(r, "interpretation"); !reading.empty())
        out.lhb_readings.push_back(txt(r, "date") + "：" + reading);
    }
    return "近 30 天龙虎榜：\n" + csv({"日期", "上榜原因", "净买额(亿元)", "机构净买额(亿元)"}, rows);
  });
  block("股东数据", [&] {
    auto v = build_holders(rt, symbol);
    const Json d = plain(v.data);
    std::vector<std::string> parts;
    const Json& counts = member(d, "counts");
    if (counts.is_array() && !counts.empty()) {
      Rows rows;
      // The last four reporting dates, or as many as there are; the list is read as oldest first.
      for (std::size_t i = counts.size() > 4 ? counts.size() - 4 : 0; i < counts.size(); ++i)
        rows.push_back({txt(counts[i], "end_date"), int_text(num(counts[i], "holders")), signed_pct(num(counts[i], "change_pct"))});
      parts.push_back("股东户数（最近 4 期）：\n" + csv({"截止日", "股东户数", "较上期%"}, rows));
    }
    std::vector<std::string> changes;
    for (const auto& h : member(d, "top_float")) {
      const std::string type = txt(h, "change_type");
      // Holders with no recorded change are skipped, so the line lists just those who moved.
      if (type.empty() || type == "不变") continue;
      const std::string word = type == "新进" ? "新进" : type == "增加" ? "增持" : type == "减少" ? "减持" : type;
      // The size of the change is preferred and the holding itself stands in when that is missing.
      // The sign is dropped because the word already gives the direction: -500 with 减少 reads as 减持
      // 500 股.
      const auto shares = num(h, "change_shares") ? num(h, "change_shares") : num(h, "shares");
      changes.push_back(txt(h, "holder_name") + " " + word + " " + int_text(shares ? std::optional<double>(std::fabs(*shares)) : std::nullopt) + " 股");
    }
    if (!changes.empty()) parts.push_back("十大流通股东变化：" + join_texts(changes, "；"));
    return join_texts(parts, "\n");
  });
  // A block may return empty text, as the holders block does when it has neither counts nor
  // changes. Dropping it avoids a blank line in the joined text.
  std::vector<std::string> kept;
  for (auto& b : blocks)
    if (!b.empty()) kept.push_back(std::move(b));
  out.text = join_texts(kept, "\n");
  return out;
}

// Everything here comes from one ownership record, so there is no handling per block as in
// cn_flows_text: if the build throws, the whole text fails and the caller deals with it.
UsFlowsText us_flows_text(Runtime& rt, const std::string& symbol) {
  auto v = build_us_ownership(rt, symbol);
  const Json d = plain(v.data);
  UsFlowsText out;
  std::vector<std::string> lines;
  const Json& inst = member(d, "institutions");
  if (inst.is_array() && !inst.empty()) {
    double sum = 0;
    for (const auto& i : inst) sum += num(i, "pct_held_ratio").value_or(0);
    Rows rows;
    for (std::size_t i = 0; i < inst.size() && i < 5; ++i)
      rows.push_back({txt(inst[i], "holder"), int_text(num(inst[i], "shares")), fmt_ratio(num(inst[i], "pct_held_ratio")),
                      txt(inst[i], "date_reported")});
    // Institution names come from outside filings: fenced like other outside text.
    lines.push_back("前 " + std::to_string(std::min<std::size_t>(5, inst.size())) + " 大机构（合计持股比例 " +
                    fmt_ratio(sum) + "，下表为单家）：\n" +
                    wrap_external("institution", csv({"机构", "持股数", "持股比例", "报告日"}, rows)));
  }
  const Json& ins = member(d, "insider");
  if (ins.is_array() && !ins.empty()) {
    // The count covers the full list, while the loop below passes on at most 20 entries. Those go
    // into insider_lines and not into this text, so that the outside wording stays in its own
    // section.
    lines.push_back("近 90 天内部人交易：" + std::to_string(ins.size()) + " 笔（明细原文见外部内容）");
    for (std::size_t i = 0; i < ins.size() && i < 20; ++i) {
      const std::string pos = txt(ins[i], "position");
      out.insider_lines.push_back(txt(ins[i], "date") + " " + txt(ins[i], "insider") + "（" + pos + "）：" +
                                  txt(ins[i], "transaction"));
    }
  }
  // The short-interest line appears whenever the record has that part; single figures missing from
  // it read 无数据.
  if (const Json& sh = member(d, "short"); sh.is_object()) {
    const std::string date = txt(sh, "as_of");
    lines.push_back("做空比例：" + or_none(fmt_pct(num(sh, "short_pct_float")), "%") + "（占流通股），回补天数 " +
                    or_none(fmt_price(num(sh, "short_ratio_days"))) + "，截至 " + (date.empty() ? "无数据" : date));
  }
  const Json& un = member(d, "unusual_options");
  if (un.is_array() && !un.empty()) {
    Rows rows;
    for (std::size_t i = 0; i < un.size() && i < 5; ++i)
      rows.push_back({txt(un[i], "contract"), txt(un[i], "cp") == "call" ? "认购" : "认沽", fmt_price(num(un[i], "strike")),
                      txt(un[i], "expiry"), int_text(num(un[i], "volume")), int_text(num(un[i], "oi")),
                      fmt_price(num(un[i], "vol_oi_ratio"))});
    lines.push_back("期权异动（成交量远超持仓量的合约，不代表方向）：\n" +
                    csv({"合约", "类型", "行权价", "到期日", "成交量", "持仓量", "成交/持仓"}, rows));
  } else {
    lines.push_back("期权异动：无");
  }
  const auto oi = num(d, "put_call_oi_ratio"), vol = num(d, "put_call_volume_ratio");
  // One ratio is enough for the line, and the other then reads 无数据. With neither, the line is left
  // out.
  if (oi || vol)
    lines.push_back("认沽/认购持仓量比 " + or_none(fmt_price(oi)) + "，成交量比 " + or_none(fmt_price(vol)));
  out.text = join_texts(lines, "\n");
  return out;
}

// False without a database as well as without the table, so callers need one check for both.
bool calendar_ready(Runtime& rt) { return rt.duck && rt.duck->table_exists("events_calendar"); }

std::vector<std::vector<std::string>> calendar_rows(Runtime& rt, const std::optional<std::string>& symbol,
                                                    std::int32_t start, std::int32_t end, bool important_only) {
  // Callers check calendar_ready first; the query itself answers nothing
  // when the table is missing.
  Rows rows;
  screener::calendar::QueryArgs args;
  // The query gets the date range, event types and importance, and covers every market; the symbol
  // is applied to the results afterwards.
  args.start = start;
  args.end = end;
  args.types = std::vector<std::string>(screener::calendar::TYPES.begin(), screener::calendar::TYPES.end());
  args.scope = important_only ? "key" : "all";
  args.market = "all";
  args.today = today_cn(rt);
  for (const auto& e : screener::calendar::query(rt, args)) {
    // With a symbol given, events for other securities are dropped, and so are events that carry
    // no symbol.
    if (symbol && e.symbol.value_or("") != *symbol) continue;
    std::string title = e.title;
    // The name is put in front only when the title does not already contain it, so it is not shown
    // twice.
    if (e.name && !e.name->empty() && title.find(*e.name) == std::string::npos) title = *e.name + "：" + title;
    rows.push_back({e.date.iso(), e.time.value_or(""), event_type_word(e.type), title});
  }
  return rows;
}

// ---- sections -------------------------------------------------------------------

PackSection sec_basic(StockCtx& ctx) {
  const Json& ov = ctx.overview();
  const Json& d = member(ov, "data");
  const Json& q = member(d, "quote");
  const Json& sec = member(d, "security");
  const std::string unit = money_unit(ctx.market()).name;
  std::vector<std::string> concepts;
  // At most 8 concepts are kept, in the order the service gives them.
  for (const auto& c : member(d, "concepts"))
    if (c.is_string() && concepts.size() < 8) concepts.push_back(c.get<std::string>());
  std::string float_mv = "无数据";
  const auto fs = num(sec, "float_shares"), price = num(q, "price");
  // Not read from the overview but worked out as float shares times the latest price:
  // 1,000,000,000 shares at 12.5 give 12,500,000,000, printed in the market's unit. A missing or
  // zero factor leaves 无数据.
  if (fs && price && *fs != 0 && *price != 0) float_mv = fmt_money(*fs * *price, ctx.market()) + unit;
  const std::string industry = txt(d, "industry"), listed = txt(sec, "list_date");
  PackSection s;
  s.key = "basic";
  s.title = "基本信息";
  s.body = bullets({{"代码", ctx.symbol()},
                    {"名称", ctx.name()},
                    {"市场", market_label(ctx.market())},
                    {"类型", type_word(ctx.type())},
                    {"行业", industry.empty() ? "无数据" : industry},
                    {"概念", concepts.empty() ? "无数据" : join_texts(concepts, "、")},
                    {"上市日期", listed.empty() ? "无数据" : listed},
                    {"总市值", or_none(fmt_money(num(q, "total_mv"), ctx.market()), unit)},
                    {"流通市值", float_mv}});
  return s;
}

namespace {

// One part of the stock overview: its data and its meta part.
struct OverviewPart {
  // Both members refer into the overview held by the StockCtx, or to the shared null of member(),
  // so a part must not be used after its context is gone.
  const Json& data;
  const Json& meta;
  // The part's own note, else the fallback.
  std::string note_or(const char* fallback) const {
    // The reason the service gives for a gap is more precise than the fixed fallback, so it comes
    // first.
    const std::string note = txt(meta, "note");
    return note.empty() ? std::string(fallback) : note;
  }
};
OverviewPart overview_part(StockCtx& ctx, std::string_view name) {
  const Json& ov = ctx.overview();
  return {member(member(ov, "data"), name), member(member(member(ov, "meta"), "parts"), name)};
}

}  // namespace

PackSection sec_quote(StockCtx& ctx) {
  const OverviewPart p = overview_part(ctx, "quote");
  const Json& q = p.data;
  const Json& part = p.meta;
  PackSection s;
  s.key = "quote";
  s.title = "实时行情";
  // A quote without a price is treated as no quote at all. Setting note marks the section
  // unavailable, so the other fields need not be filled.
  if (!num(q, "price")) {
    s.note = p.note_or("暂无行情");
    return s;
  }
  const std::string unit = money_unit(ctx.market()).name;
  const std::string ts = txt(q, "ts"), delay = txt(part, "delay");
  s.as_of = ts.empty() ? std::nullopt : std::optional<std::string>(as_of_text(std::string_view(ts)));
  // The object check is needed because value() throws on a null part, which would cost the whole
  // section.
  s.stale = part.is_object() && part.value("stale", false);
  s.body = bullets({{"最新价", fmt_price(num(q, "price"))},
                    {"涨跌幅", or_none(signed_pct(num(q, "change_pct")), "%")},
                    {"成交额", or_none(fmt_money(num(q, "amount"), ctx.market()), unit)},
                    {"换手率", or_none(fmt_pct(num(q, "turnover_pct")), "%")},
                    {"行情时间", ts.empty() ? "无数据" : as_of_text(std::string_view(ts))},
                    {"延迟行情", !delay.empty() && delay != "realtime" ? "是" : "否"},
                    {"停牌", q.is_object() && q.value("suspended", false) ? "是" : "否"}});
  return s;
}

PackSection sec_bars(StockCtx& ctx, std::size_t count) {
  const Table& df = ctx.daily();
  PackSection s;
  s.key = "bars";
  if (df.empty()) {
    s.title = "日线";
    s.note = "没有日线数据";
    return s;
  }
  // The title states the number of bars really shown, which is lower than count for a newly listed
  // security.
  const std::size_t n = std::min(count, df.rows());
  s.title = "日线（最近 " + std::to_string(n) + " 根，前复权）";
  s.as_of = last_date(df);
  s.body = bars_csv(df, ctx.market(), n, true);
  s.stale = ctx.daily_stale();
  return s;
}

PackSection sec_perf(StockCtx& ctx) {
  const Table& df = ctx.daily();
  PackSection s;
  s.key = "perf";
  s.title = "区间表现";
  if (df.empty()) {
    s.note = "没有日线数据";
    return s;
  }
  const std::vector<double> closes = closes_of(df);
  std::vector<std::pair<std::string, std::string>> items;
  // ret_n needs one close more than the span, so 250 days take 251 closes. A span the history
  // cannot cover still gets its line, reading 无数据.
  for (std::size_t n : {5u, 20u, 60u, 120u, 250u})
    items.emplace_back(std::to_string(n) + " 日涨跌幅", or_none(signed_pct(ret_n(closes, n)), "%"));
  const Json& r52 = member(member(ctx.overview(), "data"), "range_52w");
  // The high decides whether the three 52-week lines appear.
  if (num(r52, "high")) {
    items.emplace_back("52 周最高", fmt_price(num(r52, "high")) + "（" + txt(r52, "high_date") + "）");
    items.emplace_back("52 周最低", fmt_price(num(r52, "low")) + "（" + txt(r52, "low_date") + "）");
    items.emplace_back("在 52 周区间的位置", or_none(fmt_pct(num(r52, "position_pct")), "%"));
  }
  // Sample standard deviation of the last 20 daily returns, annualised.
  std::vector<double> rets;
  // Covers the last 20 returns, which need 21 closes: with 100 closes i runs from 80 to 99 and the
  // first return uses close 79. Shorter histories start at 1, because index 0 has no earlier
  // close. Returns next to a missing or zero close are skipped.
  for (std::size_t i = closes.size() > 20 ? closes.size() - 20 : 1; i < closes.size(); ++i)
    if (std::isfinite(closes[i]) && std::isfinite(closes[i - 1]) && closes[i - 1] != 0)
      rets.push_back(closes[i] / closes[i - 1] - 1);
  std::optional<double> vol;
  // Fewer than 10 usable returns give no volatility, since so small a sample says little. It also
  // keeps the divisor below, count minus one, well above zero.
  if (rets.size() >= 10) {
    const double mean = std::accumulate(rets.begin(), rets.end(), 0.0) / static_cast<double>(rets.size());
    double ss = 0;
    for (double r : rets) ss += (r - mean) * (r - mean);
    // Scaled by the square root of 252, the usual number of trading days in a year: a daily
    // deviation of 0.02 becomes about 31.7%.
    vol = std::sqrt(ss / static_cast<double>(rets.size() - 1)) * std::sqrt(252.0) * 100;
  }
  items.emplace_back("20 日年化波动率", or_none(fmt_pct(vol), "%"));
  const Benchmark bm = benchmark_of(ctx.market());
  // The benchmark is not compared with itself, as the excess would be zero. Its closes come
  // straight from the database, so without one the comparison is left out.
  if (ctx.symbol() != bm.symbol && ctx.rt().duck) {
    // The inner query takes the newest 61 rows, just enough for a 60-day return, and the outer one
    // puts them back in oldest-first order, which ret_n requires. A null close becomes NaN, which
    // ret_n reports as missing.
    std::vector<double> bcloses;
    for (const auto& r : ctx.rt().duck->rows(
             "SELECT close FROM (SELECT date, close FROM bars_daily WHERE symbol = ? ORDER BY date DESC LIMIT 61) "
             "ORDER BY date",
             {std::string(bm.symbol)}))
      bcloses.push_back(r[0].is_null() ? NAN : r[0].as_double());
    // 21 closes are the least the 20-day line needs. With 21 to 60 the 60-day line reads 无数据;
    // below that a single line replaces both.
    if (bcloses.size() > 20) {
      for (std::size_t n : {20u, 60u}) {
        // The excess is a difference in percentage points: 8% for the stock against 3% for the
        // index gives 5.
        const auto a = ret_n(closes, n), b = ret_n(bcloses, n);
        items.emplace_back(std::string("相对") + bm.name + " " + std::to_string(n) + " 日超额收益",
                           a && b ? signed_pct(*a - *b) + "%" : "无数据");
      }
    } else {
      items.emplace_back(std::string("相对") + bm.name + "超额收益", "无数据");
    }
  }
  s.as_of = last_date(df);
  s.stale = ctx.daily_stale();
  s.body = bullets(items);
  return s;
}

PackSection sec_states(StockCtx& ctx, const std::string& period) {
  StatesText st = states_text(ctx.rt(), ctx.symbol(), period);
  PackSection s;
  s.key = "states";
  s.title = "技术指标状态（" + period_label(period) + "）";
  // The date in the indicator record comes first, and the date from the meta stands in when it has
  // none.
  s.as_of = st.date ? st.date : st.as_of;
  s.stale = st.stale;
  s.body = std::move(st.text);
  return s;
}

PackSection sec_rating(StockCtx& ctx, const std::vector<std::string>& periods) {
  PackSection s;
  s.key = "rating";
  s.title = "综合信号";
  // rating_text fills s.as_of through the pointer, so the date is that of the first period in the
  // list.
  s.body = rating_text(ctx.rt(), ctx.symbol(), periods, &s.as_of);
  return s;
}

PackSection sec_analysis(StockCtx& ctx) {
  PackSection s;
  s.key = "analysis";
  s.title = "一键分析摘要（日线）";
  std::vector<std::string> briefs;
  for (const char* type : kSummaryTypes) {
    // Caught per type, so one analysis that fails leaves a line with its reason and the others
    // still appear. Exceptions other than QxError leave the function and cost the section.
    try {
      auto a = analysis::run_analysis(ctx.rt(), type, ctx.symbol(), "1d");
      // Taken from the first type that succeeds and left alone after that, unless that one carried
      // no date.
      if (!s.as_of) s.as_of = meta_as_of(plain(a.meta));
      briefs.push_back(analysis_brief(plain(*a.data)));
    } catch (const QxError& e) {
      briefs.push_back(std::string("【") + type + "】暂不可用：" + e.message());
    }
  }
  s.body = join_texts(briefs, "\n");
  return s;
}

PackSection sec_valuation(StockCtx& ctx) {
  const OverviewPart p = overview_part(ctx, "valuation");
  const Json& v = p.data;
  const Json& part = p.meta;
  PackSection s;
  s.key = "valuation";
  s.title = "估值";
  // One of the three ratios is enough to show the section; the missing ones read 无数据. Without any
  // of them the section is marked unavailable.
  if (!num(v, "pe_ttm") && !num(v, "pb") && !num(v, "ps_ttm")) {
    s.note = p.note_or("暂无估值数据");
    return s;
  }
  // The percentile labels name the number of years the ranks cover when the service tells it, and
  // otherwise speak of history in general.
  const auto years = num(v, "rank_years");
  const std::string span = years ? "近 " + fmt_price(years) + " 年" : std::string("历史");
  s.as_of = meta_as_of(part);
  s.stale = part.is_object() && part.value("stale", false);
  s.body = bullets({{"PE(TTM)", or_none(fmt_price(num(v, "pe_ttm")))},
                    {"PE(TTM) " + span + "分位", or_none(fmt_pct(num(v, "pe_ttm_rank_pct")), "%")},
                    {"PB", or_none(fmt_price(num(v, "pb")))},
                    {"PB " + span + "分位", or_none(fmt_pct(num(v, "pb_rank_pct")), "%")},
                    {"PS(TTM)", or_none(fmt_price(num(v, "ps_ttm")))},
                    {"PS(TTM) " + span + "分位", or_none(fmt_pct(num(v, "ps_ttm_rank_pct")), "%")}});
  return s;
}

PackSection sec_fin(StockCtx& ctx) {
  PackSection s;
  s.key = "fin";
  s.title = "财务趋势";
  // Checked before the build, so no request is made for a fund that has no statements.
  if (ctx.type() == "etf") {
    s.note = "ETF 没有财务数据";
    return s;
  }
  // Built once: its date and its text come from the same view.
  auto v = build_fundamentals(ctx.rt(), ctx.symbol(), "quarter");
  if (!v.data.periods.empty()) s.as_of = v.data.periods.back().period.iso();
  s.body = fin_text_of(plain(v.data), ctx.market());
  return s;
}

// Returns a list because outside text needs a section of its own: the figures come first, followed
// by the quoted wording when there is some. Hong Kong gets a single unavailable section, with
// priority 3 so that it is the first to go when space is short.
std::vector<PackSection> sec_flows(StockCtx& ctx) {
  std::vector<PackSection> out;
  PackSection s;
  s.key = "flows";
  if (ctx.market() == "cn") {
    // Source errors inside the mainland text are already turned into lines, so a QxError there
    // still leaves a section to show; the US text has no such handling.
    FlowsText f = cn_flows_text(ctx.rt(), ctx.symbol(), 10);
    s.title = "资金（A 股）";
    s.as_of = f.as_of;
    s.body = f.text;
    out.push_back(s);
    if (!f.lhb_readings.empty()) {
      PackSection l;
      l.key = "lhb_text";
      l.title = "龙虎榜解读（原文）";
      l.as_of = f.as_of;
      l.external = "lhb";
      l.body = join_texts(f.lhb_readings, "\n");
      out.push_back(l);
    }
  } else if (ctx.market() == "us") {
    UsFlowsText f = us_flows_text(ctx.rt(), ctx.symbol());
    s.title = "资金（美股）";
    s.body = f.text;
    out.push_back(s);
    if (!f.insider_lines.empty()) {
      PackSection l;
      l.key = "insider_text";
      l.title = "内部人交易（原文）";
      l.external = "notice";
      l.body = join_texts(f.insider_lines, "\n");
      out.push_back(l);
    }
  } else {
    out.push_back(unavailable("flows", "资金（港股）", "港股暂无资金数据", 3));
  }
  return out;
}

PackSection sec_chips(StockCtx& ctx) {
  if (ctx.market() != "cn") return unavailable("chips", "筹码", "只有 A 股有筹码分布");
  auto c = build_chips(ctx.rt(), ctx.symbol(), std::nullopt, 250);
  const Json d = plain(c.data);
  const Json& c90 = member(d, "cost90");
  const auto lo = num(c90, "low"), hi = num(c90, "high");
  // The service gives a fraction and the section shows a percentage, so 0.63 becomes 63. In the
  // cost range, two zeros count as no data.
  const auto pr = num(d, "profit_ratio");
  PackSection s;
  s.key = "chips";
  s.title = "筹码（A 股）";
  s.as_of = txt(d, "date");
  s.body = bullets({{"平均成本", or_none(fmt_price(num(d, "avg_cost")))},
                    {"获利比例", or_none(fmt_pct(pr ? std::optional<double>(*pr * 100) : std::nullopt), "%")},
                    {"90% 成本区间", lo && hi && (*lo != 0 || *hi != 0) ? fmt_price(lo) + "–" + fmt_price(hi) : "无数据"},
                    {"说明", "换手率衰减模型估算，不是交易所数据"}});
  return s;
}

PackSection sec_peers(StockCtx& ctx) {
  // Asks for 20 rows although 5 are shown, which leaves room to skip the security itself.
  auto v = build_peers(ctx.rt(), ctx.symbol(), 20);
  Rows rows;
  for (const auto& p : v.data.rows) {
    // The security is recognised by its flag or by its symbol, and is skipped before the limit is
    // tested, so it does not use up one of the five places.
    if (p.is_self || p.symbol == ctx.symbol()) continue;
    if (rows.size() == 5) break;
    rows.push_back({p.name, fmt_price(p.pe_ttm), fmt_price(p.pb), fmt_pct(p.roe_pct), signed_pct(p.chg_ytd_pct)});
  }
  if (rows.empty()) return unavailable("peers", "同行对比", "没有同行数据");
  PackSection s;
  s.key = "peers";
  s.title = "同行对比";
  s.as_of = meta_as_of(plain(v.meta));
  s.body = "行业：" + v.data.group_name + "\n" + csv({"名称", "PE(TTM)", "PB", "ROE%", "年初至今涨跌幅%"}, rows);
  return s;
}

PackSection sec_news(StockCtx& ctx, int days, std::size_t limit) {
  const std::string title = "新闻与公告（最近 " + std::to_string(days) + " 天）";
  auto page = news::build_stock_news(ctx.rt(), ctx.symbol(), "news,notice,report", 50);
  // The window is a span of 24-hour days ending now, not whole calendar days.
  const SysTime since = ctx.rt().now() - std::chrono::hours(24 * days);
  std::vector<std::string> lines;
  for (const auto& it : page.page.items) {
    // Skips an old item and goes on instead of stopping, so the result does not depend on the
    // order of the items. The limit below counts the lines kept, not the items read.
    if (it.published_at.instant < since) continue;
    if (lines.size() == limit) break;
    const std::string time = as_of_text(std::optional<SysTime>(it.published_at.instant));
    // A research report is credited to the firm that issued it, or to the source when none is
    // named, and is listed without a summary.
    if (it.kind == "report") {
      lines.push_back(time + " | " + (it.org && !it.org->empty() ? *it.org : it.source) + " | 研报 | " + it.title);
      continue;
    }
    const std::string kind = it.kind == "notice" ? "公告" : "新闻";
    std::string line = time + " | " + it.source + " | " + kind + " | " + it.title;
    // A summary of blanks alone adds no line. Others are cut to 120 characters so that a few long
    // items cannot fill the section.
    if (it.summary && !trim(*it.summary).empty()) line += "\n  摘要：" + cut(*it.summary, 120);
    lines.push_back(line);
  }
  if (lines.empty()) return unavailable("news", title, "最近 " + std::to_string(days) + " 天没有相关新闻和公告");
  PackSection s;
  s.key = "news";
  s.title = title;
  // The section is dated now, the end of its window, and not by its newest item.
  s.as_of = as_of_text(std::optional<SysTime>(ctx.rt().now()));
  s.external = "news";
  s.body = join_texts(lines, "\n");
  return s;
}

PackSection sec_calendar(StockCtx& ctx) {
  const std::string title = "事件日历（过去 7 天和未来 30 天）";
  const std::int32_t today = today_cn(ctx.rt());
  // Dates are day numbers, so the window is plain arithmetic: seven days back and thirty ahead of
  // today in China.
  const Rows rows = calendar_rows(ctx.rt(), ctx.symbol(), today - 7, today + 30);
  // The table is looked up only when no event came back (rows prove it exists).
  if (rows.empty() && !calendar_ready(ctx.rt())) return unavailable("calendar", title, "事件日历还没有数据");
  PackSection s;
  s.key = "calendar";
  s.title = title;
  s.as_of = iso_date(today);
  s.external = "event_calendar";  // event titles come from outside sites
  // No events in the window is an answer in itself and gets a sentence, unlike the missing table
  // above, which makes the section unavailable.
  s.body = rows.empty() ? std::string("这段时间没有财报、分红、解禁等事件") : csv({"日期", "时间", "类型", "事件"}, rows);
  return s;
}

PackSection sec_heat(StockCtx& ctx) {
  auto h = screener::popularity::build_stock_heat(ctx.rt(), ctx.symbol(), 7);
  std::vector<std::string> ranks, counts, lines;
  std::string last_rank_date;
  // Days without a rank are skipped, and the last ranked day in the list becomes the section's
  // date. When there are news counts but no ranks, the section carries no date.
  for (const auto& p : h.data.em_rank)
    if (p.rank) {
      ranks.push_back(p.date.iso() + " 第 " + std::to_string(*p.rank) + " 名");
      last_rank_date = p.date.iso();
    }
  for (const auto& p : h.data.news_count) counts.push_back(p.date.iso() + " " + std::to_string(p.count) + " 条");
  if (!ranks.empty()) lines.push_back("东财人气排名：" + join_texts(ranks, "，"));
  if (!counts.empty()) lines.push_back("新闻条数：" + join_texts(counts, "，"));
  if (lines.empty()) return unavailable("heat", "讨论热度", "没有热度数据");
  PackSection s;
  s.key = "heat";
  s.title = "讨论热度（最近 7 天）";
  if (!last_rank_date.empty()) s.as_of = last_rank_date;
  s.body = join_texts(lines, "\n");
  return s;
}

std::vector<PackSection> stock_section(StockCtx& ctx, const std::string& key, int priority) {
  using Build = std::function<PackSection()>;
  // The titles serve when a build fails and its own title is lost. The map is also the list of
  // accepted keys.
  static const std::map<std::string, std::string> titles = {
      {"basic", "基本信息"},     {"quote", "实时行情"},   {"bars", "日线"},           {"perf", "区间表现"},
      {"states", "技术指标状态"}, {"rating", "综合信号"},  {"analysis", "一键分析摘要（日线）"},
      {"valuation", "估值"},     {"fin", "财务趋势"},     {"chips", "筹码"},          {"peers", "同行对比"},
      {"news", "新闻与公告"},    {"calendar", "事件日历"}, {"heat", "讨论热度"},       {"flows", "资金"}};
  auto it = titles.find(key);
  // Thrown outside safe on purpose of the check: an unknown key is a caller's mistake and should
  // not pass as a source that is down.
  if (it == titles.end()) throw std::invalid_argument("unknown stock section " + key);
  // May give more than one section, so it goes through safe_many. The priority argument plays no
  // part here; the sections keep the ones sec_flows sets.
  if (key == "flows") return safe_many(key, it->second, [&] { return sec_flows(ctx); });
  // The chain ends in the heat section without testing its key, so a key added to the map needs
  // its own branch, or it would build heat under another title. The lambdas hold ctx by reference
  // and must run before this function returns.
  Build b;
  if (key == "basic") b = [&] { return sec_basic(ctx); };
  else if (key == "quote") b = [&] { return sec_quote(ctx); };
  else if (key == "bars") b = [&] { return sec_bars(ctx); };
  else if (key == "perf") b = [&] { return sec_perf(ctx); };
  else if (key == "states") b = [&] { return sec_states(ctx); };
  else if (key == "rating") b = [&] { return sec_rating(ctx); };
  else if (key == "analysis") b = [&] { return sec_analysis(ctx); };
  else if (key == "valuation") b = [&] { return sec_valuation(ctx); };
  else if (key == "fin") b = [&] { return sec_fin(ctx); };
  else if (key == "chips") b = [&] { return sec_chips(ctx); };
  else if (key == "peers") b = [&] { return sec_peers(ctx); };
  else if (key == "news") b = [&] { return sec_news(ctx); };
  else if (key == "calendar") b = [&] { return sec_calendar(ctx); };
  else b = [&] { return sec_heat(ctx); };
  return {safe(key, it->second, b, priority)};
}

}  // namespace qx::ai
