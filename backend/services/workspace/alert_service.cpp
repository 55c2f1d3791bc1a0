/*
 * Turns fresh market data into stored and delivered alert events. Each hook takes the enabled
 * rules of one type, judges them on the incoming data and hands hits to fire_if, which repeats the
 * arming, cooldown or duplicate check under mu_, stores the event, publishes it and then queues
 * Feishu; the sender later reports back through delivered(). Rule edits are written to SQLite
 * first, and reload() then swaps in a new rule map. Arming, last firings, firing days and news
 * rates are shared in memory under mu_, so rebuild() has to restore what it can before the hooks
 * run.
 */
#include "services/workspace/alert_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"
#include "core/ws/ws_hub.h"
#include "data/router/capability.h"
#include "data/store/calendar.h"
#include "services/analysis/bar_frame.h"
#include "services/analysis/bar_service.h"
#include "services/backtest/block_eval.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/handover.h"

namespace qx::alerts {
namespace {

const log::Logger lg("quibex.alerts");

// Stored times: UTC to the second with "+00:00", so text order is time order.
std::string stored_time(SysTime t) { return iso_utc(std::chrono::floor<std::chrono::seconds>(t)); }

// Text that does not parse gives a default ZonedTime instead of an exception, so a bad timestamp
// alone does not make a row unreadable.
ZonedTime zoned(const std::string& text) {
  auto z = ZonedTime::parse(text);
  return z ? *z : ZonedTime{};
}

// Lenient counterpart of parse_json_or_throw: null, empty and malformed text all give the
// fallback. Valid JSON of another kind is returned as it is, so callers that need an object or
// array must still check.
Json decode(const std::optional<std::string>& text, Json fallback) {
  if (!text || text->empty()) return fallback;
  Json v = parse_json(*text);
  return v.is_discarded() ? fallback : v;
}

// Throws when the rule or channels column is not valid JSON. Callers choose the outcome: reload()
// skips the row, stored() raises a conflict, list() and get() show it marked.
StoredRule decode_rule(const db::SqlRow& r) {
  StoredRule s;
  s.id = r["id"].as_int();
  s.f.name = r["name"].as_text();
  s.f.type = r["type"].as_text();
  s.f.symbol = r["symbol"].opt_text();
  s.f.rule = parse_json_or_throw(r["rule"].as_text(), "alerts.rule");
  // AlertFields starts with "mac" in its channels; without the clear, a rule stored with just
  // "feishu" would read back as both.
  s.f.channels.clear();
  for (const auto& c : parse_json_or_throw(r["channels"].as_text(), "alerts.channels"))
    s.f.channels.push_back(c.get<std::string>());
  s.f.cooldown_sec = r["cooldown_sec"].as_int();
  s.f.enabled = r["enabled"].as_int() != 0;
  s.last_fired_at = r["last_fired_at"].opt_text();
  s.created_at = r["created_at"].as_text();
  return s;
}

// Unlike a rule, an event tolerates damaged JSON: payload falls back to null and delivered to an
// empty object, so one bad row does not break a whole page.
schemas::AlertEvent decode_event(const db::SqlRow& r) {
  schemas::AlertEvent e;
  e.id = r["id"].as_int();
  e.alert_id = r["alert_id"].opt_int();
  e.fired_at = zoned(r["fired_at"].as_text());
  e.title = r["title"].as_text();
  e.body = r["body"].opt_text();
  e.payload = decode(r["payload"].opt_text(), Json());
  e.delivered = decode(r["delivered"].opt_text(), Json::object());
  e.read = r["read"].as_int() != 0;
  return e;
}

// The firing time is a separate argument because the event's own fired_at is not read here; test()
// relies on that and leaves the field unset.
Json event_json(const schemas::AlertEvent& e, SysTime fired) {
  Json j = Json::object();
  j["id"] = e.id;
  j["alert_id"] = e.alert_id ? Json(*e.alert_id) : Json(nullptr);
  j["fired_at"] = iso_utc(fired);
  j["title"] = e.title;
  j["body"] = e.body ? Json(*e.body) : Json(nullptr);
  j["payload"] = e.payload.get();
  j["delivered"] = e.delivered.get();
  j["read"] = e.read;
  return j;
}

// The market a pm rule watches; none for a rule over every open market
// (stored as null).
std::optional<std::string> rule_market(const StoredRule& r) {
  const auto it = r.f.rule.find("market_id");
  if (it == r.f.rule.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An id stored as anything but an integer counts as absent, so the rule is then described without
// a version label.
std::optional<std::int64_t> rule_version(const StoredRule& r) {
  const auto it = r.f.rule.find("version_id");
  if (it == r.f.rule.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

constexpr const char* kUnreadableRule = "提醒设置无法读取，请删除后重新创建";

// A stored rule that does not read is listed all the same, marked, so that it
// can be seen and deleted; it never fires (the engine's reload leaves it out).
std::optional<schemas::Alert> marked_alert(const db::SqlRow& r) {
  // Reads the plain columns and leaves rule and channels alone, since their JSON may be what
  // failed. The rule is shown as disabled whatever its column says, because the engine does not
  // run it. If even these columns fail, nullopt is returned.
  try {
    schemas::Alert a;
    a.id = r["id"].as_int();
    a.name = r["name"].opt_text().value_or("");
    a.type = r["type"].opt_text().value_or("");
    a.symbol = r["symbol"].opt_text();
    a.rule = Json::object();
    a.enabled = false;
    a.created_at = zoned(r["created_at"].opt_text().value_or(""));
    a.target_text = "—";
    a.rule_text = kUnreadableRule;
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr const char* kRuleColumns =
    "id, name, type, symbol, rule, channels, cooldown_sec, enabled, last_fired_at, created_at";

// The trading date of a quote in its market's session zone.
std::string quote_date(const Quote& q, SysTime now) {
  // A quote without a timestamp is dated by the current time, and an unrecognised symbol by the
  // Shanghai day. The zone matters: a US quote stamped 01:00 UTC still belongs to the previous day
  // in New York.
  const std::string market = quote_market(q.symbol).value_or("cn");
  const tz::Zone z = tz::zone_of_market(market).value_or(tz::Zone::Shanghai);
  return iso_date(tz::local_date(q.ts ? q.ts->instant : now, z));
}

// The date of a frame's last bar in the market's zone.
// The session date of a series' last bar: its `date` (days), else its `ts`
// (milliseconds, as the bar frames keep it) in the market's zone.
std::string last_bar_date(const Table& df, std::string_view market) {
  // An empty result means no usable date. It cannot equal a session date, so run_eod() counts such
  // a series as not ready.
  if (df.empty()) return {};
  const std::size_t last = df.rows() - 1;
  if (const Column* date = df.find("date"); date && !date->is_null(last))
    return iso_date(static_cast<std::int32_t>(*date->integer(last)));
  const Column* ts = df.find("ts");
  if (!ts || ts->is_null(last)) return {};
  const auto v = ts->integer(last);
  if (!v) return {};
  // A ts column of type Date already holds days and must skip the millisecond scaling below.
  if (ts->type == ColType::Date) return iso_date(static_cast<std::int32_t>(*v));
  // Milliseconds times 1000 give the microseconds from_micros takes. The market's zone is needed
  // because midnight in Shanghai is 16:00 UTC of the day before, so a UTC date would be one day
  // behind.
  return iso_date(tz::local_date(from_micros(*v * 1000), market_tz(market)));
}

// Anything but an array gives an empty list, and elements that are not strings are dropped.
std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Without a database or the table the set is empty, so rules limited to the watchlist match
// nothing instead of failing.
std::set<std::string> watchlist_symbols(Runtime& rt) {
  std::set<std::string> out;
  if (!rt.sqlite || !rt.sqlite->table_exists("watchlist_items")) return out;
  for (const auto& r : rt.sqlite->query("SELECT DISTINCT symbol FROM watchlist_items")) out.insert(r[0].as_text());
  return out;
}

}  // namespace

// by_type_ starts as an empty map, not a null pointer, so the hooks can look up rules before the
// first reload().
AlertService::AlertService(Runtime& rt, FeishuSender::SendFn send, FeishuSender::MonoClock mono,
                           FeishuSender::WaitFn wait)
    : rt_(rt), by_type_(std::make_shared<const std::map<std::string, std::vector<StoredRule>>>()) {
  // The default send function looks at rt.secrets on each send, not once at construction. A
  // missing store comes back as an error text, which delivered() then records as the result of
  // that send.
  if (!send) {
    send = [&rt](const std::string& title, const std::optional<std::string>& body) {
      if (!rt.secrets) return std::string("error: 未设置飞书 webhook");
      return feishu_send(*rt.secrets, title, body);
    };
  }
  sender_ = std::make_unique<FeishuSender>(
      std::move(send), [this](std::int64_t id, const std::string& result) { delivered(id, result); }, std::move(mono),
      std::move(wait));
}

AlertService::~AlertService() {
  // The sender's thread calls back into this engine: it ends first.
  sender_.reset();
}

void AlertService::start() { sender_->start(); }
void AlertService::stop() { sender_->stop(); }

// ---- rules -----------------------------------------------------------------------

void AlertService::reload() {
  // The new map is filled without the lock and swapped in at the end, so hooks wait just for a
  // pointer assignment. A reader holding the old shared_ptr keeps a complete, unchanged map.
  // Disabled rules are left out, which is how disabling stops a rule.
  auto fresh = std::make_shared<std::map<std::string, std::vector<StoredRule>>>();
  for (const auto& r : rt_.sqlite->query(std::string("SELECT ") + kRuleColumns +
                                         " FROM alerts WHERE enabled = 1 ORDER BY id")) {
    // The try stands inside the loop so that one undecodable row costs that rule alone and the
    // others still load.
    try {
      StoredRule s = decode_rule(r);
      (*fresh)[s.f.type].push_back(std::move(s));
    } catch (const std::exception& e) {
      lg.error("alert {} skipped: stored rule does not decode ({})", r["id"].as_int(), e.what());
    }
  }
  std::lock_guard lock(mu_);
  by_type_ = std::move(fresh);
}

void AlertService::rebuild() {
  // Restores last firings and firing days from the past seven days of events; older ones are not
  // read. The text comparison works because stored_time() writes one fixed format. Arming is not
  // restored: a key missing from armed_ counts as armed, so after a restart cooldown and firing
  // day are what hold back a repeat.
  const std::string since = stored_time(rt_.now() - std::chrono::days(7));
  auto rows = rt_.sqlite->query(
      "SELECT alert_id, fired_at, payload FROM alert_events WHERE fired_at >= ? AND id > 0 ORDER BY id", {since});
  std::lock_guard lock(mu_);
  // Rows come in id order, so later events overwrite earlier ones and each key ends with its
  // latest firing.
  for (const auto& r : rows) {
    const Json p = decode(r["payload"].opt_text(), Json());
    if (!p.is_object() || !p.contains("target") || !p["target"].is_string()) continue;
    // The key mirrors the one fire_if() writes: the rule id, null for system notices, plus the
    // target it put in the payload. An event without a text target cannot be keyed and was skipped
    // above.
    const Key key{r["alert_id"].opt_int(), p["target"].get<std::string>()};
    if (auto t = parse_iso_time(r["fired_at"].as_text())) last_fired_[key] = *t;
    // System notices have no rule and so no firing day; for rule events the day comes from the
    // trade_date the hooks put in the payload.
    if (key.first && p.contains("trade_date") && p["trade_date"].is_string())
      fired_day_[key] = p["trade_date"].get<std::string>();
  }
}

// Returns copies, so a hook can loop over its rules without holding mu_, which fire_if() takes
// itself, while reload() may replace the map meanwhile.
std::vector<StoredRule> AlertService::rules_of(const std::string& type) const {
  std::lock_guard lock(mu_);
  auto it = by_type_->find(type);
  return it == by_type_->end() ? std::vector<StoredRule>{} : it->second;
}

// Copies just the pointer under the lock and walks the map afterwards; reload() replaces maps and
// does not edit a published one, so the walk needs no lock. Symbols shared by several price rules
// appear once.
std::set<std::string> AlertService::price_symbols() const {
  std::shared_ptr<const std::map<std::string, std::vector<StoredRule>>> snap;
  {
    std::lock_guard lock(mu_);
    snap = by_type_;
  }
  std::set<std::string> out;
  if (auto it = snap->find("price"); it != snap->end())
    for (const auto& r : it->second)
      if (r.f.symbol) out.insert(*r.f.symbol);
  return out;
}

// The caller must hold mu_. The comparison is strict: with a cooldown of 3600, a firing at
// 10:00:00 blocks until 10:59:59 and one at 11:00:00 passes. It is kept per rule and target, so
// one market or stock does not silence another under the same rule.
bool AlertService::in_cooldown_locked(const StoredRule& rule, const std::string& target, SysTime now) const {
  auto it = last_fired_.find({rule.id, target});
  return it != last_fired_.end() && now - it->second < std::chrono::seconds(rule.f.cooldown_sec);
}

// Nullopt means there is no such row, while a row that does not decode raises a conflict. patch()
// needs the difference, since it cannot merge changes into fields it could not read.
std::optional<StoredRule> AlertService::stored(std::int64_t id) {
  auto row = rt_.sqlite->one(std::string("SELECT ") + kRuleColumns + " FROM alerts WHERE id = ?", {id});
  if (!row) return std::nullopt;
  try {
    return decode_rule(*row);
  } catch (const std::exception& e) {
    db::log_unreadable_row("alerts", *row, e);
    throw conflict("alert_unreadable", kUnreadableRule);
  }
}

// Tests the id without decoding the row, so a damaged rule still counts as existing.
bool AlertService::exists(std::int64_t id) {
  return rt_.sqlite->one("SELECT 1 FROM alerts WHERE id = ?", {id}).has_value();
}

// Collects the names, version labels and questions that a set of rules needs, so list() does it
// once for all rows instead of once per rule. Whatever is not found is simply left out, and
// alert_of() then passes no looked-up text.
AlertService::Lookups AlertService::lookups(const std::vector<StoredRule>& rules) {
  std::vector<std::string> symbols;
  std::vector<std::int64_t> versions;
  for (const auto& r : rules) {
    if (r.f.type == "strategy") {
      if (const auto v = rule_version(r)) versions.push_back(*v);
    } else if (r.f.type != "pm" && r.f.symbol) {
      symbols.push_back(*r.f.symbol);
    }
  }
  Lookups l;
  if (rt_.securities && !symbols.empty()) l.names = rt_.securities->names(symbols);
  // Both tables are checked first because the join would raise an error if either did not exist.
  if (!versions.empty() && rt_.sqlite->table_exists("strategy_versions") && rt_.sqlite->table_exists("strategies")) {
    for (const auto& row : rt_.sqlite->query(
             "SELECT v.id, s.name, v.version FROM strategy_versions v JOIN strategies s ON s.id = v.strategy_id"))
      l.labels[row[0].as_int()] = row[1].as_text() + " v" + std::to_string(row[2].as_int());
  }
  if (rt_.duck && rt_.duck->table_exists("pm_markets")) {
    for (const auto& r : rules) {
      // Works for any rule type: rules without a text market_id give nullopt here and cost no
      // query.
      const auto market = rule_market(r);
      if (!market) continue;
      auto row = rt_.duck->one("SELECT question FROM pm_markets WHERE id = ?", {*market});
      if (row && !row->empty() && !(*row)[0].is_null()) l.questions[*market] = (*row)[0].as_text();
    }
  }
  return l;
}

// The type decides which lookup applies: version label, market question or security name. An empty
// security name is treated like a missing one.
schemas::Alert AlertService::alert_of(const StoredRule& r, const Lookups& l) {
  std::optional<std::string> looked;
  if (r.f.type == "strategy") {
    if (const auto v = rule_version(r))
      if (auto it = l.labels.find(*v); it != l.labels.end()) looked = it->second;
  } else if (r.f.type == "pm") {
    if (const auto m = rule_market(r))
      if (auto it = l.questions.find(*m); it != l.questions.end()) looked = it->second;
  } else if (r.f.symbol) {
    if (auto it = l.names.find(*r.f.symbol); it != l.names.end() && !it->second.empty()) looked = it->second;
  }
  schemas::Alert a;
  a.id = r.id;
  a.name = r.f.name;
  a.type = r.f.type;
  a.symbol = r.f.symbol;
  a.rule = r.f.rule;
  a.channels = r.f.channels;
  a.cooldown_sec = r.f.cooldown_sec;
  a.enabled = r.f.enabled;
  if (r.last_fired_at) a.last_fired_at = zoned(*r.last_fired_at);
  a.created_at = zoned(r.created_at);
  a.target_text = describe_target(r.f, looked);
  a.rule_text = describe_rule(r.f);
  return a;
}

std::vector<schemas::Alert> AlertService::list() {
  const auto rows = rt_.sqlite->query(std::string("SELECT ") + kRuleColumns + " FROM alerts ORDER BY id DESC");
  // The rows are decoded twice on purpose. This pass finds the readable rules so that lookups()
  // can run once for all of them; read_each then decodes again to build the result and uses
  // marked_alert for the rows that fail.
  std::vector<StoredRule> readable;
  for (const auto& r : rows) {
    try {
      readable.push_back(decode_rule(r));
    } catch (const std::exception&) {
      // Logged once below, where the row is listed with its mark.
    }
  }
  const Lookups l = lookups(readable);
  return db::read_each(
      rows, "alerts", [&](const db::SqlRow& r) { return alert_of(decode_rule(r), l); }, marked_alert);
}

schemas::Alert AlertService::get(std::int64_t id) {
  auto row = rt_.sqlite->one(std::string("SELECT ") + kRuleColumns + " FROM alerts WHERE id = ?", {id});
  if (!row) throw not_found("alert", id);
  // A single row takes the same path as list(), so a damaged rule is shown marked here too. The
  // conflict below is left for a row that could not even be marked.
  auto shown = db::read_each(
      {*row}, "alerts",
      [&](const db::SqlRow& r) {
        const StoredRule s = decode_rule(r);
        return alert_of(s, lookups({s}));
      },
      marked_alert);
  if (shown.empty()) throw conflict("alert_unreadable", kUnreadableRule);
  return shown.front();
}

schemas::Alert AlertService::create(const AlertFields& fields) {
  // The normalised copy is what gets stored, not the caller's fields, so a rejected rule leaves no
  // row behind.
  const AlertFields v = validate_alert(rt_, fields);
  const std::int64_t id = rt_.sqlite->execute(
      "INSERT INTO alerts (name, type, symbol, rule, channels, cooldown_sec, enabled, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {v.name, v.type, v.symbol, dump_json(v.rule), dump_json(Json(v.channels)), v.cooldown_sec, v.enabled ? 1 : 0,
       stored_time(rt_.now())});
  // Reloading before the answer is read back means the engine already applies the rule when the
  // caller sees it.
  reload();
  return get(id);
}

schemas::Alert AlertService::patch(std::int64_t id, const schemas::AlertPatch& p) {
  auto s = stored(id);
  if (!s) throw not_found("alert", id);
  // The changes are laid over the stored fields and the whole is validated again, because what is
  // allowed in symbol and rule depends on the type; checking the changed fields alone would miss a
  // mismatch.
  AlertFields f = s->f;
  // Tells a field that was sent as null from one that was not sent. An absent field keeps its
  // stored value; a null one is reset, for example cooldown_sec to 3600, enabled to true, and
  // channels to an empty list for validate_alert to judge.
  auto given = [&](const char* k) { return p.present.has(k); };
  if (given("name")) f.name = p.name.value_or("");
  if (given("type")) f.type = p.type.value_or("");
  if (given("symbol")) f.symbol = p.symbol;
  if (given("rule")) f.rule = p.rule.get().is_null() ? Json::object() : p.rule.get();
  if (given("channels")) f.channels = p.channels.value_or(std::vector<std::string>{});
  if (given("cooldown_sec")) f.cooldown_sec = p.cooldown_sec.value_or(DEFAULT_COOLDOWN);
  if (given("enabled")) f.enabled = p.enabled.value_or(true);
  const AlertFields v = validate_alert(rt_, f);
  rt_.sqlite->execute(
      "UPDATE alerts SET name = ?, type = ?, symbol = ?, rule = ?, channels = ?, cooldown_sec = ?, enabled = ? "
      "WHERE id = ?",
      {v.name, v.type, v.symbol, dump_json(v.rule), dump_json(Json(v.channels)), v.cooldown_sec, v.enabled ? 1 : 0, id});
  // Arming and the end-of-day cursor belong to the old condition, so they are dropped when type,
  // symbol or rule changes. Renaming a rule or changing its channels keeps them, so such an edit
  // does not cause a second firing. Last firings stay in either case, so an edited rule remains in
  // its cooldown.
  if (v.rule != s->f.rule || v.symbol != s->f.symbol || v.type != s->f.type) {
    {
      std::lock_guard lock(mu_);
      // erase() returns the following iterator, so the loop advances in exactly one of the two
      // branches.
      for (auto it = armed_.begin(); it != armed_.end();)
        it = it->first.first == id ? armed_.erase(it) : std::next(it);
    }
    // Without its cursor the rule is judged again by the next run_eod(), even for a session the
    // old condition had already finished.
    if (rt_.sync_state) rt_.sync_state->delete_(EOD_TASK, "alert:" + std::to_string(id));
  }
  reload();
  return get(id);
}

void AlertService::remove(std::int64_t id) {
  // A rule whose stored row does not read can still be deleted.
  if (!exists(id)) throw not_found("alert", id);
  rt_.sqlite->execute("DELETE FROM alerts WHERE id = ?", {id});
  // The cursor is keyed by the rule's id in another store and would otherwise outlive the rule.
  if (rt_.sync_state) rt_.sync_state->delete_(EOD_TASK, "alert:" + std::to_string(id));
  reload();
}

// ---- events ----------------------------------------------------------------------

Page<schemas::AlertEvent> AlertService::events(bool unread_only, std::int64_t limit,
                                               std::optional<std::int64_t> before) {
  // Out-of-range limits are corrected, not rejected: 0 becomes 1 and 500 becomes 200.
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  std::string sql = "SELECT * FROM alert_events WHERE id > 0";
  db::Params params;
  if (unread_only) sql += " AND read = 0";
  // Paging goes by id, not by offset: before = 120 with limit 50 returns the 50 highest ids below
  // 120. Events that arrive between two calls therefore do not shift the pages.
  if (before) {
    sql += " AND id < ?";
    params.emplace_back(*before);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  params.emplace_back(limit);
  Page<schemas::AlertEvent> page;
  for (const auto& r : rt_.sqlite->query(sql, params)) page.items.push_back(decode_event(r));
  // A full page is taken as a sign of more. When the rows end exactly at the limit, the cursor
  // leads to one empty page without a cursor of its own.
  if (static_cast<std::int64_t>(page.items.size()) == limit) page.next_cursor = std::to_string(page.items.back().id);
  return page;
}

std::int64_t AlertService::unread_count() {
  // Uses the same id > 0 filter as events(), so the count agrees with the unread list.
  return rt_.sqlite->scalar("SELECT COUNT(*) FROM alert_events WHERE read = 0 AND id > 0").as_int();
}

std::int64_t AlertService::mark_read(const std::optional<std::vector<std::int64_t>>& ids, bool all) {
  // `all` wins over any ids given with it. A missing or empty id list without `all` changes
  // nothing and is not read as "everything".
  if (all) return rt_.sqlite->execute("UPDATE alert_events SET read = 1 WHERE read = 0");
  if (!ids || ids->empty()) return 0;
  std::string marks;
  db::Params params;
  // Builds one placeholder per id, so three ids give "?, ?, ?", and the values travel as bound
  // parameters.
  for (auto id : *ids) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  return rt_.sqlite->execute("UPDATE alert_events SET read = 1 WHERE read = 0 AND id IN (" + marks + ")", params);
}

// ---- fire ------------------------------------------------------------------------

template <class Check>
std::optional<schemas::AlertEvent> AlertService::fire_if(const StoredRule* rule, const std::string& target,
                                                         const std::string& title,
                                                         const std::optional<std::string>& body, Json payload,
                                                         const std::vector<std::string>& channels, Check still_ok) {
  // The one path by which events get stored. still_ok is called with mu_ held and with the same
  // time that is then stored; it may update the arming maps, must use the _locked helpers, and by
  // returning false ends the call with nothing stored, published or sent.
  const SysTime now = rt_.now();
  // rebuild() reads the target back from the payload after a restart; without it the event could
  // not restore its cooldown.
  payload["target"] = target;
  const bool quiet = rt_.settings && in_quiet_hours(now, rt_.settings->get("alerts.quiet_hours"));
  Json delivered = Json::object();
  // The order sets which reason is recorded: a switched-off channel says "disabled" even in quiet
  // hours. For "mac" the result is known at once from the number of connected clients; any other
  // channel stays "pending". Quiet hours hold back the delivery, not the event, which is still
  // stored and published.
  for (const auto& c : channels) {
    if (!rt_.settings || !channel_enabled(*rt_.settings, c)) delivered[c] = "disabled";
    else if (quiet) delivered[c] = "quiet";
    else if (c == "mac") delivered[c] = rt_.ws_hub && rt_.ws_hub->size() > 0 ? "ok" : "no_client";
    else delivered[c] = "pending";
  }
  schemas::AlertEvent e;
  {
    // The lock covers check, insert and the update of last_fired_. A second thread with the same
    // key waits here and then finds the first thread's firing.
    std::lock_guard lock(mu_);
    if (!still_ok(now)) return std::nullopt;
    const std::string at = stored_time(now);
    const std::optional<std::int64_t> rule_id = rule ? std::optional(rule->id) : std::nullopt;
    // The event and its rule's last firing go in together or not at all.
    auto conn = rt_.sqlite->connect();
    e.id = db::tx(conn, [&] {
      const std::int64_t id = conn.execute(
          "INSERT INTO alert_events (alert_id, fired_at, title, body, payload, delivered, read) "
          "VALUES (?, ?, ?, ?, ?, ?, 0)",
          {rule_id, at, title, body, dump_json(payload), dump_json(delivered)});
      if (rule) conn.execute("UPDATE alerts SET last_fired_at = ? WHERE id = ?", {at, rule->id});
      return id;
    });
    // Set after the transaction has returned, so a failed write starts no cooldown. System notices
    // use a null rule id and so cannot collide with a rule's key.
    last_fired_[{rule_id, target}] = now;
    e.alert_id = rule_id;
  }
  e.fired_at = ZonedTime::utc(now);
  e.title = title;
  e.body = body;
  e.payload = payload;
  e.delivered = delivered;
  e.read = false;
  // The event goes out before its Feishu send is queued: the sender announces
  // the delivery as soon as it is done, and a listener must never hear of a
  // delivery before the alert it belongs to.
  if (rt_.bus) rt_.bus->publish("alerts", event_json(e, now));
  // The value is empty when Feishu was not among the channels, and "disabled" or "quiet" when it
  // was held back; neither is queued.
  if (delivered.value("feishu", std::string()) == "pending") sender_->enqueue(e.id, title, body);
  return e;
}

schemas::AlertEvent AlertService::fire(const StoredRule* rule, const std::string& target, const std::string& title,
                                       const std::optional<std::string>& body, Json payload,
                                       const std::vector<std::string>& channels) {
  // The check passes in every case, so fire_if() returns an event or throws, and the dereference
  // has a value.
  return *fire_if(rule, target, title, body, std::move(payload), channels, [](SysTime) { return true; });
}

std::int64_t AlertService::notify_system(const std::string& title, const std::optional<std::string>& body,
                                         const Json& payload, const std::optional<std::vector<std::string>>& channels) {
  // Channels named by the caller are used as they are, and a switched-off one is recorded as
  // "disabled". By default Feishu is added just when it is enabled, so it leaves no such entry.
  std::vector<std::string> chans;
  if (channels) {
    chans = *channels;
  } else {
    chans = {"mac"};
    if (rt_.settings && channel_enabled(*rt_.settings, "feishu")) chans.push_back("feishu");
  }
  Json p = payload.is_object() ? payload : Json::object();
  // Without a target of its own the notice is keyed by its title. No cooldown is checked on this
  // path, so repeated calls store repeated events.
  const std::string target = p.contains("target") && p["target"].is_string() ? p["target"].get<std::string>() : title;
  return fire(nullptr, target, title, body, std::move(p), chans).id;
}

// The sender's callback, which may run on its thread. It merges the result into the stored object
// so that other channels keep theirs: {"mac":"ok","feishu":"pending"} becomes
// {"mac":"ok","feishu":"ok"}. If the event no longer exists, the result is dropped.
void AlertService::delivered(std::int64_t event_id, const std::string& result) {
  auto row = rt_.sqlite->one("SELECT delivered FROM alert_events WHERE id = ?", {event_id});
  if (!row) return;
  Json d = decode(row->values()[0].opt_text(), Json::object());
  if (!d.is_object()) d = Json::object();
  d["feishu"] = result;
  rt_.sqlite->execute("UPDATE alert_events SET delivered = ? WHERE id = ?", {dump_json(d), event_id});
  if (rt_.bus) rt_.bus->publish("system", Json{{"kind", "alert_delivered"}, {"id", event_id}, {"delivered", d}});
}

schemas::TestResult AlertService::test(std::string_view channel) {
  // The test skips the channel switches and quiet hours and stores nothing. Id 0 marks a notice
  // with no row behind it, and read = true keeps it from looking unread. Success means that at
  // least one client is connected, not that a notification was seen.
  if (channel == "mac") {
    const SysTime now = rt_.now();
    schemas::AlertEvent e;
    e.id = 0;
    e.title = TEST_MAC.title;
    e.body = TEST_MAC.body;
    e.payload = Json{{"test", true}};
    e.delivered = Json{{"mac", "ok"}};
    e.read = true;
    if (rt_.bus) rt_.bus->publish("alerts", event_json(e, now));
    if (rt_.ws_hub && rt_.ws_hub->size() > 0) return {true, "已发送测试通知"};
    return {false, "应用窗口未连接，无法显示通知"};
  }
  // Every channel name except "mac" ends up here. The message goes out directly, past the sender's
  // queue, so the caller gets the real outcome; on failure the error text itself is the message.
  const std::string r = rt_.secrets ? feishu_send(*rt_.secrets, TEST_FEISHU.title, TEST_FEISHU.body)
                                    : std::string("error: 未设置飞书 webhook");
  if (r == "ok") return {true, "已发送测试消息"};
  return {false, r};
}

// ---- hooks -----------------------------------------------------------------------

void AlertService::on_quotes(const std::vector<Quote>& quotes) {
  // A price rule fires on a crossing, not for as long as its condition holds. With no cooldown,
  // the results false, true, true, false, true fire at the second and the fifth quote: firing
  // disarms the rule and a false result arms it again.
  const auto rules = rules_of("price");
  if (rules.empty()) return;
  // Points into the caller's vector, which outlives the call. If a batch holds a symbol twice, the
  // later quote wins.
  std::map<std::string, const Quote*> by_symbol;
  for (const auto& q : quotes) by_symbol[q.symbol] = &q;
  for (const auto& rule : rules) {
    if (!rule.f.symbol) continue;
    auto it = by_symbol.find(*rule.f.symbol);
    if (it == by_symbol.end()) continue;
    const Quote& q = *it->second;
    const auto hit = eval_price(rule.f.rule, q);
    // A quote that cannot be judged neither arms nor fires, so a suspension does not count as the
    // condition having ended.
    if (!hit) continue;
    const Key key{rule.id, *rule.f.symbol};
    if (!*hit) {
      std::lock_guard lock(mu_);
      armed_[key] = true;
      continue;
    }
    const std::string date = quote_date(q, rt_.now());
    // A prefix test covering every op that starts with "change_pct". Such rules fire at most once
    // per trading date, however often the change crosses the value again that day.
    const bool per_day = rule.f.rule.value("op", std::string()).rfind("change_pct", 0) == 0;
    const Text text = price_text(rule.f.rule, q.name.empty() ? *rule.f.symbol : q.name, q);
    Json payload{{"route", "chart"}, {"symbol", *rule.f.symbol}, {"trade_date", date}};
    // Judged and stored in one step under the lock: two quote batches on two
    // threads never both pass for one crossing.
    fire_if(&rule, *rule.f.symbol, text.title, text.body, std::move(payload), rule.f.channels, [&](SysTime now) {
      // A key that is not in the map counts as armed, so a new rule whose condition already holds
      // fires on its first quote. A hit blocked by the cooldown leaves the rule armed; if the
      // condition still holds when the cooldown ends, the next quote fires.
      auto a = armed_.find(key);
      if ((a != armed_.end() && !a->second) || in_cooldown_locked(rule, *rule.f.symbol, now)) return false;
      if (per_day) {
        auto d = fired_day_.find(key);
        if (d != fired_day_.end() && d->second == date) return false;
      }
      // Changed only once all checks have passed. The day is noted for every op, though just the
      // change_pct ones consult it.
      armed_[key] = false;
      fired_day_[key] = date;
      return true;
    });
  }
}

void AlertService::on_pm_snapshot(const Table& rows) {
  const auto rules = rules_of("pm");
  if (rules.empty() || rows.empty() || !rows.has("id")) return;
  struct Row {
    std::string id, question;
    std::optional<double> p;
    bool closed = false;
    double vol = 0;
    std::optional<double> ch1h, ch1d;
  };
  std::vector<Row> list;
  // A missing column, a null cell and NaN all become "no value", so the comparisons further down
  // do not have to deal with NaN.
  auto num = [&](const char* name, std::size_t i) -> std::optional<double> {
    const Column* c = rows.find(name);
    if (!c || c->is_null(i)) return std::nullopt;
    const double v = c->number(i);
    return std::isnan(v) ? std::nullopt : std::optional(v);
  };
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    Row r;
    r.id = std::string(rows.col("id").text(i).value_or(""));
    const Column* q = rows.find("question");
    r.question = q ? std::string(q->text(i).value_or("")) : "";
    if (r.question.empty()) r.question = r.id;
    // The column holds a JSON array as text, and its first element is the price used. Numbers and
    // numeric strings are both accepted: ["0.62","0.38"] gives 0.62. If it cannot be read, p stays
    // empty and the market is skipped for every rule.
    if (const Column* pc = rows.find("prices"); pc && pc->text(i)) {
      Json prices = parse_json(*pc->text(i));
      if (prices.is_array() && !prices.empty()) {
        const Json& f = prices[0];
        if (f.is_number()) r.p = f.get<double>();
        else if (f.is_string()) {
          try {
            r.p = std::stod(f.get<std::string>());
          } catch (...) {
          }
        }
      }
    }
    if (const Column* cc = rows.find("closed"); cc && !cc->is_null(i)) r.closed = cc->number(i) != 0;
    // An unknown volume counts as 0, which keeps the market out of rules over all markets unless
    // their minimum is 0 or less.
    r.vol = num("volume_24h", i).value_or(0);
    r.ch1h = num("change_1h", i);
    r.ch1d = num("change_1d", i);
    list.push_back(std::move(r));
  }
  for (const auto& rule : rules) {
    const Json& rr = rule.f.rule;
    // Every window other than "1h" uses the one-day change.
    const bool day = rr.value("window", std::string("1h")) != "1h";
    const std::string op = rr.value("op", std::string());
    const double value = rr.value("value", 0.0);
    const Json mid = rr.value("market_id", Json());
    for (const auto& row : list) {
      // A rule with a market id looks at that market alone, even if it is closed or thinly traded.
      // A rule without one takes open markets at or above its minimum volume, 10000 by default:
      // 9999 is skipped and 10000 is kept.
      if (mid.is_string() ? row.id != mid.get<std::string>()
                          : (row.closed || row.vol < rr.value("min_volume_24h", 10000.0)))
        continue;
      if (!row.p) continue;
      // Keyed by market as well, so a rule over all markets arms and cools down separately for
      // each of them.
      const Key key{rule.id, row.id};
      Json payload{{"route", "pm"}, {"market_id", row.id}};
      if (op == "above" || op == "below") {
        // Both directions include the limit: "above" 0.6 holds at exactly 0.6.
        const bool holds = op == "above" ? *row.p >= value : *row.p <= value;
        if (!holds) {
          std::lock_guard lock(mu_);
          armed_[key] = true;
          continue;
        }
        const Text t = pm_threshold_text(rr, row.question, *row.p);
        fire_if(&rule, row.id, t.title, t.body, std::move(payload), rule.f.channels, [&](SysTime now) {
          // Same arming rule as for prices, without the once-a-day limit.
          auto a = armed_.find(key);
          if ((a != armed_.end() && !a->second) || in_cooldown_locked(rule, row.id, now)) return false;
          armed_[key] = false;
          return true;
        });
      } else if (op == "change") {
        const auto ch = day ? row.ch1d : row.ch1h;
        // The size of the move counts, not its direction: with a value of 0.1, a change of -0.12
        // is a hit. There is no arming here, so a move that stays large fires again each time the
        // cooldown runs out.
        if (!ch || std::fabs(*ch) < value) continue;
        const Text t = pm_change_text(rr, row.question, *ch, *row.p);
        fire_if(&rule, row.id, t.title, t.body, std::move(payload), rule.f.channels,
                [&](SysTime now) { return !in_cooldown_locked(rule, row.id, now); });
      }
    }
  }
}

void AlertService::on_paper(const PaperDay& day) {
  if (day.entries.empty() && day.exits.empty()) return;
  std::vector<StoredRule> mine;
  // The default of -1 stands for a rule that names no version.
  for (auto& r : rules_of("strategy"))
    if (r.f.rule.value("version_id", std::int64_t{-1}) == day.version_id) mine.push_back(std::move(r));
  if (mine.empty()) return;
  const Text t = paper_text(day.strategy_name, day.version, day.date, day.entries, day.exits);
  // The target contains version and date, so each paper day is a key of its own.
  const std::string target = "paper_v" + std::to_string(day.version_id) + ":" + day.date;
  for (const auto& rule : mine) {
    // Tests whether this day was ever fired, not the cooldown. Processing the same day again stays
    // silent, and the next day fires even under a long cooldown.
    fire_if(&rule, target, t.title, t.body, Json{{"route", "strategy"}, {"version_id", day.version_id}},
            rule.f.channels, [&](SysTime) { return !last_fired_.count({rule.id, target}); });
  }
}

std::vector<StrategyRuleRef> AlertService::strategy_rules(std::int64_t version_id) {
  std::vector<StrategyRuleRef> out;
  // Disabled rules are included, with their state. json_extract raises an error on malformed JSON,
  // so the CASE lets it run on valid text alone; otherwise one damaged rule would fail the whole
  // query.
  for (const auto& r : rt_.sqlite->query(
           "SELECT id, enabled FROM alerts WHERE type = 'strategy' "
           "AND CASE WHEN json_valid(rule) THEN json_extract(rule, '$.version_id') END = ? "
           "ORDER BY id",
           {version_id}))
    out.push_back({r["id"].as_int(), r["enabled"].as_int() != 0});
  return out;
}

void AlertService::create_strategy_rule(std::int64_t version_id, const std::string& name,
                                        const std::vector<std::string>& channels, std::int64_t cooldown_sec) {
  AlertFields f;
  f.name = name;
  f.type = "strategy";
  f.rule = Json{{"version_id", version_id}};
  f.channels = channels;
  f.cooldown_sec = cooldown_sec;
  f.enabled = true;
  // Goes through create(), so the rule gets the same validation, storage and reload as one made by
  // a user.
  create(f);
}

void AlertService::set_rule_enabled(std::int64_t rule_id, bool enabled) {
  // Changes the flag without decoding or validating the rule. Arming and cooldown stay as they
  // were, so a rule switched back on continues where it stopped.
  if (!exists(rule_id)) throw not_found("alert", rule_id);
  rt_.sqlite->execute("UPDATE alerts SET enabled = ? WHERE id = ?", {enabled ? 1 : 0, rule_id});
  reload();
}

void AlertService::on_signals(const Json& rows, std::int32_t date) {
  const auto rules = rules_of("signal");
  if (rules.empty() || !rows.is_array() || rows.empty()) return;
  bool need_watch = false;
  std::vector<std::string> symbols;
  // The watchlist is read once, and just when some rule needs it.
  for (const auto& r : rules) need_watch = need_watch || r.f.rule.value("scope", std::string()) == "watchlist";
  for (const auto& e : rows) symbols.push_back(e.value("symbol", std::string()));
  const std::set<std::string> watch = need_watch ? watchlist_symbols(rt_) : std::set<std::string>{};
  std::map<std::string, std::string> names;
  if (rt_.securities) names = rt_.securities->names(symbols);
  auto name_of = [&](const std::string& s) {
    auto it = names.find(s);
    return it != names.end() && !it->second.empty() ? it->second : s;
  };
  const std::string d = iso_date(date);
  for (const auto& rule : rules) {
    const auto ids = text_list(rule.f.rule.value("signals", Json::array()));
    const std::string scope = rule.f.rule.value("scope", std::string("watchlist"));
    const double min_score = rule.f.rule.value("min_score", 0.0);
    std::vector<const Json*> hits;
    std::vector<std::string> stocks;
    for (const auto& e : rows) {
      const std::string sid = e.value("signal_id", std::string()), sym = e.value("symbol", std::string());
      if (std::find(ids.begin(), ids.end(), sid) == ids.end()) continue;
      const Json score = e.value("score", Json());
      // A missing score counts as 0, so such a signal passes just for rules whose minimum is 0 or
      // less.
      if ((score.is_number() ? score.get<double>() : 0.0) < min_score) continue;
      if (scope == "watchlist" && !watch.count(sym)) continue;
      // A rule without a symbol compares unequal to every stock, so under the "symbol" scope it
      // matches nothing.
      if (scope == "symbol" && rule.f.symbol != sym) continue;
      hits.push_back(&e);
      // Counts each stock once, in the order first seen; the summary decision below depends on
      // stocks, not on hits.
      if (std::find(stocks.begin(), stocks.end(), sym) == stocks.end()) stocks.push_back(sym);
    }
    if (hits.empty()) continue;
    // When more stocks than the limit are hit, the rule sends one summary instead of one event per
    // hit. A single stock with many signals therefore still gets separate events.
    if (stocks.size() > SIGNAL_SUMMARY_OVER) {
      std::vector<std::string> sig_names, stock_names;
      // Names signals in the rule's own order; the break keeps a signal that hit several stocks
      // from being repeated.
      for (const auto& id : ids)
        for (const auto* h : hits)
          if ((*h)["signal_id"] == id) {
            sig_names.push_back(signal_label(id));
            break;
          }
      for (const auto& s : stocks) stock_names.push_back(name_of(s));
      const Text t = signal_summary_text(sig_names, stock_names);
      // With the date in the target, a second run for the same date is held back by the cooldown,
      // while the next date is a new key and passes at once.
      const std::string target = "summary:" + d;
      fire_if(&rule, target, t.title, t.body, Json{{"route", "signals"}, {"date", d}, {"trade_date", d}},
              rule.f.channels, [&](SysTime now) { return !in_cooldown_locked(rule, target, now); });
      continue;
    }
    for (const auto* h : hits) {
      const std::string sym = h->value("symbol", std::string()), sid = h->value("signal_id", std::string());
      // Stock, signal and date together form the key, so two signals on one stock on the same day
      // are two events.
      const std::string target = sym + ":" + sid + ":" + d;
      const Text t = signal_text(name_of(sym), signal_label(sid), h->value("reason", std::string()));
      fire_if(&rule, target, t.title, t.body, Json{{"route", "chart"}, {"symbol", sym}, {"trade_date", d}},
              rule.f.channels, [&](SysTime now) { return !in_cooldown_locked(rule, target, now); });
    }
  }
}

void AlertService::on_news(const std::vector<std::string>& new_clusters,
                           const std::vector<std::string>& turned_important, const std::vector<std::string>& scored) {
  const auto rules = rules_of("news");
  if (rules.empty()) return;
  // New clusters and those that just became important are judged in full. Clusters that merely
  // received a score are kept apart and go through the narrower check below; a cluster in both
  // groups counts as primary and is judged once.
  std::set<std::string> primary(new_clusters.begin(), new_clusters.end());
  primary.insert(turned_important.begin(), turned_important.end());
  std::set<std::string> scored_only;
  for (const auto& s : scored)
    if (!primary.count(s)) scored_only.insert(s);
  std::vector<std::string> ids(primary.begin(), primary.end());
  ids.insert(ids.end(), scored_only.begin(), scored_only.end());
  if (ids.empty()) return;
  std::string marks;
  db::Params params;
  for (const auto& id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(id);
  }
  std::vector<NewsItem> items;
  // The ids are matched against news.id. COALESCE is needed because a missing AI importance would
  // otherwise make the OR null when the other tests are false. The newest items come first, so
  // they are the first to use up a rule's hourly allowance.
  for (const auto& r : rt_.sqlite->query(
           "SELECT id, cluster_id, title, content, source, symbols, published_at, ai_sentiment, "
           "(src_important = 1 OR heat >= 70 OR COALESCE(ai_importance, 0) >= 4) AS important "
           "FROM news WHERE id IN (" + marks + ") ORDER BY published_at DESC, id",
           params)) {
    NewsItem it;
    it.id = r["id"].as_text();
    it.cluster_id = r["cluster_id"].as_text();
    it.title = r["title"].opt_text().value_or("");
    it.content = r["content"].opt_text().value_or("");
    it.source = r["source"].as_text();
    it.symbols = text_list(decode(r["symbols"].opt_text(), Json::array()));
    it.published_at = r["published_at"].opt_text();
    it.sentiment = r["ai_sentiment"].opt_double();
    it.important = r["important"].as_int() != 0;
    items.push_back(std::move(it));
  }
  bool need_watch = false;
  for (const auto& r : rules) need_watch = need_watch || r.f.rule.value("match", std::string()) == "watchlist";
  const std::set<std::string> watch = need_watch ? watchlist_symbols(rt_) : std::set<std::string>{};
  const SysTime now = rt_.now();
  for (const auto& rule : rules) {
    const std::string sentiment = rule.f.rule.value("sentiment", std::string("any"));
    for (const auto& item : items) {
      // A score matters just to rules that ask for a sentiment, so "any" rules skip these items.
      // News older than six hours, or without a readable time, is skipped too, so late scoring
      // does not raise old stories.
      if (scored_only.count(item.id)) {
        if (sentiment == "any") continue;
        const auto pub = item.published_at ? parse_iso_time(*item.published_at) : std::nullopt;
        if (!pub || now - *pub > std::chrono::hours(6)) continue;
      }
      if (!news_matches(rule.f.rule, rule.f.symbol, item, watch)) continue;
      std::string label = item.source;
      // label_of may throw for a source it does not know; the raw source name is then shown and
      // the alert still goes out.
      try {
        label = label_of("news." + item.source);
      } catch (...) {
      }
      const Text t = news_text(label, item);
      Json payload{{"route", "news"}, {"cluster_id", item.cluster_id}, {"symbols", item.symbols}};
      fire_if(&rule, item.cluster_id, t.title, t.body, std::move(payload), rule.f.channels, [&](SysTime at) {
        // A cluster fires once per rule, whatever the cooldown says, so turning important or being
        // scored later brings no repeat.
        if (last_fired_.count({rule.id, item.cluster_id})) return false;
        auto& times = news_times_[rule.id];
        // A sliding hour per rule: a firing at 10:00 stops counting at 11:00. fire_if() holds mu_
        // here, which also guards news_times_.
        times.erase(std::remove_if(times.begin(), times.end(),
                                   [&](SysTime x) { return at - x >= std::chrono::hours(1); }),
                    times.end());
        // A skipped cluster is not entered in last_fired_, so it can still fire if it is passed in
        // again once there is room.
        if (times.size() >= static_cast<std::size_t>(NEWS_PER_HOUR)) {
          lg.warning("news alert {} over hourly limit, skipped cluster {}", rule.id, item.cluster_id);
          return false;
        }
        times.push_back(at);
        return true;
      });
    }
  }
}

AlertEodCounts AlertService::run_eod(std::string_view market) {
  AlertEodCounts n;
  std::vector<StoredRule> rules;
  for (auto& r : rules_of("indicator"))
    if (r.f.symbol && eod_market(*r.f.symbol) == market) rules.push_back(std::move(r));
  if (rules.empty()) return n;
  const SysTime now = rt_.now();
  // The session that the bars must reach and that the cursor records. Both comparisons below are
  // between ISO date texts.
  const std::string session = iso_date(last_session_date(market, now));
  for (const auto& rule : rules) {
    const std::string scope = "alert:" + std::to_string(rule.id);
    // The cursor makes repeated runs for one session cheap: a rule already judged is counted as
    // done and its bars are not loaded. Without the sync state store, each run judges every rule
    // again and just the cooldown prevents repeats.
    if (rt_.sync_state) {
      const auto st = rt_.sync_state->get(EOD_TASK, scope);
      if (st && st->cursor == session) {
        ++n.done;
        continue;
      }
    }
    Series series;
    try {
      // Thrown so that a missing bar service takes the same path as a failed load: logged, counted
      // as failed, and no cursor set.
      if (!rt_.bars) throw std::runtime_error("no bar service");
      series = rt_.bars->series(*rule.f.symbol, "1d", "qfq", now);
    } catch (const std::exception& e) {
      lg.error("alert {}: daily bars of {} failed: {}", rule.id, *rule.f.symbol, e.what());
      ++n.failed;
      continue;
    }
    // Bars that do not yet end at the session would have the rule judged on an older day. The
    // cursor stays where it is, so a later run tries again once the data has arrived.
    if (!series.df || series.df->empty() || last_bar_date(*series.df, market) != session) {
      ++n.not_ready;
      continue;
    }
    ++n.checked;
    const Table& df = *series.df;
    const TableBarFrame bars(df);
    const BarFrame frame = tail(bars.frame(), EOD_BARS);
    const backtest::CompiledCondition cond =
        backtest::compile_condition(rule.f.rule.at("condition"), &rule.f.rule.at("params"));
    const backtest::Flags flags = cond(frame);
    // Set once the condition has been evaluated and before the trigger is checked, so the session
    // is finished for this rule even if it does not fire or is in its cooldown.
    if (rt_.sync_state) rt_.sync_state->set_cursor(EOD_TASK, scope, session);
    const std::vector<bool> series_bool(flags.begin(), flags.end());
    // With "edge", flags ending in false, true fire and those ending in true, true do not; "level"
    // fires for both.
    if (!eval_indicator(series_bool, rule.f.rule.value("trigger", std::string("edge")))) continue;
    std::string name = *rule.f.symbol;
    if (rt_.securities)
      if (auto it = rt_.securities->names({name}); it.count(name) && !it[name].empty()) name = it[name];
    const Text t = indicator_text(rule.f.rule, name, frame.close.empty() ? 0.0 : frame.close.back());
    const auto ev = fire_if(&rule, *rule.f.symbol, t.title, t.body,
                            Json{{"route", "chart"}, {"symbol", *rule.f.symbol}, {"trade_date", session}},
                            rule.f.channels, [&](SysTime at) { return !in_cooldown_locked(rule, *rule.f.symbol, at); });
    // Counts stored events, so a hit held back by the cooldown shows up in checked but not in
    // fired.
    if (ev) ++n.fired;
  }
  return n;
}

}  // namespace qx::alerts

namespace qx::alerts {

void build_alerts(Runtime& rt) {
  // Without a database there is no engine; the callbacks installed below then find rt.alerts empty
  // and do nothing.
  if (!rt.sqlite) return;
  auto engine = std::make_shared<AlertService>(rt);
  // Past firings and rules are loaded before the engine is put into the runtime, so the first hook
  // already sees the cooldowns.
  engine->rebuild();
  engine->reload();
  rt.alerts = engine;
  // The slots hold weak references, so they do not keep the engine alive, and a start or stop
  // after it is gone does nothing.
  std::weak_ptr<AlertService> weak = engine;
  rt.slots.start_alerts = [weak] {
    if (auto e = weak.lock()) e->start();
  };
  rt.slots.stop_alerts = [weak] {
    if (auto e = weak.lock()) e->stop();
  };
}

void install_alerts() {
  // The sync code reaches the engine through this table of callbacks. Each one looks up rt.alerts
  // when called, so installing them before build_alerts() works.
  auto& c = sync::handover::callees();
  c.alerts_run_eod = [](Runtime& rt, std::string_view market) {
    // Without an engine the counts are all zero, so the caller gets an object of the same shape
    // either way.
    const AlertEodCounts n = rt.alerts ? rt.alerts->run_eod(market) : AlertEodCounts{};
    return Json{{"checked", n.checked}, {"fired", n.fired}, {"not_ready", n.not_ready}, {"done", n.done},
                {"failed", n.failed}};
  };
  c.alerts_on_signals = [](Runtime& rt, const Json& rows, std::int32_t date) {
    if (rt.alerts) rt.alerts->on_signals(rows, date);
  };
}

}  // namespace qx::alerts
