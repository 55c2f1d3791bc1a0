/*
 * Builds the sections of the daily market reports from the local databases, live quotes, news and
 * the event calendar. sections_of picks a fixed, ordered list of builders by market and report
 * type; each builder takes the runtime and a date given as a day number and returns a Section in
 * Markdown, an unavailable one when its data is absent, or in one case nothing. The builders share
 * the steps at the top: day_rows for prices and changes, names_of and Precisions for labels and
 * decimals, breadth_row, and the news and event helpers. While a TableSnapshot lives, table checks
 * made on its thread through has_table are answered from memory instead of by a query.
 */
#include "services/workspace/report_sections.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/securities/lookup.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/sync/reference.h"
#include "services/derivatives/sell_put.h"
#include "services/derivatives/varieties.h"
#include "services/market/news_query.h"
#include "services/market/news_text.h"
#include "services/market/option_lookups.h"
#include "services/market/sentiment.h"
#include "services/market/watchlists.h"
#include "services/portfolio/fx.h"
#include "services/screener/calendar.h"
#include "services/workspace/alert_rules.h"
#include "services/workspace/report_md.h"

namespace qx::reports {
namespace {

const log::Logger slog("quibex.reports");

const std::vector<std::string> CN_INDICES = {"SH:000001", "SZ:399001", "SZ:399006", "SH:000688", "SH:000300"};
const std::vector<std::string> US_INDICES = {"USI:SPX", "USI:IXIC", "USI:DJI", "USI:NDX", "USI:VIX"};
const std::vector<std::string> HK_INDICES = {"HKI:HSI", "HKI:HSTECH"};
const std::vector<std::string> COMMODITIES = {"GF:GC", "GF:CL", "GF:HG"};

constexpr const char* SRC_BARS = "本地日线";
constexpr const char* SRC_SINA = "新浪财经";
constexpr const char* SRC_EVENTS = "事件日历";
constexpr const char* SRC_NEWS = "本地新闻";
constexpr const char* SRC_BREADTH = "本地市场宽度";

std::string signal_name(std::string_view id) { return alerts::signal_label(id); }

// Set and restored by TableSnapshot; null means has_table asks the database. Being per thread, a
// snapshot never answers for work done on another thread.
thread_local const TableSnapshot* t_tables = nullptr;

// Whether the market database has the table (from the thread's snapshot
// while a report is built).
bool has_table(Runtime& rt, std::string_view table) {
  // Without a market database the answer is false, so code behind a successful has_table may use
  // rt.duck without testing it again.
  if (!rt.duck) return false;
  return t_tables ? t_tables->has(table) : rt.duck->table_exists(table);
}

// ---- shared steps -------------------------------------------------------------------

struct DayRow {
  // The date of the bar actually found, which can be earlier than the one asked for. A caller that
  // needs exactly that day has to compare it, as cn_watch does.
  std::int32_t date = 0;
  std::optional<double> close, change_pct, amount;
};

// Latest bar per symbol up to the date, with its change in percent against the bar before it.
// Symbols without a bar in the window are absent from the map, so callers must handle a failed
// find.
std::map<std::string, DayRow> day_rows(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t date) {
  std::map<std::string, DayRow> out;
  if (!rt.bars_repo || symbols.empty()) return out;
  // The window starts twenty calendar days back, not one, so that the previous session's bar is
  // still inside it after a weekend or a long holiday.
  const Table t = rt.bars_repo->window(symbols, date - 20, date);
  std::map<std::string, std::vector<std::size_t>> by;
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (auto s = t.col("symbol").text(i)) by[std::string(*s)].push_back(i);
  const Column& dates = t.col("date");
  for (auto& [sym, idx] : by) {
    // Sorts row numbers, not rows: the last index is then the latest bar and the one before it the
    // previous session, whatever order the window came in.
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return *dates.integer(a) < *dates.integer(b); });
    const std::size_t last = idx.back();
    DayRow r;
    r.date = static_cast<std::int32_t>(*dates.integer(last));
    auto num = [&](const char* col, std::size_t i) -> std::optional<double> {
      // A null cell becomes an empty optional here, which the formatters later show as a dash.
      if (t.col(col).is_null(i)) return std::nullopt;
      return t.col(col).number(i);
    };
    r.close = num("close", last);
    r.amount = num("amount", last);
    if (idx.size() >= 2) {
      const auto prev = num("close", idx[idx.size() - 2]);
      // Closes of 10 and then 10.5 give 5.0. With a single bar, or a previous close that is null
      // or zero, the change stays empty instead of dividing by zero.
      if (prev && *prev != 0 && r.close) r.change_pct = (*r.close / *prev - 1) * 100;
    }
    out[sym] = r;
  }
  return out;
}

// Without a securities store, or for an empty list, the map is empty and name_or falls back for
// each symbol.
std::map<std::string, std::string> names_of(Runtime& rt, const std::vector<std::string>& symbols) {
  return rt.securities && !symbols.empty() ? rt.securities->names(symbols) : std::map<std::string, std::string>{};
}

// A stored but empty name counts as no name. The fallback comes next, and the symbol itself last,
// so a table row never lacks a label.
std::string name_or(const std::map<std::string, std::string>& names, const std::string& symbol,
                    std::string_view fallback = {}) {
  const auto it = names.find(symbol);
  if (it != names.end() && !it->second.empty()) return it->second;
  return std::string(fallback.empty() ? std::string_view(symbol) : fallback);
}

// Price decimals per symbol from one read of the securities: a look-up per
// table row would cost a query each.
class Precisions {
 public:
  Precisions(Runtime& rt, const std::vector<std::string>& symbols) {
    if (!rt.securities || symbols.empty()) return;
    // The whole list is bound as one array parameter, so the number of symbols does not change the
    // statement.
    const Table t = rt.securities->frame("symbol IN (SELECT unnest(?::VARCHAR[]))", {db::Value(symbols)});
    auto text = [&](const char* col, std::size_t i) {
      const auto v = t.col(col).text(i);
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    for (std::size_t i = 0; i < t.rows(); ++i) {
      // Only symbol, market and type are filled in, so price_precision has to manage with those
      // three.
      SecurityRow row;
      row.symbol = text("symbol", i).value_or("");
      row.market = text("market", i);
      row.type = text("type", i);
      by_.emplace(row.symbol, price_precision(row));
    }
  }
  int of(const std::string& symbol) const {
    const auto it = by_.find(symbol);
    // Symbols the securities table does not know get two decimals, the default of fmt_price.
    return it == by_.end() ? 2 : it->second;
  }

 private:
  std::map<std::string, int> by_;
};

struct IndexTable {
  std::string md;
  // True once at least one symbol had a bar. Callers return an unavailable section when it is
  // false, rather than a table made of dashes.
  bool any = false;
};
// One row per symbol in the order given, not ranked. Symbols without a bar keep their row, so the
// table has the same shape each day.
IndexTable index_table(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t date, bool amounts) {
  const auto rows = day_rows(rt, symbols, date);
  const auto names = names_of(rt, symbols);
  const Precisions precision(rt, symbols);
  std::vector<std::string> headers = {"名称", "收盘", "涨跌幅"};
  if (amounts) headers.push_back("成交额");
  std::vector<std::vector<std::string>> cells;
  IndexTable out;
  for (const auto& s : symbols) {
    std::vector<std::string> row = {md_escape(name_or(names, s))};
    const auto it = rows.find(s);
    if (it == rows.end()) {
      // The row already holds the name; resize fills the remaining columns with dashes, however
      // many headers there are.
      row.resize(headers.size(), std::string(MISSING));
    } else {
      out.any = true;
      row.push_back(fmt_price(it->second.close, precision.of(s)));
      row.push_back(fmt_pct(it->second.change_pct));
      if (amounts) row.push_back(fmt_amount(it->second.amount));
    }
    cells.push_back(std::move(row));
  }
  out.md = md_table(headers, cells);
  return out;
}

// Labels "name change" of the two ends of a ranking (sorted high to low).
std::pair<std::string, std::string> ends_text(const std::vector<std::pair<std::string, double>>& ranked, std::size_t k,
                                              const std::function<std::string(double)>& value) {
  std::vector<std::string> labels;
  for (const auto& [n, v] : ranked) labels.push_back(md_escape(n) + " " + value(v));
  // With seven entries and k = 5 the top end takes four and the bottom end three, so no entry is
  // named twice. The bottom text starts with the lowest.
  auto [top, bottom] = split_ends(labels, k);
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "、" : "") + v[i];
    return s;
  };
  return {join(top), join(bottom)};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

// Numbers are optional one by one, since a row may lack some of them; a missing one prints as a
// dash, not as zero.
struct Breadth {
  std::int32_t date = 0;
  std::optional<double> up, down, flat, limit_up, limit_down, broken, max_streak, temperature;
  std::optional<std::string> components;
};
// Returns the newest row on or before the date, so it may belong to an earlier day. Callers either
// compare b.date with their day, as cn_breadth does, or print it next to the values.
std::optional<Breadth> breadth_row(Runtime& rt, std::string_view market, std::int32_t date) {
  if (!has_table(rt, "market_breadth_daily")) return std::nullopt;
  const Table t = rt.duck->df(
      "SELECT date, up, down, flat, limit_up, limit_down, broken, max_streak, temperature, components "
      "FROM market_breadth_daily WHERE market = ? AND date <= ? ORDER BY date DESC LIMIT 1",
      {std::string(market), db::DateDays{date}});
  if (t.empty()) return std::nullopt;
  Breadth b;
  b.date = static_cast<std::int32_t>(*t.col("date").integer(0));
  auto num = [&](const char* c) -> std::optional<double> {
    return t.col(c).is_null(0) ? std::nullopt : std::optional<double>(t.col(c).number(0));
  };
  b.up = num("up"), b.down = num("down"), b.flat = num("flat"), b.limit_up = num("limit_up");
  b.limit_down = num("limit_down"), b.broken = num("broken"), b.max_streak = num("max_streak");
  b.temperature = num("temperature");
  // Kept as raw JSON text; us_breadth is the one that parses it.
  if (auto c = t.col("components").text(0)) b.components = std::string(*c);
  return b;
}

std::string temperature_text(std::optional<double> t) {
  if (!t || std::isnan(*t)) return "情绪温度：—";
  static const std::map<std::string, std::string> texts = {
      {"freezing", "冰点"}, {"cold", "低迷"}, {"neutral", "中性"}, {"warm", "活跃"}, {"hot", "过热"}};
  // The map must know each level that level_of can return, because at() throws for an unknown key.
  // An empty level prints a dash inside the brackets.
  const auto level = market::level_of(t);
  return "情绪温度：" + fmt_num(t) + "（" + (level ? texts.at(*level) : std::string(MISSING)) + "）";
}

// The instant of a Shanghai wall-clock time on the given day, used for the edges of news windows
// and for finding the last US session.
SysTime china_at(std::int32_t date, int hour, int minute) {
  return tz::at_local(date, std::chrono::hours(hour) + std::chrono::minutes(minute), tz::Zone::Shanghai);
}

// The format picks from five numbered arguments: 0 year, 1 month, 2 day, 3 hour, 4 minute.
// "{1:02}-{2:02} {3:02}:{4:02}" gives "03-07 09:05". As the format is a run-time value, a mistake
// in it throws when the line is built and is not caught by the compiler.
std::string china_text(SysTime t, const char* format) {
  const auto local = tz::to_local(t, tz::Zone::Shanghai);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return fmt::format(fmt::runtime(format), static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

// The most heated important news of a period, at most count items. The start belongs to the window
// and the end does not, so an item on the border of two adjoining windows lands in just one of
// them.
std::vector<schemas::NewsItem> important_clusters(Runtime& rt, SysTime start, SysTime end, std::size_t count) {
  if (!rt.sqlite || !rt.sqlite->table_exists("news")) return {};
  // The condition id = cluster_id keeps one row per cluster, the one whose id names it, so a story
  // carried by several sources is listed once.
  const auto rows = rt.sqlite->query(
      "SELECT * FROM news WHERE id = cluster_id AND published_at >= ? AND published_at < ?",
      {news::china_iso(start), news::china_iso(end)});
  std::vector<schemas::NewsItem> items;
  for (auto& it : news::to_items(rt, rows))
    if (it.important) items.push_back(std::move(it));
  // Importance is filtered before the cut, so unimportant items never use up places. The stable
  // sort leaves items of equal heat in the order they came.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.heat > b.heat; });
  if (items.size() > count) items.resize(count);
  return items;
}

// An item without a title is shown by the first 60 characters of its content. The brackets around
// source and time are escaped so that they open no link; to_plain_text turns them back into plain
// brackets.
std::string news_line(const schemas::NewsItem& it) {
  std::string title = it.title && !it.title->empty() ? *it.title : cut(it.content, 60);
  return "- \\[" + md_escape(news::source_display_name(it.source)) + " " + china_text(it.published_at.instant, "{1:02}-{2:02} {3:02}:{4:02}") +
         "\\] " + md_escape(title);
}

std::string news_lines(const std::vector<schemas::NewsItem>& items) {
  std::vector<std::string> lines;
  for (const auto& it : items) lines.push_back(news_line(it));
  return join(lines, "\n");
}

// Counts the news items that name each wanted symbol since start, with no upper limit in time.
// Unlike important_clusters it counts rows, not clusters. Symbols without news are missing from
// the map rather than zero.
std::map<std::string, std::int64_t> news_counts(Runtime& rt, const std::vector<std::string>& symbols, SysTime start) {
  std::map<std::string, std::int64_t> out;
  if (!rt.sqlite || !rt.sqlite->table_exists("news") || symbols.empty()) return out;
  const std::set<std::string> wanted(symbols.begin(), symbols.end());
  for (const auto& r : rt.sqlite->query("SELECT symbols FROM news WHERE published_at >= ? AND symbols <> '[]'",
                                        {news::china_iso(start)})) {
    // The symbols column is a JSON array whose entries are either plain strings or objects with a
    // "symbol" string; both forms are read, and anything else is passed over.
    const Json v = parse_json(r[0].as_text());
    if (!v.is_array()) continue;
    // A set per item: one that lists the same symbol twice, or once in each form, still adds one
    // to its count.
    std::set<std::string> named;
    for (const auto& s : v)
      if (s.is_string() && wanted.count(s.get<std::string>())) named.insert(s.get<std::string>());
      else if (s.is_object() && s.contains("symbol") && s["symbol"].is_string() && wanted.count(s["symbol"]))
        named.insert(s["symbol"].get<std::string>());
    for (const auto& s : named) ++out[s];
  }
  return out;
}

// An event type without a translation is shown as stored, so a new type still appears in the
// report.
std::string type_text(const std::string& type) {
  static const std::map<std::string, std::string> texts = {
      {"earnings", "财报"}, {"unlock", "解禁"}, {"dividend", "分红"}, {"ipo", "新股"}, {"macro", "宏观"}};
  const auto it = texts.find(type);
  return it == texts.end() ? type : it->second;
}

// The date column is optional, for tables that cover a single day. Headers and cells test the same
// flag and must be filled in the same order, or the columns shift.
std::string event_table(const std::vector<schemas::CalendarEvent>& events, bool dates) {
  std::vector<std::string> headers;
  if (dates) headers.push_back("日期");
  for (const char* h : {"时间", "类型", "标题"}) headers.emplace_back(h);
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : events) {
    std::vector<std::string> row;
    if (dates) row.push_back(e.date.iso());
    row.push_back(e.time ? md_escape(*e.time) : std::string(MISSING));
    row.push_back(type_text(e.type));
    std::string title = e.title;
    // The security's name is put in front only if the title does not contain it already, which
    // avoids naming it twice.
    if (e.name && !e.name->empty() && e.title.find(*e.name) == std::string::npos) title = *e.name + "：" + e.title;
    row.push_back(md_escape(title));
    rows.push_back(std::move(row));
  }
  return md_table(headers, rows);
}

bool has_events_table(Runtime& rt) { return has_table(rt, "events_calendar"); }

// Tells two empty cases apart: without the events table the section is unavailable, while a table
// with no important event in the range gives a sentence saying so. Both ends are passed on to
// important_events.
Section events_section(Runtime& rt, std::string title, std::int32_t start, std::int32_t end) {
  if (!has_events_table(rt)) return unavailable(std::move(title));
  const auto events = important_events(rt, start, end);
  Section s{std::move(title), "", {SRC_EVENTS}};
  // Dates are shown only when the range spans more than one day.
  s.body_md = events.empty() ? "没有重要事件。" : event_table(events, end > start);
  return s;
}

std::vector<std::string> watch_symbols(Runtime& rt) {
  if (!rt.watchlists) return {};
  const auto all = rt.watchlists->all_symbols();
  return {all.begin(), all.end()};
}

// Compares the whole part before the colon, so "US" takes "US:SPY" but not "USI:SPX". Symbols
// without a colon are dropped.
std::vector<std::string> with_prefix(const std::vector<std::string>& symbols, std::initializer_list<std::string_view> p) {
  std::vector<std::string> out;
  for (const auto& s : symbols) {
    const auto colon = s.find(':');
    if (colon == std::string::npos) continue;
    if (std::find(p.begin(), p.end(), std::string_view(s).substr(0, colon)) != p.end()) out.push_back(s);
  }
  // The sorted order is what later decides ties, because the rankings built on this list use
  // stable sorts.
  std::sort(out.begin(), out.end());
  return out;
}

// At 08:30 in Shanghai it is still the evening before in New York, 19:30 or 20:30, and the regular
// session there has ended. The US calendar therefore decides the day, not d - 1, which on a Monday
// would be a Sunday.
std::int32_t us_session_before_cn_morning(std::int32_t d) { return last_session_date("us", china_at(d, 8, 30)); }

// Rows with a change first (descending), then those without, each in input order.
template <class Row, class Change>
void sort_by_change(std::vector<Row>& rows, Change change) {
  // Changes of 1, none, 3, none come out as 3, 1, none, none. Two rows without a change count as
  // equal, which a valid ordering needs and which keeps their input order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const auto x = change(a), y = change(b);
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();
  });
}

// A missing column, a null, a NaN and an infinity all become empty. The rankings built on these
// values need that, since a NaN compared with > would break the ordering std::stable_sort relies
// on.
std::optional<double> finite(const Table& t, const char* col, std::size_t i) {
  if (!t.has(col) || t.col(col).is_null(i)) return std::nullopt;
  const double v = t.col(col).number(i);
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// ---- China pre-market ---------------------------------------------------------------

std::optional<Section> overnight_us(Runtime& rt, std::int32_t d) {
  const std::string title = "隔夜美股";
  const std::int32_t session = us_session_before_cn_morning(d);
  std::vector<std::string> shown;
  // USI:NDX is left out of this shorter table; us_indices shows the full list.
  for (const auto& s : US_INDICES)
    if (s != "USI:NDX") shown.push_back(s);
  const IndexTable t = index_table(rt, shown, session, false);
  // The indices decide whether the section exists. Without a single index bar the sector funds are
  // not read at all.
  if (!t.any) return unavailable(title);
  Section s{title, "美股交易日 " + iso_date(session) + "\n\n" + t.md, {SRC_BARS}};
  std::vector<std::string> etfs;
  std::map<std::string, std::string> labels;
  for (const auto& [code, label] : sync::SECTOR_ETFS) {
    // SPY tracks the broad S&P 500 index and is no sector, so it would distort the ranking of
    // sectors.
    if (code == "SPY") continue;
    etfs.push_back("US:" + std::string(code));
    // The label is stored under the symbol just appended, so the push_back has to come first.
    labels[etfs.back()] = std::string(label);
  }
  const auto rows = day_rows(rt, etfs, session);
  const auto names = names_of(rt, etfs);
  std::vector<std::pair<std::string, double>> ranked;
  // Funds without a change are left out, as they have no place in a ranking. The label from
  // SECTOR_ETFS stands in when the securities table has no name.
  for (const auto& e : etfs)
    if (auto it = rows.find(e); it != rows.end() && it->second.change_pct)
      ranked.emplace_back(name_or(names, e, labels[e]), *it->second.change_pct);
  // With nothing to rank, the section ends after the index table instead of showing two empty
  // lists.
  if (!ranked.empty()) {
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    auto [top, bottom] = ends_text(ranked, 3, [](double v) { return fmt_pct(v); });
    s.body_md += "\n\n行业 ETF 涨幅前 3：" + top + "\n\n行业 ETF 涨幅后 3：" + bottom;
  }
  return s;
}

std::optional<Section> hk_prev(Runtime& rt, std::int32_t d) {
  const std::string title = "港股（上一交易日）";
  // Uses the Hong Kong calendar: its holidays differ from the mainland's, so the previous session
  // there can be another day.
  const IndexTable t = index_table(rt, HK_INDICES, prev_trading_day("hk", d), false);
  if (!t.any) return unavailable(title);
  return Section{title, t.md, {SRC_BARS}};
}

// The date is ignored: prices are the quotes of the moment the report is built. Without a router
// it throws instead of returning an unavailable section, so whoever runs the builders must expect
// exceptions.
std::optional<Section> commodities_fx(Runtime& rt, std::int32_t) {
  if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
  const FetchResult r = rt.router->fetch("gl.commodity_spot", Json::object());
  // A reference into the table held by r, so r has to stay in scope for as long as t is read.
  const Table& t = *r.df;
  std::vector<std::vector<std::string>> rows;
  for (const auto& sym : COMMODITIES) {
    std::optional<std::size_t> at;
    // Stops at the first row of the symbol. The outer loop runs over COMMODITIES, so the output
    // order is fixed and does not depend on the source.
    for (std::size_t i = 0; i < t.rows() && !at; ++i)
      if (t.col("symbol").text(i).value_or("") == sym) at = i;
    if (!at) {
      // A commodity missing from the answer keeps its row, with the symbol as its name and dashes
      // for the numbers.
      rows.push_back({sym, std::string(MISSING), std::string(MISSING)});
      continue;
    }
    const std::string name(t.has("name") ? t.col("name").text(*at).value_or(sym) : std::string_view(sym));
    rows.push_back({md_escape(name.empty() ? sym : name), fmt_price(finite(t, "price", *at), sym == "GF:HG" ? 3 : 2),
                    fmt_pct(finite(t, "change_pct", *at))});
  }
  std::string usd = std::string(MISSING);
  const portfolio::FxRates fx = portfolio::rates(rt);
  // Without a USD rate the line still appears, with a dash. A stale rate is shown together with a
  // note that it is the last known one.
  if (auto it = fx.rates.find("USD"); it != fx.rates.end()) {
    usd = fmt_price(it->second, 4);
    if (fx.part.stale) usd += "（取不到最新汇率，用的是上次的值）";
  }
  return Section{"大宗与汇率", md_table({"品种", "最新价", "涨跌幅"}, rows) + "\n\n美元兑人民币：" + usd, {SRC_SINA}};
}

// Ranks the main contracts of commodity futures that trade at night. The list comes from
// load_varieties, the prices from one request for all of them; the section is unavailable if no
// variety, no row or no usable change is left.
std::optional<Section> cf_night(Runtime& rt, std::int32_t) {
  const std::string title = "国内期货夜盘";
  std::vector<derivatives::Variety> night;
  for (auto& v : derivatives::load_varieties())
    if (!v.is_financial() && v.night_end.value_or("") != "none") night.push_back(std::move(v));
  if (night.empty()) return unavailable(title);
  if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
  Json codes = Json::array();
  // The request takes the codes without their first three characters, while the answer is matched
  // below on the full main_symbol.
  for (const auto& v : night) codes.push_back(v.main_symbol.substr(3));
  const FetchResult r = rt.router->fetch("cf.main_spot", Json{{"codes", codes}, {"market", "CF"}});
  const Table& t = *r.df;
  if (t.empty()) return unavailable(title);
  std::vector<std::pair<std::string, double>> ranked;
  for (const auto& v : night) {
    for (std::size_t i = 0; i < t.rows(); ++i) {
      if (t.col("symbol").text(i).value_or("") != v.main_symbol) continue;
      auto change = finite(t, "change_pct", i);
      const auto price = finite(t, "price", i), prev = finite(t, "prev_settle", i);
      // The change the source reports goes first. Without one it is worked out from the previous
      // settlement: a price of 3090 on 3000 gives 3.00. A missing or zero settlement leaves the
      // variety out of the ranking.
      if (!change && price && prev && *prev != 0) change = (*price / *prev - 1) * 100;
      if (change) ranked.emplace_back(v.name, *change);
      // The first row of a contract settles it, even if it gave no change, so a variety is ranked
      // at most once.
      break;
    }
  }
  if (ranked.empty()) return unavailable(title);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto [top, bottom] = ends_text(ranked, 5, [](double v) { return fmt_pct(v); });
  return Section{title, "涨幅前 5：" + top + "\n\n涨幅后 5：" + bottom + "\n\n涨跌幅相对昨结算。", {SRC_SINA}};
}

std::optional<Section> events_today(Runtime& rt, std::int32_t d) {
  // The range runs to the next trading day, so a Friday report also covers the weekend and Monday.
  return events_section(rt, "今日和明日事件", d, next_trading_day("cn", d));
}

std::optional<Section> overnight_news(Runtime& rt, std::int32_t d) {
  // From 15:00, the mainland close, of the previous trading day to 08:30 today. On a Monday the
  // window therefore opens on Friday afternoon.
  const auto items = important_clusters(rt, china_at(prev_trading_day("cn", d), 15, 0), china_at(d, 8, 30), 10);
  return Section{"隔夜要闻", items.empty() ? "这段时间没有重要新闻。" : news_lines(items), {SRC_NEWS}};
}

// One line naming the symbols with the most news since a moment, or the given sentence when there
// are none.
std::string counts_line(Runtime& rt, const std::vector<std::string>& symbols, SysTime since, std::size_t top,
                        const std::string& none) {
  const auto counts = news_counts(rt, symbols, since);
  std::vector<std::pair<std::string, std::int64_t>> ranked(counts.begin(), counts.end());
  // The counts come out of a map ordered by symbol, so with the stable sort equal counts stay in
  // symbol order and the cut to top gives the same names each time.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > top) ranked.resize(top);
  if (ranked.empty()) return none;
  const auto names = names_of(rt, symbols);
  std::vector<std::string> parts;
  for (const auto& [s, n] : ranked) parts.push_back(md_escape(name_or(names, s)) + "（" + std::to_string(n) + " 条）");
  return "新闻较多：" + join(parts, "、");
}

// Up to three blocks joined by empty lines: news counts, the last session of Hong Kong and US
// symbols, and events. The middle one appears only if the watchlist holds such symbols; the other
// two say so when they have nothing.
std::optional<Section> watch_hints(Runtime& rt, std::int32_t d) {
  const std::string title = "自选股提示";
  const auto watch = watch_symbols(rt);
  if (watch.empty()) return Section{title, "自选为空。", {}};
  std::vector<std::string> blocks;
  blocks.push_back(counts_line(rt, watch, china_at(prev_trading_day("cn", d), 15, 0), 10,
                               "昨天 15:00 以来自选股没有相关新闻。"));
  const auto hk = with_prefix(watch, {"HK"}), us = with_prefix(watch, {"US"});
  if (!hk.empty() || !us.empty()) {
    auto rows = day_rows(rt, hk, prev_trading_day("hk", d));
    // Two reads, because the last session differs by market. The prefixes keep the two maps apart,
    // so merge finds no symbol twice and loses none.
    rows.merge(day_rows(rt, us, us_session_before_cn_morning(d)));
    std::vector<std::string> both = hk;
    both.insert(both.end(), us.begin(), us.end());
    const auto names = names_of(rt, both);
    std::vector<std::vector<std::string>> cells;
    for (const auto& s : both) {
      const auto it = rows.find(s);
      // No ranking here: Hong Kong symbols come first, then US ones, each group sorted by symbol.
      cells.push_back({md_escape(name_or(names, s)), fmt_pct(it == rows.end() ? std::nullopt : it->second.change_pct)});
    }
    blocks.push_back("自选港股、美股上一交易日：\n\n" + md_table({"名称", "涨跌幅"}, cells));
  }
  std::vector<schemas::CalendarEvent> mine;
  if (has_events_table(rt)) {
    const std::set<std::string> set(watch.begin(), watch.end());
    // Filters by the event's own symbol, so events that belong to no security, or to one outside
    // the watchlist, do not appear in this block.
    for (auto& e : important_events(rt, d, next_trading_day("cn", d)))
      if (e.symbol && set.count(*e.symbol)) mine.push_back(std::move(e));
  }
  blocks.push_back(mine.empty() ? "自选股今天和下一交易日没有事件。" : "今天或下一交易日有事件：\n\n" + event_table(mine, true));
  return Section{title, join(blocks, "\n\n"), {SRC_NEWS, SRC_BARS, SRC_EVENTS}};
}

// Prints the date of the row itself, since breadth_row may have had to go back further than the
// previous trading day.
std::optional<Section> yesterday_sentiment(Runtime& rt, std::int32_t d) {
  const auto b = breadth_row(rt, "cn", prev_trading_day("cn", d));
  if (!b) return unavailable("昨日情绪");
  return Section{"昨日情绪", iso_date(b->date) + " " + temperature_text(b->temperature), {SRC_BREADTH}};
}

// ---- China after close --------------------------------------------------------------

std::optional<Section> cn_indices(Runtime& rt, std::int32_t d) {
  // The turnover column is switched on here; the other index tables leave it out.
  const IndexTable t = index_table(rt, CN_INDICES, d, true);
  if (!t.any) return unavailable("指数");
  return Section{"指数", t.md, {SRC_BARS}};
}

std::optional<Section> cn_breadth(Runtime& rt, std::int32_t d) {
  const std::string title = "市场宽度与情绪";
  const auto b = breadth_row(rt, "cn", d);
  // A row from an earlier day is refused: this section prints no date, so old figures would pass
  // for today's.
  if (!b || b->date != d) return unavailable(title);
  std::optional<double> rate;
  // Share of stocks that touched the limit but did not hold it: 60 held and 20 broken give 20 / 80
  // = 25%. With neither, or with one of the numbers missing, a dash is printed.
  if (b->limit_up && b->broken && *b->limit_up + *b->broken > 0)
    rate = *b->broken / (*b->limit_up + *b->broken) * 100;
  const std::string lines = "上涨 " + fmt_num(b->up) + " 家，下跌 " + fmt_num(b->down) + " 家，平盘 " + fmt_num(b->flat) +
                            " 家\n\n涨停 " + fmt_num(b->limit_up) + "，跌停 " + fmt_num(b->limit_down) + "，炸板率 " +
                            (rate ? fmt_num(rate) + "%" : std::string(MISSING)) + "，最高连板 " +
                            fmt_num(b->max_streak) + "\n\n" + temperature_text(b->temperature);
  return Section{title, lines, {SRC_BREADTH}};
}

std::optional<Section> cn_sectors(Runtime& rt, std::int32_t d) {
  const std::string title = "行业";
  if (!rt.duck) return unavailable(title);
  // The left join keeps an industry that has no entry in groups; its code then serves as the name
  // below.
  const Table t = rt.duck->df(
      "SELECT d.group_code, g.name, d.change_pct, d.main_net FROM group_daily d LEFT JOIN groups g "
      "ON g.taxonomy = d.taxonomy AND g.code = d.group_code WHERE d.taxonomy = 'sw_l1' AND d.date = ? "
      "ORDER BY d.group_code",
      {db::DateDays{d}});
  // Two separate lists, so an industry without flow data still ranks by change, and the other way
  // round. The section depends on the changes only; the flow lines are extras.
  std::vector<std::pair<std::string, double>> by_change, by_flow;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    std::string name(t.col("name").text(i).value_or(""));
    if (name.empty()) name = std::string(t.col("group_code").text(i).value_or(""));
    if (auto c = finite(t, "change_pct", i)) by_change.emplace_back(name, *c);
    if (auto f = finite(t, "main_net", i)) by_flow.emplace_back(name, *f);
  }
  if (by_change.empty()) return unavailable(title);
  auto desc = [](const auto& a, const auto& b) { return a.second > b.second; };
  std::stable_sort(by_change.begin(), by_change.end(), desc);
  auto [top, bottom] = ends_text(by_change, 5, [](double v) { return fmt_pct(v); });
  std::vector<std::string> lines = {"涨幅前 5：" + top, "涨幅后 5：" + bottom};
  std::stable_sort(by_flow.begin(), by_flow.end(), desc);
  std::vector<std::string> in, out;
  // Inflow reads the sorted list from the front and outflow from the back, each stopped by sign
  // and at five names. Flows of 3, 1, 0 and -2 give 3 and 1 as inflow and -2 as outflow; a zero is
  // in neither.
  for (const auto& [n, v] : by_flow)
    if (v > 0 && in.size() < 5) in.push_back(md_escape(n) + " " + fmt_amount(v));
  for (auto it = by_flow.rbegin(); it != by_flow.rend(); ++it)
    if (it->second < 0 && out.size() < 5) out.push_back(md_escape(it->first) + " " + fmt_amount(it->second));
  // A side without entries is left out altogether, so on a day of outflows only there is no empty
  // inflow line.
  if (!in.empty()) lines.push_back("主力净流入前 5：" + join(in, "、"));
  if (!out.empty()) lines.push_back("主力净流出前 5：" + join(out, "、"));
  return Section{title, join(lines, "\n\n"), {"申万一级行业（本地）"}};
}

// One line per streak length with the stocks that share it, longest first, limited to twenty
// stocks overall.
std::optional<Section> cn_streaks(Runtime& rt, std::int32_t d) {
  const std::string title = "连板梯队";
  if (!has_table(rt, "zt_pool_daily")) return unavailable(title);
  const Table t = rt.duck->df(
      "SELECT symbol, name, streak FROM zt_pool_daily WHERE date = ? AND pool = 'zt' AND streak >= 2 "
      "ORDER BY streak DESC, symbol LIMIT 20",
      {db::DateDays{d}});
  if (t.empty()) {
    // No rows can mean that no stock has a streak or that the day's pool is not stored yet.
    // Counting all rows of the day tells the two apart.
    const bool loaded = rt.duck->scalar("SELECT COUNT(*) FROM zt_pool_daily WHERE date = ?", {db::DateDays{d}}).as_int() > 0;
    if (!loaded) return unavailable(title);
    return Section{title, "今天没有连板股票。", {"涨停池"}};
  }
  std::vector<std::string> lines;
  // -1 stands for no group yet, so the first flush writes nothing.
  std::int64_t current = -1;
  std::vector<std::string> names;
  auto flush = [&] {
    if (current >= 0) lines.push_back("- " + std::to_string(current) + " 连板：" + join(names, "、"));
    names.clear();
  };
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const std::int64_t streak = *t.col("streak").integer(i);
    // The finished group is written before current changes, because flush prints current. This
    // relies on the query's order by streak: streaks of 5, 3, 3 give one line for 5 and one for 3
    // with two names.
    if (streak != current) flush(), current = streak;
    const std::string sym(t.col("symbol").text(i).value_or(""));
    names.push_back(md_escape(std::string(t.col("name").text(i).value_or(sym))));
  }
  // The loop only writes a group when the next one begins, so the last group needs this call.
  flush();
  return Section{title, join(lines, "\n"), {"涨停池"}};
}

bool has_signals(Runtime& rt) { return has_table(rt, "signal_events"); }

std::optional<Section> cn_signals(Runtime& rt, std::int32_t d) {
  const std::string title = "主力异动";
  if (!has_signals(rt)) return unavailable(title);
  // Signals without a score sort last and so never push a scored one out of the ten places. Symbol
  // and signal id settle ties, which keeps the choice stable between runs.
  const Table t = rt.duck->df(
      "SELECT symbol, signal_id, reason FROM signal_events WHERE date = ? "
      "ORDER BY score DESC NULLS LAST, symbol, signal_id LIMIT 10",
      {db::DateDays{d}});
  if (t.empty()) {
    const db::Value latest = rt.duck->scalar("SELECT MAX(date) FROM signal_events");
    if (!latest.is_null() && latest.as_int() >= d) return Section{title, "今天没有股票命中信号。", {"主力异动信号"}};
    return unavailable(title, "今天的信号还没有计算（收盘后 16:20 计算）。");
  }
  std::vector<std::string> symbols;
  for (std::size_t i = 0; i < t.rows(); ++i) symbols.emplace_back(t.col("symbol").text(i).value_or(""));
  const auto names = names_of(rt, symbols);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    // A null reason stays empty, and md_escape turns it into an empty cell rather than a dash.
    const std::optional<std::string> reason =
        t.col("reason").text(i) ? std::optional<std::string>(std::string(*t.col("reason").text(i))) : std::nullopt;
    rows.push_back({md_escape(name_or(names, symbols[i])),
                    md_escape(signal_name(t.col("signal_id").text(i).value_or(""))), md_escape(reason)});
  }
  return Section{title, md_table({"名称", "信号", "理由"}, rows), {"主力异动信号"}};
}

// Joins four sources by symbol for the mainland part of the watchlist: bars, today's signals,
// today's news counts and names. A symbol missing from one of them still gets its row.
std::optional<Section> cn_watch(Runtime& rt, std::int32_t d) {
  const std::string title = "自选股";
  const auto stocks = with_prefix(watch_symbols(rt), {"SH", "SZ", "BJ"});
  if (stocks.empty()) return Section{title, "自选里没有 A 股。", {}};
  auto rows = day_rows(rt, stocks, d);
  // Counts from midnight in Shanghai, unlike watch_hints, which starts at the previous close.
  const auto counts = news_counts(rt, stocks, china_at(d, 0, 0));
  // Filled in one query for the whole market and looked up per symbol later, which avoids a query
  // per row. Without the signals table it stays empty and the column shows dashes.
  std::map<std::string, std::vector<std::string>> signals;
  if (has_signals(rt)) {
    const Table t = rt.duck->df("SELECT symbol, signal_id FROM signal_events WHERE date = ? ORDER BY symbol, signal_id",
                                {db::DateDays{d}});
    for (std::size_t i = 0; i < t.rows(); ++i)
      signals[std::string(t.col("symbol").text(i).value_or(""))].push_back(
          signal_name(t.col("signal_id").text(i).value_or("")));
  }
  const auto names = names_of(rt, stocks);
  const Precisions precision(rt, stocks);
  struct Row {
    std::string symbol;
    std::optional<DayRow> day;
  };
  std::vector<Row> list;
  for (const auto& s : stocks) {
    const auto it = rows.find(s);
    // A bar from an earlier day is dropped: a suspended stock shows dashes instead of its last
    // close under today's heading.
    list.push_back({s, it != rows.end() && it->second.date == d ? std::optional<DayRow>(it->second) : std::nullopt});
  }
  sort_by_change(list, [](const Row& r) { return r.day ? r.day->change_pct : std::nullopt; });
  // Cut after sorting, so with more than 50 stocks those without a change today are the first to
  // go.
  if (list.size() > 50) list.resize(50);
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : list) {
    const auto sig = signals.find(r.symbol);
    std::vector<std::string> sig_names;
    // A stock can have several signals on one day; they share one cell, in signal id order.
    if (sig != signals.end())
      for (const auto& n : sig->second) sig_names.push_back(md_escape(n));
    const auto c = counts.find(r.symbol);
    cells.push_back({md_escape(name_or(names, r.symbol)),
                     fmt_price(r.day ? r.day->close : std::nullopt, precision.of(r.symbol)),
                     fmt_pct(r.day ? r.day->change_pct : std::nullopt), fmt_amount(r.day ? r.day->amount : std::nullopt),
                     sig_names.empty() ? std::string(MISSING) : join(sig_names, "、"),
                     std::to_string(c == counts.end() ? 0 : c->second)});
  }
  return Section{title, md_table({"名称", "收盘", "涨跌幅", "成交额", "今日信号", "今日新闻"}, cells),
                 {SRC_BARS, SRC_NEWS, "主力异动信号"}};
}

// Lists the strategy versions with paper trading switched on and what each signalled on the day.
// When there is none, or the strategy tables do not exist, it returns a sentence instead of an
// unavailable section.
std::optional<Section> cn_paper(Runtime& rt, std::int32_t d) {
  const std::string title = "定版策略";
  Section none{title, "没有开启模拟盘的策略版本。", {}};
  if (!rt.sqlite || !rt.sqlite->table_exists("strategy_versions") || !rt.sqlite->table_exists("strategies"))
    return none;
  std::vector<std::pair<std::int64_t, std::string>> versions;
  for (const auto& r : rt.sqlite->query(
           "SELECT v.id, v.version, v.snapshot, s.name FROM strategy_versions v JOIN strategies s "
           "ON s.id = v.strategy_id WHERE v.paper_enabled = 1 ORDER BY v.id")) {
    const Json snap = parse_json(r["snapshot"].as_text());
    // A snapshot that is not an object, or has no settings or no market in them, counts as a
    // mainland strategy.
    std::string market = "cn";
    if (snap.is_object() && snap.contains("settings") && snap["settings"].is_object())
      market = snap["settings"].value("market", std::string("cn"));
    if (market != "cn") continue;
    versions.emplace_back(r["id"].as_int(), r["name"].as_text() + " v" + std::to_string(r["version"].as_int()));
  }
  if (versions.empty()) return none;
  // Checked apart from the strategy tables: without an orders table the versions are still listed,
  // with dashes in both columns.
  const bool orders = rt.sqlite->table_exists("paper_orders");
  std::vector<std::vector<std::string>> rows;
  for (const auto& [id, label] : versions) {
    std::vector<std::string> entry, exit, symbols;
    std::vector<std::pair<std::string, std::string>> list;
    if (orders)
      for (const auto& r : rt.sqlite->query(
               "SELECT symbol, side FROM paper_orders WHERE version_id = ? AND signal_date = ? ORDER BY id",
               {id, iso_date(d)}))
        list.emplace_back(r["symbol"].as_text(), r["side"].as_text()), symbols.push_back(r["symbol"].as_text());
    const auto names = names_of(rt, symbols);
    // Any side other than "entry" is listed as an exit.
    for (const auto& [sym, side] : list) (side == "entry" ? entry : exit).push_back(md_escape(name_or(names, sym)));
    rows.push_back({md_escape(label), entry.empty() ? std::string(MISSING) : join(entry, "、"),
                    exit.empty() ? std::string(MISSING) : join(exit, "、")});
  }
  return Section{title, md_table({"策略版本", "入场候选", "离场"}, rows), {"模拟盘"}};
}

std::optional<Section> events_next(Runtime& rt, std::int32_t d) {
  const std::int32_t next = next_trading_day("cn", d);
  // Start and end are the same day, so the table comes without a date column.
  return events_section(rt, "下一交易日事件", next, next);
}

// ---- US close -----------------------------------------------------------------------

std::optional<Section> us_indices(Runtime& rt, std::int32_t d) {
  const IndexTable t = index_table(rt, US_INDICES, d, false);
  if (!t.any) return unavailable("指数");
  return Section{"指数", t.md, {SRC_BARS}};
}

// Watch-style table of day rows on d, by change descending, missing last.
std::string change_table(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t d,
                         const std::map<std::string, std::string>& fallback_names, bool amounts, bool* any = nullptr) {
  const auto rows = day_rows(rt, symbols, d);
  // Reports whether any symbol had a bar, for callers that prefer an unavailable section to a
  // table of dashes.
  if (any) *any = !rows.empty();
  const auto names = names_of(rt, symbols);
  std::vector<std::pair<std::string, std::optional<DayRow>>> list;
  for (const auto& s : symbols) {
    const auto it = rows.find(s);
    list.emplace_back(s, it == rows.end() ? std::nullopt : std::optional<DayRow>(it->second));
  }
  sort_by_change(list, [](const auto& r) { return r.second ? r.second->change_pct : std::nullopt; });
  std::vector<std::vector<std::string>> cells;
  for (const auto& [s, r] : list) {
    const auto fb = fallback_names.find(s);
    // The name comes from the securities table, then from the fallback names, then from the
    // symbol. The conditional makes a temporary string that lives until the end of this statement;
    // that is enough, because name_or returns a copy.
    std::vector<std::string> row = {md_escape(name_or(names, s, fb == fallback_names.end() ? "" : fb->second)),
                                    fmt_price(r ? r->close : std::nullopt), fmt_pct(r ? r->change_pct : std::nullopt)};
    if (amounts) row.push_back(fmt_amount(r ? r->amount : std::nullopt));
    cells.push_back(std::move(row));
  }
  std::vector<std::string> headers = {"名称", "收盘", "涨跌幅"};
  if (amounts) headers.push_back("成交额");
  return md_table(headers, cells);
}

// The same funds as in overnight_us, but as a full table ranked by change instead of the two ends.
std::optional<Section> us_sectors(Runtime& rt, std::int32_t d) {
  std::vector<std::string> etfs;
  std::map<std::string, std::string> labels;
  for (const auto& [code, label] : sync::SECTOR_ETFS) {
    if (code == "SPY") continue;
    etfs.push_back("US:" + std::string(code));
    labels[etfs.back()] = std::string(label);
  }
  bool any = false;
  const std::string md = change_table(rt, etfs, d, labels, false, &any);
  if (!any) return unavailable("行业 ETF");
  return Section{"行业 ETF", md, {SRC_BARS}};
}

std::optional<Section> us_breadth(Runtime& rt, std::int32_t d) {
  const auto b = breadth_row(rt, "us", d);
  if (!b) return unavailable("市场宽度与情绪");
  // The first line carries the row's own date, because the newest row may be older than d and is
  // accepted here.
  std::vector<std::string> lines = {iso_date(b->date) + " " + temperature_text(b->temperature)};
  if (b->components) {
    const Json c = parse_json(*b->components);
    // Components are expected as an array of objects with a "name" and a numeric "score". Entries
    // without a name are skipped, and a missing score prints a dash.
    if (c.is_array())
      for (const auto& x : c)
        if (x.is_object() && x.contains("name") && x["name"].is_string()) {
          std::optional<double> score;
          if (x.contains("score") && x["score"].is_number()) score = x["score"].get<double>();
          lines.push_back("- " + md_escape(x["name"].get<std::string>()) + "：" + fmt_num(score));
        }
  }
  return Section{"市场宽度与情绪", join(lines, "\n"), {SRC_BREADTH}};
}

std::optional<Section> us_watch(Runtime& rt, std::int32_t d) {
  const auto us = with_prefix(watch_symbols(rt), {"US"});
  if (us.empty()) return Section{"自选美股", "自选里没有美股。", {}};
  // No flag is passed for missing bars: a watchlist without any still gives a table, with dashes.
  return Section{"自选美股", change_table(rt, us, d, {}, true), {SRC_BARS}};
}

std::optional<Section> us_sell_put(Runtime& rt, std::int32_t) {
  // Returns no section at all, not an unavailable one, when the pool table is missing or the pool
  // is empty.
  if (!rt.sqlite || !rt.sqlite->table_exists("sellput_pool")) return std::nullopt;
  const auto pool = options::pool_list(rt);
  if (pool.empty()) return std::nullopt;
  const auto& lk = option_lookups();
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : pool) {
    // Declared inside the loop, so a symbol whose history fails shows dashes instead of the values
    // of the symbol before it.
    IvHistory h;
    if (lk.iv_history) {
      // Caught per symbol: one failing history is logged and costs its own row two values, while
      // the rest of the table is still built.
      try {
        h = lk.iv_history(rt, p.symbol, 365);
      } catch (const std::exception& e) {
        slog.warning("report iv history {}: {}", p.symbol, e.what());
      }
    }
    rows.push_back({md_escape(p.name.empty() ? p.symbol : p.name),
                    h.iv30 ? fmt_price(*h.iv30 * 100, 1) + "%" : std::string(MISSING), fmt_num(h.ivr)});
  }
  return Section{"Sell Put 股票池", md_table({"名称", "IV30", "IV Rank"}, rows), {"IV 历史（本地）"}};
}

std::optional<Section> us_macro(Runtime& rt, std::int32_t) {
  const std::string title = "未来 24 小时宏观事件";
  if (!has_events_table(rt)) return unavailable(title);
  // Works from the current date in China, not from the report's date, because the section looks
  // ahead from the moment it is built.
  const std::int32_t today = tz::china_date(rt.now());
  std::vector<schemas::CalendarEvent> macro;
  // Asks for two calendar days of US events, so the table carries a date column.
  for (auto& e : important_events(rt, today, today + 1, "us"))
    if (e.type == "macro") macro.push_back(std::move(e));
  return Section{title, macro.empty() ? "没有重要的美国宏观事件。" : event_table(macro, true), {SRC_EVENTS}};
}

std::optional<Section> us_news(Runtime& rt, std::int32_t) {
  const SysTime now = rt.now();
  // The window ends now and reaches twelve hours back, whatever date the report is for.
  const auto items = important_clusters(rt, now - std::chrono::hours(12), now, 5);
  return Section{"要闻", items.empty() ? "过去 12 小时没有重要新闻。" : news_lines(items), {SRC_NEWS}};
}

// Lets the lists in sections_of be written as plain rows of title, name and builder. An
// initializer list gives only const access, so the entries are copied.
std::vector<SectionDef> defs(std::initializer_list<std::tuple<const char*, const char*, SectionFn>> list) {
  std::vector<SectionDef> out;
  for (const auto& [title, name, fn] : list) out.push_back({title, name, fn});
  return out;
}

}  // namespace

// Reads the names of all tables once and makes itself the thread's answer for has_table; the
// snapshot active before is kept in outer_. A table created later is not seen while it lives. The
// thread keeps this object's address, so it must stay in place and be destroyed on the same
// thread, inner snapshots before outer ones.
TableSnapshot::TableSnapshot(Runtime& rt) : outer_(t_tables) {
  if (!rt.duck) return;
  try {
    for (const auto& r : rt.duck->rows("SELECT table_name FROM information_schema.tables"))
      tables_.insert(r[0].as_text());
  } catch (const std::exception& e) {
    slog.warning("report: the table list is unreadable, each section asks itself: {}", e.what());
    // Leaves t_tables as it was, so a half-filled list is never used: checks go to the outer
    // snapshot or, without one, to the database.
    return;
  }
  t_tables = this;
}

TableSnapshot::~TableSnapshot() {
  // A snapshot that never became active, because there was no database or the read failed, must
  // not change the pointer.
  if (t_tables == this) t_tables = outer_;
}

// The one place that sets the last field to false, which marks the section as lacking its data;
// the note becomes the body. Sections that merely have nothing to report leave that field alone.
Section unavailable(std::string title, std::string_view note) {
  return Section{std::move(title), std::string(note), {}, false};
}

// Events of importance 2 or higher between two dates. An event without an importance counts as 0
// and is dropped. The result is empty when the events table is missing, so a caller that must tell
// this from a quiet day checks has_events_table itself.
std::vector<schemas::CalendarEvent> important_events(Runtime& rt, std::int32_t start, std::int32_t end,
                                                     std::string_view market) {
  if (!has_events_table(rt)) return {};
  screener::calendar::QueryArgs a;
  a.start = start;
  a.end = end;
  a.scope = "all";
  a.market = std::string(market);
  // The query's notion of today is the start of the range, not the clock, so a report built for
  // another date gives that date's view.
  a.today = start;
  std::vector<schemas::CalendarEvent> out;
  for (auto& e : screener::calendar::query(rt, a))
    if (e.importance.value_or(0) >= 2) out.push_back(std::move(e));
  return out;
}

// The lists are built on first use and live until the program ends, so the pointers stay valid and
// may be kept. Their order is the order of the sections. Each title is written here and again in
// its builder, so a change has to be made in both places.
const std::vector<SectionDef>* sections_of(std::string_view market, std::string_view type) {
  static const std::vector<SectionDef> cn_pre = defs({
      {"隔夜美股", "overnight_us", overnight_us},
      {"港股（上一交易日）", "hk_prev", hk_prev},
      {"大宗与汇率", "commodities_fx", commodities_fx},
      {"国内期货夜盘", "cf_night", cf_night},
      {"今日和明日事件", "events_today", events_today},
      {"隔夜要闻", "overnight_news", overnight_news},
      {"自选股提示", "watch_hints", watch_hints},
      {"昨日情绪", "yesterday_sentiment", yesterday_sentiment},
  });
  static const std::vector<SectionDef> cn_post = defs({
      {"指数", "cn_indices", cn_indices},
      {"市场宽度与情绪", "cn_breadth", cn_breadth},
      {"行业", "cn_sectors", cn_sectors},
      {"连板梯队", "cn_streaks", cn_streaks},
      {"主力异动", "cn_signals", cn_signals},
      {"自选股", "cn_watch", cn_watch},
      {"定版策略", "cn_paper", cn_paper},
      {"下一交易日事件", "events_next", events_next},
  });
  static const std::vector<SectionDef> us_post = defs({
      {"指数", "us_indices", us_indices},
      {"行业 ETF", "us_sectors", us_sectors},
      {"市场宽度与情绪", "us_breadth", us_breadth},
      {"自选美股", "us_watch", us_watch},
      {"Sell Put 股票池", "us_sell_put", us_sell_put},
      {"未来 24 小时宏观事件", "us_macro", us_macro},
      {"要闻", "us_news", us_news},
  });
  // Takes the first three entries of us_post: indices, sector funds and breadth. Reordering or
  // inserting at the head of that list changes this report too, and us_post has to be defined
  // before it.
  static const std::vector<SectionDef> us_pre(us_post.begin(), us_post.begin() + 3);
  if (market == "cn" && type == "pre") return &cn_pre;
  if (market == "cn" && type == "post") return &cn_post;
  if (market == "us" && type == "post") return &us_post;
  if (market == "us" && type == "pre") return &us_pre;
  // An unknown pair of market and type gives null, which the caller has to check before using the
  // list.
  return nullptr;
}

}  // namespace qx::reports
