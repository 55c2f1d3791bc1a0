#include "services/screener/calendar.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/app/runtime.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "data/flowsync/flow_jobs.h"
#include "data/router/source_router.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/symbols.h"
#include "data/sync/common.h"

namespace qx::screener::calendar {

// The table column (the screener also has a field column of its own).
using ::qx::Column;
namespace {

const log::Logger lg("quibex.screener.calendar");

constexpr std::string_view kNoise[] = {"仓单",   "持仓",     "COMEX",        "NYMEX",  "LME",        "国债竞拍",
                                       "国债拍卖", "钻井",     "天然气",       "精炼油", "汽油",       "进口变动",
                                       "库欣",   "API",      "ADP就业周度",  "装机容量", "发电量",   "外商直接投资",
                                       "外汇占款", "红皮书",   "MBA",          "抵押贷款"};
constexpr std::string_view kLevel3[] = {"CPI",  "消费者物价", "PPI",      "生产者物价", "非农",   "失业率",
                                        "GDP",  "国内生产总值", "利率决议", "联邦基金",   "FOMC",   "议息",
                                        "LPR",  "贷款市场报价利率", "PCE", "社会融资",   "社融",   "M2",
                                        "零售销售", "社会消费品零售", "PMI", "采购经理"};
constexpr std::string_view kLevel2[] = {"初请失业金", "EIA原油库存", "工业增加值", "工业企业利润", "固定资产投资",
                                        "进出口",     "贸易帐",      "贸易差额",   "消费者信心",   "密歇根",
                                        "耐用品",     "新屋",        "成屋",       "营建许可",     "新增人民币贷款",
                                        "外汇储备",   "央行",        "美联储资产负债表", "ISM",      "职位空缺",
                                        "JOLTs",      "平均时薪",    "进口物价",   "房价"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Cells read as JSON-ready values: missing and NaN give null, dates ISO text.
Json cell(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || c->is_null(row)) return nullptr;
  switch (c->type) {
    case ColType::F64: {
      double v = c->number(row);
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case ColType::Date: return iso_date(static_cast<std::int32_t>(*c->integer(row)));
    case ColType::I64: return *c->integer(row);
    case ColType::Bool: return *c->integer(row) != 0;
    default: return std::string(*c->text(row));
  }
}

std::optional<std::int32_t> date_cell(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || c->is_null(row)) return std::nullopt;
  if (c->type == ColType::Date) return static_cast<std::int32_t>(*c->integer(row));
  if (auto text = c->text(row)) return parse_iso_date(*text);
  return std::nullopt;
}

std::string text_cell(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c || c->is_null(row)) return {};
  if (auto v = c->text(row)) return std::string(*v);
  return {};
}

// One fetch that neither reads a stale copy nor stores its answer for others.
Table fetch_fresh(Runtime& rt, std::string_view capability, const Json& params) {
  FetchOptions o;
  o.ttl_s = 0;
  o.allow_stale = false;
  FetchResult r = rt.router->fetch(capability, params, o);
  return r.df ? *r.df : Table();
}

Table frame_of(const std::vector<EventRow>& rows, SysTime now) {
  Column id("id", ColType::Text), type("type", ColType::Text), date("date", ColType::Date),
      time("time", ColType::Text), symbol("symbol", ColType::Text), title("title", ColType::Text),
      importance("importance", ColType::I64), payload("payload", ColType::Text), source("source", ColType::Text),
      updated("updated_at", ColType::Instant);
  const std::int64_t stamp = to_micros(now);
  for (const auto& r : rows) {
    id.push_text(r.id);
    type.push_text(r.type);
    date.push_int(r.date);
    if (r.time) time.push_text(*r.time); else time.push_null();
    if (r.symbol) symbol.push_text(*r.symbol); else symbol.push_null();
    title.push_text(r.title);
    importance.push_int(r.importance);
    payload.push_text(dump_json(r.payload));
    source.push_text(r.source);
    updated.push_int(stamp);
  }
  return Table({std::move(id), std::move(type), std::move(date), std::move(time), std::move(symbol), std::move(title),
                std::move(importance), std::move(payload), std::move(source), std::move(updated)});
}

// Of rows sharing an id the last one wins, at the place of the first.
std::vector<EventRow> last_per_id(std::vector<EventRow> rows) {
  std::unordered_map<std::string, std::size_t> at;
  std::vector<EventRow> out;
  for (auto& r : rows) {
    auto [it, fresh] = at.emplace(r.id, out.size());
    if (fresh) out.push_back(std::move(r));
    else out[it->second] = std::move(r);
  }
  return out;
}

// Raised after every write to the events table, whichever database it went
// to. The writers below are the table's only writers, so the query's answer
// cache notices each change without asking the database.
std::atomic<std::uint64_t> event_writes{0};

std::int64_t write(Runtime& rt, std::vector<EventRow> rows, std::optional<db::ReplaceWhere> where) {
  rows = last_per_id(std::move(rows));
  if (rows.empty() && !where) return 0;
  // Raised after the transaction, failed ones too (harmless: a reader then
  // reads once more). A reader takes the count before its read, so a write
  // that lands during the read leaves that answer stale-marked.
  struct Raise {
    ~Raise() { event_writes.fetch_add(1, std::memory_order_acq_rel); }
  } raise;
  rt.duck->upsert_df("events_calendar", frame_of(rows, rt.now()), {}, where);
  return static_cast<std::int64_t>(rows.size());
}

// What a query's answer is a function of: its arguments, the watchlist as
// read now, and the write counts of the events, the index members and the
// securities (names) when the answer was read.
struct AnswerKey {
  std::int32_t start = 0, end = 0;
  std::vector<std::string> types;
  std::string scope, market;
  std::vector<std::string> watch;
  std::uint64_t events = 0, groups = 0, securities = 0;
  bool operator==(const AnswerKey&) const = default;
};

// The last few answers per market database. The calendar page asks the same
// range again on every visit and refresh, while the events change once or
// twice a day; reading and ordering thousands of rows was the whole cost of
// such a repeat. A fresh read (after a write) still finds the key index's
// members and the symbols' names here, kept under their own generations.
// Entries are tied to their database by a weak reference, so another database
// (a test's, or one reopened) is never answered from them.
class AnswerCache {
 public:
  using Answer = std::shared_ptr<const std::vector<schemas::CalendarEvent>>;

  Answer find(const std::shared_ptr<db::DuckDB>& db, const AnswerKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_)
      if (same(e.db, db) && e.key == key) return e.answer;
    return nullptr;
  }

  using Members = std::shared_ptr<const std::unordered_set<std::string>>;

  // The key index's members as last read from `db` at the index members'
  // generation `generation`; null when they must be read again.
  Members members(const std::shared_ptr<db::DuckDB>& db, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    return members_.set && same(members_.db, db) && members_.generation == generation ? members_.set : nullptr;
  }
  void keep_members(const std::shared_ptr<db::DuckDB>& db, std::uint64_t generation, Members set) {
    std::lock_guard<std::mutex> lock(mu_);
    members_ = KeptMembers{db, generation, std::move(set)};
  }

  // The stored names of `symbols` (those without one left out), kept per
  // database under the securities' generation: the symbols an answer names
  // are mostly the ones the last answer named, and reading their names was a
  // query of thousands of symbols on every fresh read.
  std::unordered_map<std::string, std::string> names(Runtime& rt, std::uint64_t generation,
                                                     const std::vector<std::string>& symbols) {
    std::unordered_map<std::string, std::string> out;
    std::vector<std::string> missing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!same(names_.db, rt.duck) || names_.generation != generation) names_ = KeptNames{rt.duck, generation, {}};
      for (const auto& s : symbols) {
        auto it = names_.names.find(s);
        if (it == names_.names.end()) missing.push_back(s);
        else if (it->second) out.emplace(s, *it->second);
      }
    }
    if (missing.empty()) return out;
    const auto read = rt.securities->names(missing);
    std::lock_guard<std::mutex> lock(mu_);
    // Read under an older generation than the one now kept: used, not kept.
    const bool keep = same(names_.db, rt.duck) && names_.generation == generation;
    for (const auto& s : missing) {
      auto it = read.find(s);
      if (it != read.end()) out.emplace(s, it->second);
      if (keep) names_.names.emplace(s, it != read.end() ? std::optional<std::string>(it->second) : std::nullopt);
    }
    return out;
  }

  void put(const std::shared_ptr<db::DuckDB>& db, AnswerKey key, Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    // Answers read under older write counts can never match again.
    std::erase_if(entries_, [&](const Entry& e) {
      return e.db.expired() || (same(e.db, db) && (e.key.events != key.events || e.key.groups != key.groups ||
                                                   e.key.securities != key.securities));
    });
    entries_.push_back(Entry{db, std::move(key), std::move(answer)});
    while (entries_.size() > kEntries) entries_.pop_front();
  }

 private:
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    std::weak_ptr<db::DuckDB> db;
    AnswerKey key;
    Answer answer;
  };
  static bool same(const std::weak_ptr<db::DuckDB>& a, const std::shared_ptr<db::DuckDB>& b) {
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
  }
  struct KeptMembers {
    std::weak_ptr<db::DuckDB> db;
    std::uint64_t generation = 0;
    Members set;
  };
  struct KeptNames {
    std::weak_ptr<db::DuckDB> db;
    std::uint64_t generation = 0;
    std::unordered_map<std::string, std::optional<std::string>> names;  // nullopt: none stored
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
  KeptMembers members_;
  KeptNames names_;
};

AnswerCache& answer_cache() {
  static AnswerCache cache;
  return cache;
}

std::string name_or(const Table& t, std::size_t i, std::string_view fallback) {
  std::string n = text_cell(t, "name", i);
  return n.empty() ? std::string(fallback) : n;
}

}  // namespace

std::string event_id(std::string_view type, std::string_view key, std::int32_t date, std::string_view hashed) {
  return std::string(type) + ":" + std::string(key) + ":" + iso_date(date) + ":" +
         hex_digest("sha1", hashed).substr(0, 8);
}

std::string period_label(std::int32_t period) {
  int y;
  unsigned m, d;
  civil_from_days(period, y, m, d);
  if (m == 3 && d == 31) return "一季报";
  if (m == 6 && d == 30) return "半年报";
  if (m == 9 && d == 30) return "三季报";
  if (m == 12 && d == 31) return "年报";
  return "定期报告";
}

int macro_importance(std::string_view text) {
  if (contains_any(text, kLevel3)) return 3;
  if (contains_any(text, kLevel2)) return 2;
  return 1;
}

bool is_macro_noise(std::string_view text) { return contains_any(text, kNoise); }

std::string base_title(std::string_view title) {
  static constexpr std::string_view kDash = "—", kOpenFull = "（", kCloseFull = "）";
  const bool ends_full = title.size() >= kCloseFull.size() &&
                         title.substr(title.size() - kCloseFull.size()) == kCloseFull;
  const bool ends_half = !title.empty() && title.back() == ')';
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < title.size() && cut == std::string_view::npos; ++i) {
    const std::string_view rest = title.substr(i);
    if (rest.front() == '-' || rest.starts_with(kDash)) {
      cut = i;
    } else if (rest.starts_with(kOpenFull) || rest.front() == '(') {
      // A bracket group counts only when it runs to a closing bracket that is
      // the title's last character, with no closing bracket inside.
      const std::size_t open = rest.front() == '(' ? 1 : kOpenFull.size();
      const std::string_view inner = title.substr(i + open);
      if (!(ends_full || ends_half)) continue;
      const std::size_t close_len = ends_full ? kCloseFull.size() : 1;
      if (inner.size() < close_len) continue;
      const std::string_view body = inner.substr(0, inner.size() - close_len);
      if (body.find(')') == std::string_view::npos && body.find(kCloseFull) == std::string_view::npos) cut = i;
    }
  }
  std::string out(title.substr(0, cut == std::string_view::npos ? title.size() : cut));
  for (std::size_t p; (p = out.find("变动")) != std::string::npos;) out.erase(p, std::string_view("变动").size());
  return trim(out);
}

std::vector<std::int32_t> disclosure_periods(std::int32_t today) {
  int y;
  unsigned m, d;
  civil_from_days(today, y, m, d);
  if (m <= 4) return {days_from_civil(y - 1, 12, 31), days_from_civil(y, 3, 31)};
  // The latest quarter end strictly before today.
  const std::pair<unsigned, unsigned> ends[] = {{12, 31}, {9, 30}, {6, 30}, {3, 31}};
  for (int year = y; year >= y - 1; --year)
    for (auto [em, ed] : ends) {
      const std::int32_t q = days_from_civil(year, em, ed);
      if (q < today) return {q};
    }
  return {};
}

std::int64_t replace_window(Runtime& rt, std::string_view type, std::string_view source, std::int32_t start,
                            std::int32_t end, std::vector<EventRow> rows,
                            const std::optional<std::vector<std::string>>& symbols) {
  db::ReplaceWhere where;
  where.condition = "type = ? AND source = ? AND date BETWEEN ? AND ?";
  where.params = {type, source, db::DateDays{start}, db::DateDays{end}};
  if (symbols) {
    where.condition += " AND symbol = ANY(?)";
    where.params.emplace_back(*symbols);
  }
  return write(rt, std::move(rows), std::move(where));
}

std::int64_t update_cn_earnings(Runtime& rt, std::int32_t period) {
  const Table t = fetch_fresh(rt, "cn.earnings_schedule", Json{{"period", iso_date(period)}});
  const std::string period_iso = iso_date(period);
  int year;
  unsigned m, d;
  civil_from_days(period, year, m, d);
  const std::string label = std::to_string(year) + " 年" + period_label(period);
  std::vector<EventRow> rows;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const std::string symbol = text_cell(t, "symbol", i);
    if (symbol.empty()) continue;
    std::optional<std::int32_t> date;
    for (const char* c : {"actual_date", "change3", "change2", "change1", "first_date"})
      if (!date) date = date_cell(t, c, i);
    if (!date) continue;
    EventRow r;
    r.type = "earnings";
    r.date = *date;
    r.symbol = symbol;
    r.title = name_or(t, i, symbol) + " 披露 " + label;
    r.source = "em";
    Json changes = Json::array();
    for (const char* c : {"change1", "change2", "change3"})
      if (auto v = date_cell(t, c, i)) changes.push_back(iso_date(*v));
    r.payload = Json{{"report_period", period_iso}, {"first_date", cell(t, "first_date", i)}, {"changes", changes}};
    r.id = event_id("earnings", symbol, *date, period_iso);
    rows.push_back(std::move(r));
  }
  // Whatever their dates: a rescheduled disclosure must leave no stale row.
  db::ReplaceWhere where{"type = 'earnings' AND source = 'em' AND json_extract_string(payload, '$.report_period') = ?",
                         {period_iso}};
  return write(rt, std::move(rows), std::move(where));
}

std::int64_t update_cn_unlocks(Runtime& rt, std::int32_t start, std::int32_t end) {
  const Table t = fetch_fresh(rt, "cn.unlocks", Json{{"start", iso_date(start)}, {"end", iso_date(end)}});
  std::vector<EventRow> rows;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const std::string symbol = text_cell(t, "symbol", i);
    auto date = date_cell(t, "date", i);
    if (symbol.empty() || !date) continue;
    EventRow r;
    r.type = "unlock";
    r.date = *date;
    r.symbol = symbol;
    r.title = name_or(t, i, symbol) + " 限售股解禁";
    r.source = "em";
    r.payload = Json{{"shares", cell(t, "shares", i)}, {"ratio_pct", cell(t, "ratio_pct", i)},
                     {"holder_type", cell(t, "holder_type", i)}};
    r.id = event_id("unlock", symbol, *date, r.title + text_cell(t, "holder_type", i));
    rows.push_back(std::move(r));
  }
  return replace_window(rt, "unlock", "em", start, end, std::move(rows));
}

std::int64_t update_cn_dividends(Runtime& rt, const std::vector<std::int32_t>& periods, std::int32_t start,
                                 std::int32_t end) {
  std::vector<EventRow> rows;
  for (auto period : periods) {
    Table t;
    try {
      t = fetch_fresh(rt, "cn.dividends_market", Json{{"period", iso_date(period)}});
    } catch (const QxError& e) {
      lg.warning("dividends of period {} unavailable: {}", iso_date(period), e.message());
      continue;
    }
    for (std::size_t i = 0; i < t.rows(); ++i) {
      const std::string symbol = text_cell(t, "symbol", i);
      auto date = date_cell(t, "ex_date", i);
      if (symbol.empty() || !date || *date < start || *date > end) continue;
      EventRow r;
      r.type = "dividend";
      r.date = *date;
      r.symbol = symbol;
      const std::string plan = text_cell(t, "plan", i);
      r.title = name_or(t, i, symbol) + " 除权除息" + (plan.empty() ? "" : "（" + plan + "）");
      r.source = "em";
      r.payload = Json{{"plan", cell(t, "plan", i)}, {"cash_per_share", cell(t, "cash_per_share", i)},
                       {"record_date", cell(t, "record_date", i)}};
      r.id = event_id("dividend", symbol, *date, r.title);
      rows.push_back(std::move(r));
    }
  }
  return replace_window(rt, "dividend", "em", start, end, std::move(rows));
}

std::int64_t update_cn_ipo(Runtime& rt, std::int32_t start, std::int32_t end) {
  const Table t = fetch_fresh(rt, "cn.ipo", Json::object());
  std::vector<EventRow> rows;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const std::string code = text_cell(t, "code", i);
    auto date = date_cell(t, "apply_date", i);
    if (!date || *date < start || *date > end) continue;
    EventRow r;
    r.type = "ipo";
    r.date = *date;
    if (auto cls = data::classify_cn_code(code)) r.symbol = std::string(cls->exchange) + ":" + code;
    r.title = name_or(t, i, code) + " 申购";
    r.source = "em";
    r.payload = Json{{"code", cell(t, "code", i)},       {"name", cell(t, "name", i)},
                     {"issue_price", cell(t, "issue_price", i)}, {"board", cell(t, "board", i)},
                     {"listing_date", cell(t, "listing_date", i)}};
    r.id = event_id("ipo", r.symbol.value_or(code), *date, r.title);
    rows.push_back(std::move(r));
  }
  return replace_window(rt, "ipo", "em", start, end, std::move(rows));
}

std::int64_t update_macro(Runtime& rt, std::int32_t start, int days) {
  std::vector<EventRow> rows;
  std::set<std::pair<std::int32_t, std::string>> taken;
  for (int k = 0; k < days; ++k) {
    const std::int32_t day = start + k;
    Table t;
    try {
      t = fetch_fresh(rt, "macro.calendar", Json{{"date", iso_date(day)}});
    } catch (const QxError& e) {
      lg.warning("macro calendar of {} unavailable: {}", iso_date(day), e.message());
      continue;
    }
    for (std::size_t i = 0; i < t.rows(); ++i) {
      const std::string region = text_cell(t, "region", i);
      const std::string event = text_cell(t, "event", i);
      auto date = date_cell(t, "date", i);
      if ((region != "中国" && region != "美国") || !date || is_macro_noise(event)) continue;
      EventRow r;
      r.type = "macro";
      r.date = *date;
      r.title = region + "：" + event;
      if (!taken.emplace(*date, base_title(r.title)).second) continue;
      const std::string time = text_cell(t, "time", i);
      if (!time.empty()) r.time = time;
      r.importance = macro_importance(event);
      r.source = "baidu";
      r.payload = Json{{"region", region}, {"actual", cell(t, "actual", i)}, {"forecast", cell(t, "forecast", i)},
                       {"previous", cell(t, "previous", i)}};
      r.id = event_id("macro", region, *date, r.title + time);
      rows.push_back(std::move(r));
    }
  }
  return replace_window(rt, "macro", "baidu", start, start + days - 1, std::move(rows));
}

std::int64_t update_us(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t today) {
  std::int64_t written = 0;
  const auto names = rt.securities ? rt.securities->names(symbols) : std::map<std::string, std::string>{};
  for (const auto& symbol : symbols) {
    Table t;
    try {
      t = fetch_fresh(rt, "us.calendar", Json{{"symbol", symbol}, {"today", iso_date(today)}});
    } catch (const QxError& e) {
      lg.warning("US calendar of {} unavailable: {}", symbol, e.message());
      continue;
    }
    auto n = names.find(symbol);
    const std::string name = n != names.end() && !n->second.empty() ? n->second : symbol;
    for (std::string_view type : {"earnings", "dividend"}) {
      std::vector<EventRow> rows;
      for (std::size_t i = 0; i < t.rows(); ++i) {
        auto date = date_cell(t, "date", i);
        if (text_cell(t, "kind", i) != type || !date) continue;
        EventRow r;
        r.type = std::string(type);
        r.date = *date;
        r.symbol = symbol;
        r.source = "yahoo";
        if (type == "earnings") {
          r.title = name + " 财报";
          r.payload = Json{{"eps_avg", cell(t, "eps_avg", i)}, {"revenue_avg", cell(t, "revenue_avg", i)}};
        } else {
          r.title = name + " 除息";
        }
        r.id = event_id(type, symbol, *date, r.title);
        rows.push_back(std::move(r));
      }
      written += replace_window(rt, type, "yahoo", today, today + US_HORIZON_DAYS, std::move(rows),
                                std::vector<std::string>{symbol});
    }
  }
  return written;
}

std::optional<std::vector<std::string>> parse_types(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string t = trim(text.substr(pos, comma - pos));
    if (!t.empty()) out.push_back(std::move(t));
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// The answer of `key` read from the store; nullopt when the market database
// has no events table. The table is not looked up before the read (that cost
// milliseconds per call, and a migrated database always has it): only a
// failed read asks whether it was missing.
std::optional<std::vector<schemas::CalendarEvent>> read_answer(Runtime& rt, const AnswerKey& key) {
  const std::unordered_set<std::string> watch(key.watch.begin(), key.watch.end());
  // The key index's members change with the index (a few times a year), so
  // they are kept with the index members' generation the answer key holds.
  AnswerCache::Members kept;
  if (key.scope == "key" && rt.groups) {
    kept = answer_cache().members(rt.duck, key.groups);
    if (!kept) {
      auto read = rt.groups->index_members(KEY_INDEX);
      kept = std::make_shared<const std::unordered_set<std::string>>(std::make_move_iterator(read.begin()),
                                                                     std::make_move_iterator(read.end()));
      answer_cache().keep_members(rt.duck, key.groups, kept);
    }
  }
  static const std::unordered_set<std::string> kNone;
  const std::unordered_set<std::string>& members = kept ? *kept : kNone;

  // The scope's symbol test runs in the read too, so a narrow scope brings
  // back only the rows it can answer (macro rows always come, as they are
  // sorted out by their titles below); the loop still decides every row.
  std::string sql =
      "SELECT e.id, e.type, e.date, e.time, e.symbol, e.title, e.importance, e.payload, e.source "
      "FROM events_calendar e WHERE e.date BETWEEN ? AND ?";
  db::Params params{db::DateDays{key.start}, db::DateDays{key.end}};
  // Every type asked (the usual case) needs no type test; a subset is tested
  // against constants, which the engine checks as cheap comparisons where a
  // bound list cost it a join (half the read). The names are this module's
  // own constants (unknown ones were dropped), never the caller's text.
  if (key.types.size() < TYPES.size()) {
    std::string in;
    for (std::string_view t : TYPES)
      if (std::find(key.types.begin(), key.types.end(), t) != key.types.end())
        in += (in.empty() ? "'" : ", '") + std::string(t) + "'";
    sql += " AND e.type IN (" + in + ")";
  }
  if (key.scope == "key" || key.scope == "watchlist") {
    std::vector<std::string> wanted(watch.begin(), watch.end());
    wanted.insert(wanted.end(), members.begin(), members.end());
    // An empty symbol stands for a row without one; such a list is left to the loop.
    if (std::find(wanted.begin(), wanted.end(), "") == wanted.end()) {
      sql += key.scope == "key" ? " AND (e.type IN ('macro', 'ipo') OR e.symbol LIKE 'US:%' OR e.symbol = ANY(?))"
                                : " AND (e.type = 'macro' OR e.symbol = ANY(?))";
      params.emplace_back(std::move(wanted));
    }
  }
  Table t;
  try {
    t = rt.duck->df(sql, params);
  } catch (const db::DuckError&) {
    if (!rt.duck->table_exists("events_calendar")) return std::nullopt;
    throw;
  }
  std::vector<schemas::CalendarEvent> out;
  if (t.empty()) return out;

  const Column &id_c = t.col("id"), &type_c = t.col("type"), &date_c = t.col("date"), &time_c = t.col("time"),
               &symbol_c = t.col("symbol"), &title_c = t.col("title"), &importance_c = t.col("importance"),
               &payload_c = t.col("payload"), &source_c = t.col("source");
  auto text_of = [](const Column& c, std::size_t i) -> std::string_view {
    return c.is_null(i) ? std::string_view() : c.text(i).value_or(std::string_view());
  };
  // Answer order: date, time (none first), stored importance (highest first,
  // none last), id. Sorted here rather than by the engine, which spent more
  // on it than the whole loop below; texts compare bytewise as there. The
  // keys are taken out of the columns once, not on every comparison.
  struct SortKey {
    std::int32_t date;
    bool timed, rated;
    std::int64_t importance;
    std::string_view time, id;
    std::size_t row;
  };
  std::vector<SortKey> order(t.rows());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool rated = !importance_c.is_null(i);
    order[i] = SortKey{static_cast<std::int32_t>(*date_c.integer(i)), !time_c.is_null(i), rated,
                       rated ? *importance_c.integer(i) : 0, text_of(time_c, i), text_of(id_c, i), i};
  }
  std::sort(order.begin(), order.end(), [](const SortKey& a, const SortKey& b) {
    if (a.date != b.date) return a.date < b.date;
    if (a.timed != b.timed) return !a.timed;
    if (a.timed) {
      if (const int c = a.time.compare(b.time); c != 0) return c < 0;
    }
    if (a.rated != b.rated) return a.rated;
    if (a.rated && a.importance != b.importance) return a.importance > b.importance;
    return a.id < b.id;
  });
  std::set<std::pair<std::int32_t, std::string>> answered;
  for (const SortKey& k : order) {
    const std::size_t i = k.row;
    const std::string_view type = text_of(type_c, i), symbol = text_of(symbol_c, i);
    const std::int32_t date = k.date;
    // Payloads are read only for the rows that need them (macro rows for
    // their region under a market filter, answered rows for the answer).
    Json payload = nullptr;
    bool parsed = false;
    auto read_payload = [&] {
      if (parsed) return;
      parsed = true;
      if (auto p = text_of(payload_c, i); !p.empty()) {
        JsonRefusal why;
        payload = parse_json(p, why);
      }
    };

    std::string_view market;
    if (type == "macro") {
      // A macro row's market (its payload's region) matters only to a market filter.
      if (key.market != "all") {
        read_payload();
        const std::string region = payload.is_object() ? payload.value("region", "") : "";
        market = region == "中国" ? "cn" : region == "美国" ? "us" : "";
      }
    } else if (symbol.starts_with("SH:") || symbol.starts_with("SZ:") || symbol.starts_with("BJ:") ||
               type == "ipo") {
      market = "cn";
    } else if (symbol.starts_with("US:")) {
      market = "us";
    }
    if (key.market != "all" && market != key.market) continue;

    const std::string_view title = text_of(title_c, i);
    std::int64_t importance = 1;
    if (type == "macro") {
      if (is_macro_noise(title) || !answered.emplace(date, base_title(title)).second) continue;
      importance = macro_importance(title);
      if (key.scope != "all" && importance == 1) continue;
    } else {
      const std::string sym(symbol);
      const bool watched = watch.count(sym) > 0;
      const bool member = members.count(sym) > 0;
      if (key.scope == "watchlist" && !watched) continue;
      if (key.scope == "key" && !(type == "ipo" || watched || member || market == "us")) continue;
      importance = watched ? 3 : member ? 2 : 1;
    }
    schemas::CalendarEvent e;
    e.id = k.id;
    e.type = type;
    e.date = IsoDate{date};
    if (auto v = text_of(time_c, i); !v.empty()) e.time = std::string(v);
    if (!symbol.empty()) e.symbol = std::string(symbol);
    e.title = title;
    e.source = text_of(source_c, i);
    e.importance = importance;
    read_payload();
    // The stored name wins over the subscription's own (filled in below).
    if (type == "ipo" && payload.is_object() && payload.contains("name") && payload["name"].is_string())
      e.name = payload["name"].get<std::string>();
    e.payload = std::move(payload);
    out.push_back(std::move(e));
  }

  // Names are looked up for the answered rows only.
  if (rt.securities) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> distinct;
    for (const auto& e : out)
      if (e.symbol && seen.insert(*e.symbol).second) distinct.push_back(*e.symbol);
    if (!distinct.empty()) {
      const auto names = answer_cache().names(rt, key.securities, distinct);
      for (auto& e : out)
        if (e.symbol)
          if (auto n = names.find(*e.symbol); n != names.end()) e.name = n->second;
    }
  }
  return out;
}

}  // namespace

std::vector<schemas::CalendarEvent> query(Runtime& rt, const QueryArgs& args) {
  const std::int32_t start = args.start.value_or(args.today);
  const std::int32_t end = args.end.value_or(start + DEFAULT_SPAN_DAYS);
  const Json detail{{"start", iso_date(start)}, {"end", iso_date(end)}};
  if (end < start) throw bad_request("结束日期早于开始日期", detail);
  if (end - start > MAX_SPAN_DAYS) throw bad_request("日期跨度最多 " + std::to_string(MAX_SPAN_DAYS) + " 天", detail);
  AnswerKey key;
  if (args.types) {
    for (const auto& t : *args.types)
      if (std::find(TYPES.begin(), TYPES.end(), t) != TYPES.end()) key.types.push_back(t);
  } else {
    key.types.assign(TYPES.begin(), TYPES.end());
  }
  if (key.types.empty()) return {};
  key.start = start;
  key.end = end;
  key.scope = args.scope;
  key.market = args.market;
  key.watch = sync::watchlist_symbols(rt);
  std::sort(key.watch.begin(), key.watch.end());  // a reordered watchlist answers the same
  // The counts are taken before the read: a write that lands during it makes
  // this answer miss on the next call rather than hide the write.
  key.events = event_writes.load(std::memory_order_acquire);
  key.groups = rt.groups ? rt.groups->generation() : 0;
  key.securities = rt.securities ? rt.securities->generation() : 0;

  AnswerCache& cache = answer_cache();
  if (auto hit = cache.find(rt.duck, key)) return *hit;
  auto answer = read_answer(rt, key);
  if (!answer) return {};  // no table yet: nothing to keep
  auto kept = std::make_shared<const std::vector<schemas::CalendarEvent>>(std::move(*answer));
  cache.put(rt.duck, std::move(key), kept);
  return *kept;
}

std::set<std::string> soon_symbols(Runtime& rt, const std::vector<std::string>& symbols, std::string_view type,
                                   std::int32_t today) {
  std::set<std::string> out;
  if (symbols.empty() || !rt.duck || !rt.duck->table_exists("events_calendar")) return out;
  for (const auto& row : rt.duck->rows("SELECT DISTINCT symbol FROM events_calendar WHERE type = ? AND "
                                       "date BETWEEN ? AND ? AND symbol = ANY(?)",
                                       {type, db::DateDays{today}, db::DateDays{today + SOON_DAYS}, symbols}))
    out.insert(row[0].as_text());
  return out;
}

void install_calendar_hooks() {
  auto& h = flowsync::flow_hooks();
  h.disclosure_periods = [](std::int32_t today) { return disclosure_periods(today); };
  h.update_cn_earnings = [](Runtime& rt, std::int32_t p) { return update_cn_earnings(rt, p); };
  h.update_cn_unlocks = [](Runtime& rt, std::int32_t s, std::int32_t e) { return update_cn_unlocks(rt, s, e); };
  h.update_cn_dividends = [](Runtime& rt, const std::vector<std::int32_t>& p, std::int32_t s, std::int32_t e) {
    return update_cn_dividends(rt, p, s, e);
  };
  h.update_cn_ipo = [](Runtime& rt, std::int32_t s, std::int32_t e) { return update_cn_ipo(rt, s, e); };
  h.update_macro = [](Runtime& rt, std::int32_t s, int days) { return update_macro(rt, s, days); };
}

}  // namespace qx::screener::calendar
