#include "services/market/watchlists.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/jobs/job_manager.h"
#include "data/securities/backfill.h"
#include "data/securities/lookup.h"
#include "services/market/screener_lookups.h"
#include "data/securities/search_index.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"
#include "data/sync/common.h"
#include "data/sync/hk_symbols.h"
#include "services/market/closes.h"

namespace qx {
namespace {

const log::Logger lg("quibex.watchlists");

// How many closes a row's sparkline shows.
constexpr std::int64_t kSparkDays = 20;

const db::SQLite& user_db(const Runtime& rt) {
  if (!rt.sqlite) throw internal_error();
  return *rt.sqlite;
}

// Trims ASCII whitespace and the ideographic space (U+3000) at both ends.
std::string trim(std::string_view s) {
  constexpr std::string_view kIdeo = "\xE3\x80\x80";
  for (;;) {
    if (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
    else if (s.starts_with(kIdeo)) s.remove_prefix(kIdeo.size());
    else break;
  }
  for (;;) {
    if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
    else if (s.ends_with(kIdeo)) s.remove_suffix(kIdeo.size());
    else break;
  }
  return std::string(s);
}

ZonedTime stored_time(const db::Value& v) {
  if (auto t = v.opt_text()) {
    if (auto z = ZonedTime::parse(*t)) return *z;
  }
  return ZonedTime::utc(SysTime{});
}

std::string display_name(const std::map<std::string, std::string>& names, const std::string& symbol) {
  if (auto it = names.find(symbol); it != names.end() && !it->second.empty()) return it->second;
  return data::code_of(symbol);
}

schemas::WatchlistItem item_of(const db::SqlRow& row, const std::map<std::string, std::string>& names) {
  schemas::WatchlistItem it;
  it.symbol = row["symbol"].as_text();
  it.name = display_name(names, it.symbol);
  it.sort = row["sort"].as_int();
  it.note = row["note"].opt_text();
  it.added_at = stored_time(row["added_at"]);
  return it;
}

std::map<std::string, std::string> names_of(const Runtime& rt, const std::vector<std::string>& symbols) {
  if (!rt.securities || symbols.empty()) return {};
  return rt.securities->names(symbols);
}

QxError group_missing(std::int64_t group_id) { return not_found("watchlist_group", Json(group_id)); }

// NOT_FOUND unless the group exists, read on the connection of an open
// transaction.
void require_group_in(db::SQLiteConnection& conn, std::int64_t group_id) {
  if (!conn.one("SELECT 1 FROM watchlist_groups WHERE id = ?", {group_id})) throw group_missing(group_id);
}

// The per-symbol history task and job kind of a symbol's prefix, or empty
// for prefixes without a one-symbol download.
std::pair<std::string_view, std::string_view> backfill_kind(std::string_view symbol) {
  std::string prefix = data::exchange_of(symbol);
  if (prefix == "SH" || prefix == "SZ" || prefix == "BJ") return {TASK_CN_BACKFILL, "cn_backfill_one"};
  if (prefix == "US" || prefix == "USI") return {TASK_US_BACKFILL, "us_backfill"};
  if (prefix == "HK" || prefix == "HKI") return {TASK_HK_BACKFILL, "hk_backfill"};
  return {};
}

}  // namespace

WatchlistService::WatchlistService(Runtime& rt) : rt_(rt) {}

std::vector<schemas::WatchlistGroup> WatchlistService::groups() const {
  const auto& db = user_db(rt_);
  auto group_rows = db.query("SELECT id, name, sort, is_default FROM watchlist_groups ORDER BY sort, id");
  auto item_rows =
      db.query("SELECT group_id, symbol, sort, note, added_at FROM watchlist_items ORDER BY sort, added_at");
  std::vector<std::string> symbols;
  for (const auto& r : item_rows) symbols.push_back(r["symbol"].as_text());
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  auto names = names_of(rt_, symbols);

  std::vector<schemas::WatchlistGroup> out;
  std::unordered_map<std::int64_t, std::size_t> index;
  for (const auto& r : group_rows) {
    schemas::WatchlistGroup g;
    g.id = r["id"].as_int();
    g.name = r["name"].as_text();
    g.sort = r["sort"].as_int();
    g.is_default = r["is_default"].as_int() != 0;
    index[g.id] = out.size();
    out.push_back(std::move(g));
  }
  for (const auto& r : item_rows) {
    if (auto it = index.find(r["group_id"].as_int()); it != index.end())
      out[it->second].items.push_back(item_of(r, names));
  }
  return out;
}

schemas::WatchlistGroup WatchlistService::group(std::int64_t group_id) const {
  for (auto& g : groups())
    if (g.id == group_id) return g;
  throw group_missing(group_id);
}

std::set<std::string> WatchlistService::all_symbols() const {
  std::set<std::string> out;
  for (const auto& r : user_db(rt_).query("SELECT DISTINCT symbol FROM watchlist_items"))
    out.insert(r["symbol"].as_text());
  return out;
}

void WatchlistService::require_group(std::int64_t group_id) const {
  if (!user_db(rt_).one("SELECT 1 FROM watchlist_groups WHERE id = ?", {group_id})) throw group_missing(group_id);
}

schemas::WatchlistGroup WatchlistService::create(std::string_view name) {
  std::string n = trim(name);
  if (n.empty()) throw bad_request("分组名称不能为空");
  auto conn = user_db(rt_).connect();
  // The name is checked and the last place read in the transaction that
  // inserts, so that simultaneous creates of one name make one group.
  const std::int64_t id = db::tx(conn, [&] {
    if (conn.one("SELECT 1 FROM watchlist_groups WHERE name = ?", {n})) throw conflict("duplicate_name", "分组名称已存在");
    std::int64_t sort = conn.scalar("SELECT COALESCE(MAX(sort) + 1, 0) FROM watchlist_groups").as_int();
    return conn.execute("INSERT INTO watchlist_groups (name, sort, is_default, created_at) VALUES (?, ?, 0, ?)",
                        {n, sort, iso_utc(rt_.now())});
  });
  return group(id);
}

schemas::WatchlistGroup WatchlistService::patch(std::int64_t group_id, std::optional<std::string> name,
                                                std::optional<std::int64_t> sort) {
  auto conn = user_db(rt_).connect();
  db::tx(conn, [&] {
    require_group_in(conn, group_id);
    if (name) {
      std::string n = trim(*name);
      if (n.empty()) throw bad_request("分组名称不能为空");
      if (conn.one("SELECT 1 FROM watchlist_groups WHERE name = ? AND id <> ?", {n, group_id}))
        throw conflict("duplicate_name", "分组名称已存在");
      conn.execute("UPDATE watchlist_groups SET name = ? WHERE id = ?", {n, group_id});
    }
    if (sort) conn.execute("UPDATE watchlist_groups SET sort = ? WHERE id = ?", {*sort, group_id});
  });
  return group(group_id);
}

void WatchlistService::delete_(std::int64_t group_id) {
  auto conn = user_db(rt_).connect();
  db::tx(conn, [&] {
    auto row = conn.one("SELECT is_default FROM watchlist_groups WHERE id = ?", {group_id});
    if (!row) throw group_missing(group_id);
    if ((*row)["is_default"].as_int() != 0) throw conflict("default_group", "默认分组不能删除");
    conn.execute("DELETE FROM watchlist_items WHERE group_id = ?", {group_id});
    conn.execute("DELETE FROM watchlist_groups WHERE id = ?", {group_id});
  });
  follow_up({});
}

schemas::WatchlistGroup WatchlistService::add(std::int64_t group_id, const std::vector<std::string>& symbols) {
  require_group(group_id);
  // Every symbol is checked before anything is written (the lookup may
  // register a US or Hong Kong stock confirmed by a live quote).
  std::vector<std::string> distinct;
  for (const auto& s : symbols) {
    SecurityRow row = get_security(rt_, s);
    if (std::find(distinct.begin(), distinct.end(), row.symbol) == distinct.end()) distinct.push_back(row.symbol);
  }
  // All or nothing: a write refused half-way (the file busy) leaves the group
  // as it was, so that the retry inserts every symbol and starts its download.
  auto conn = user_db(rt_).connect();
  const std::string added_at = iso_utc(rt_.now());
  const std::vector<std::string> inserted = db::tx(conn, [&] {
    require_group_in(conn, group_id);
    std::int64_t first =
        conn.scalar("SELECT COALESCE(MAX(sort) + 1, 0) FROM watchlist_items WHERE group_id = ?", {group_id}).as_int();
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      // Already in the group: skipped, its position stays used up.
      if (conn.one("SELECT 1 FROM watchlist_items WHERE group_id = ? AND symbol = ?", {group_id, distinct[i]})) continue;
      conn.execute("INSERT INTO watchlist_items (group_id, symbol, sort, note, added_at) VALUES (?, ?, ?, NULL, ?)",
                   {group_id, distinct[i], first + static_cast<std::int64_t>(i), added_at});
      fresh.push_back(distinct[i]);
    }
    return fresh;
  });
  follow_up(inserted);
  return group(group_id);
}

schemas::WatchlistItem WatchlistService::note(std::int64_t group_id, std::string_view symbol,
                                              std::optional<std::string> note) {
  auto conn = user_db(rt_).connect();
  const db::SqlRow row = db::tx(conn, [&] {
    require_group_in(conn, group_id);
    std::int64_t changed = conn.execute("UPDATE watchlist_items SET note = ? WHERE group_id = ? AND symbol = ?",
                                        {note, group_id, std::string(symbol)});
    if (changed == 0) throw not_found("watchlist_item", Json(std::string(symbol)));
    auto r = conn.one(
        "SELECT group_id, symbol, sort, note, added_at FROM watchlist_items WHERE group_id = ? AND symbol = ?",
        {group_id, std::string(symbol)});
    if (!r) throw not_found("watchlist_item", Json(std::string(symbol)));
    return *r;
  });
  return item_of(row, names_of(rt_, {std::string(symbol)}));
}

void WatchlistService::remove(std::int64_t group_id, std::string_view symbol) {
  auto conn = user_db(rt_).connect();
  db::tx(conn, [&] {
    require_group_in(conn, group_id);
    std::int64_t changed =
        conn.execute("DELETE FROM watchlist_items WHERE group_id = ? AND symbol = ?", {group_id, std::string(symbol)});
    if (changed == 0) throw not_found("watchlist_item", Json(std::string(symbol)));
  });
  follow_up({});
}

schemas::WatchlistGroup WatchlistService::order(std::int64_t group_id, const std::vector<std::string>& symbols) {
  auto conn = user_db(rt_).connect();
  db::tx(conn, [&] {
    require_group_in(conn, group_id);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      conn.execute("UPDATE watchlist_items SET sort = ? WHERE group_id = ? AND symbol = ?",
                   {static_cast<std::int64_t>(i), group_id, symbols[i]});
    }
  });
  return group(group_id);
}

void WatchlistService::follow_up(const std::vector<std::string>& inserted) {
  if (rt_.search) rt_.search->set_watchlist(all_symbols());
  for (const auto& symbol : inserted) {
    auto [task, kind] = backfill_kind(symbol);
    if (kind.empty()) continue;
    if (rt_.sync_state && rt_.sync_state->has_success(task, symbol)) continue;
    if (data::exchange_of(symbol) == "HK") {
      // The download reads the stock's row from the refreshed list.
      try {
        sync::hk_symbols::register_universe(rt_);
      } catch (const std::exception& e) {
        lg.warning("hk symbols refresh before {} failed: {}", symbol, e.what());
      }
    }
    if (!rt_.jobs) continue;
    Runtime* rt = &rt_;
    rt_.jobs->submit(
        std::string(kind), [rt, symbol](jobs::JobContext&) { return backfill_one(*rt, symbol).to_json(); },
        Json{{"symbol", symbol}}, "backfill:" + symbol);
  }
}

WatchQuotes WatchlistService::quotes(std::int64_t group_id) const {
  schemas::WatchlistGroup g = group(group_id);
  std::vector<std::string> symbols;
  for (const auto& it : g.items) symbols.push_back(it.symbol);

  WatchQuotes out;
  QuotesResult qr = get_quotes(rt_, symbols);
  out.parts = std::move(qr.parts);
  std::unordered_map<std::string, const Quote*> by_symbol;
  for (const auto& q : qr.quotes) by_symbol.emplace(q.symbol, &q);

  const std::set<std::string> lhb = lhb_today_symbols(rt_, symbols);
  const std::set<std::string> alerted = alerted_today_symbols(rt_, symbols);
  std::set<std::string> signals;
  if (const auto& look = screener_lookups().hit_symbols) signals = look(rt_, symbols);
  SoonSets soon = {{"earnings_soon", {}}, {"ex_div_soon", {}}};
  if (const auto& look = screener_lookups().soon_symbols) {
    // Events are dated in China: the day counted as today is the China date.
    const std::int32_t today_cn = sync::today_cn(rt_);
    soon[0].second = look(rt_, symbols, "earnings", today_cn);
    soon[1].second = look(rt_, symbols, "dividend", today_cn);
  }
  const std::int32_t today_utc = static_cast<std::int32_t>(
      std::chrono::floor<std::chrono::days>(rt_.now()).time_since_epoch().count());

  for (const auto& it : g.items) {
    schemas::WatchRow row;
    row.symbol = it.symbol;
    row.name = it.name;
    row.note = it.note;
    const Quote* q = nullptr;
    if (auto f = by_symbol.find(it.symbol); f != by_symbol.end()) q = f->second;
    if (q) {
      row.price = q->price;
      row.change_pct = q->change_pct;
      row.amount = q->amount;
      row.turnover_pct = q->turnover_pct;
      row.total_mv = q->total_mv;
    }
    std::optional<SecurityRow> sec;
    if (rt_.securities) sec = rt_.securities->get(it.symbol);
    row.spark = closes_qfq(rt_, it.symbol, kSparkDays, today_utc).closes;
    row.tags = tags_for(sec ? &*sec : nullptr, q, lhb, alerted, signals, soon);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> tags_for(const SecurityRow* security, const Quote* quote, const std::set<std::string>& lhb,
                                  const std::set<std::string>& alerted, const std::set<std::string>& signals,
                                  const SoonSets& soon) {
  std::vector<std::string> tags;
  if (!security) return tags;
  const std::string& symbol = security->symbol;
  if (alerted.count(symbol)) tags.push_back("alert_today");
  for (const auto& [tag, set] : soon)
    if (set.count(symbol)) tags.push_back(tag);
  if (security->market.value_or("") != "cn") return tags;
  if (quote && quote->price && quote->prev_close && *quote->prev_close != 0) {
    std::optional<std::string_view> board;
    if (security->board) board = *security->board;
    auto pct = data::limit_pct(board, security->is_st.value_or(false), security->type.value_or("stock"));
    auto price = data::price_cents(*quote->price);
    if (pct && price) {
      auto up = data::limit_price_cents(*quote->prev_close, *pct, true);
      auto down = data::limit_price_cents(*quote->prev_close, *pct, false);
      if (up && *price >= *up) tags.push_back("limit_up");
      else if (down && *price <= *down) tags.push_back("limit_down");
    }
  }
  if (lhb.count(symbol)) tags.push_back("lhb_today");
  if (signals.count(symbol)) tags.push_back("signal_hit");
  return tags;
}

std::set<std::string> lhb_today_symbols(Runtime& rt, const std::vector<std::string>& symbols) {
  std::vector<std::string> cn;
  for (const auto& s : symbols) {
    if (!data::is_valid_symbol(s)) continue;
    std::string p = data::exchange_of(s);
    if (p == "SH" || p == "SZ" || p == "BJ") cn.push_back(s);
  }
  std::set<std::string> out;
  if (cn.empty() || !rt.duck) return out;
  const std::int32_t day = last_session_date("cn", rt.now());
  std::vector<db::Row> rows;
  try {
    rows = rt.duck->rows("SELECT DISTINCT symbol FROM lhb_daily WHERE date = ? AND symbol = ANY(?)",
                         {db::DateDays{day}, db::Value(cn)});
  } catch (const db::DuckError&) {
    // The catalogue is asked only when the read fails: asking it first cost
    // more than the read itself on every stock page.
    if (!rt.duck->table_exists("lhb_daily")) return out;
    throw;
  }
  for (const auto& r : rows) out.insert(r[0].as_text());
  return out;
}

void build_watchlists(Runtime& rt) {
  if (rt.sqlite) rt.watchlists = std::make_shared<WatchlistService>(rt);
}

void build_search_watchlist(Runtime& rt) {
  if (rt.search && rt.watchlists) rt.search->set_watchlist(rt.watchlists->all_symbols());
}

std::set<std::string> alerted_today_symbols(Runtime& rt, const std::vector<std::string>& symbols) {
  std::set<std::string> out;
  if (symbols.empty() || !rt.sqlite || !rt.sqlite->table_exists("alert_events")) return out;
  const std::set<std::string> wanted(symbols.begin(), symbols.end());
  // Stored times are UTC text to the second, so today's China-time midnight
  // compares as text.
  const std::string since = iso_utc(tz::at_local(tz::china_date(rt.now()), std::chrono::microseconds(0), tz::Zone::Shanghai));
  // The payloads' symbols are picked out by SQLite itself: reading and
  // parsing thousands of payload texts here costs several times more.
  for (const auto& r : rt.sqlite->query(
           "SELECT json_extract(payload, '$.symbol') FROM alert_events "
           "WHERE fired_at >= ?1 AND id > 0 AND json_valid(payload) "
           "UNION SELECT j.value FROM alert_events AS e, json_each(e.payload, '$.symbols') AS j "
           "WHERE e.fired_at >= ?1 AND e.id > 0 AND json_valid(e.payload) AND json_type(e.payload, '$.symbols') = 'array'",
           {since})) {
    const auto v = r[0].get_if<std::string>();
    if (v && wanted.count(*v)) out.insert(*v);
  }
  return out;
}

}  // namespace qx
