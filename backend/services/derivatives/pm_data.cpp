// Polymarket snapshots, lists, moves, detail, history, holders and watch list.
#include "services/derivatives/pm_data.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "services/derivatives/table_cells.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "data/providers/predict.h"
#include "data/router/source_router.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/common.h"
#include "services/alerts/alert_engine.h"
#include "services/derivatives/pm_relations.h"

namespace qx::derivatives {
namespace {

const log::Logger pmlog("quibex.pm");

// Reads an integer cell and gives no value when the table lacks the column. rows_of_table depends
// on that, since it accepts provider rows and stored rows and only market_table adds updated_at.
std::optional<std::int64_t> pm_int(const Table& t, std::string_view col, std::size_t i) {
  const Column* c = t.find(col);
  return c ? c->integer(i) : std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, and the
  // bytes of UTF-8 text beyond ASCII are negative where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Builds the table that upsert_markets stores and the alert engine receives. Each row gets the
// same updated_at, taken from now; the row's own updated_at_us is ignored. The reverse direction
// is rows_of_table.
Table market_table(const std::vector<PmRow>& rows, SysTime now) {
  Table t = predict::empty_market_table();
  // The list columns hold JSON as plain text in a PmRow, so their type is switched to Text before
  // the first row is appended.
  for (auto& c : t.columns())
    if (c.type == ColType::Json) c.type = ColType::Text;
  // Filled in step with the rows but attached after the loop, so append_market_row works on the
  // provider's columns alone and both sides end with the same length.
  Column updated("updated_at", ColType::Instant);
  for (const auto& r : rows) {
    predict::MarketRow m;
    m.id = r.id;
    m.condition_id = r.condition_id;
    m.slug = r.slug;
    m.question = r.question;
    m.event_id = r.event_id;
    m.event_title = r.event_title;
    m.event_slug = r.event_slug;
    m.tags = r.tags;
    m.outcomes = r.outcomes;
    m.prices = r.prices;
    m.token_ids = r.token_ids;
    // The numeric fields are filled with plain doubles, so NaN stands for a missing number here.
    const double nan = std::nan("");
    m.change_1h = r.change_1h.value_or(nan);
    m.change_1d = r.change_1d.value_or(nan);
    m.change_1w = r.change_1w.value_or(nan);
    m.volume_24h = r.volume_24h.value_or(nan);
    m.volume = r.volume.value_or(nan);
    m.liquidity = r.liquidity.value_or(nan);
    m.end_date_us = r.end_date_us;
    m.active = r.active;
    m.closed = r.closed;
    m.description = r.description;
    m.resolution_source = r.resolution_source;
    predict::append_market_row(t, m);
    updated.push_int(to_micros(now));
  }
  t.columns().push_back(std::move(updated));
  return t;
}

namespace {

// Single entry to the source router for this code. A ttl of 0 means the caller wants live data, so
// stale answers are refused too; the snapshot job and single-market refreshes use that, while
// history, events and holders pass a positive ttl. Throws SOURCE_UNAVAILABLE with status 503 when
// there is no router.
FetchResult fetch_pm(Runtime& rt, std::string_view cap, const Json& params, std::optional<double> ttl) {
  if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
  FetchOptions o;
  o.ttl_s = ttl;
  if (ttl && *ttl == 0) o.allow_stale = false;
  return rt.router->fetch(cap, params, o);
}

// Turns a sort key into a number where larger means earlier in the list, so sort_markets needs
// just one descending comparison. Changes count by size: a move of -0.12 ranks ahead of +0.05. A
// key not named here falls through to volume_24h, which is why list_markets checks the key
// beforehand.
std::optional<double> sort_value(const schemas::PmMarket& m, std::string_view key) {
  if (key == "change_1d") return m.change_1d ? std::optional<double>(std::fabs(*m.change_1d)) : std::nullopt;
  if (key == "change_1h") return m.change_1h ? std::optional<double>(std::fabs(*m.change_1h)) : std::nullopt;
  if (key == "liquidity") return m.liquidity;
  if (key == "end_date") {
    if (!m.end_date) return std::nullopt;
    // Negated because the sort is descending: the earliest date gives the largest value.
    return -static_cast<double>(to_micros(m.end_date->instant));  // soonest first
  }
  return m.volume_24h;
}

// Makes a bad-request error whose detail has the shape {"errors": [{"path", "message"}]}, with
// path naming the offending parameter.
QxError bad_param(std::string message, std::string_view path, std::string detail_message) {
  Json err = Json::object();
  err["path"] = std::string(path);
  err["message"] = std::move(detail_message);
  Json detail = Json::object();
  detail["errors"] = Json::array({err});
  return bad_request(std::move(message), detail);
}

// Market rows per event id with the monotonic time they were fetched. Hold mu for each access to
// events; siblings copies the rows out so that it can work on them without the lock.
struct SiblingCache {
  std::mutex mu;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<PmRow>>> events;
};
SiblingCache& sibling_cache() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  static SiblingCache c;
  return c;
}

}  // namespace

std::vector<PmRow> rows_of_table(const Table& t) {
  std::vector<PmRow> out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    PmRow r;
    r.id = cells::text(t, "id", i).value_or("");
    // The id is the key for storing, deduplicating and watching, so a row without one is dropped.
    if (r.id.empty()) continue;
    r.condition_id = cells::text(t, "condition_id", i);
    r.slug = cells::text(t, "slug", i);
    r.question = cells::text(t, "question", i);
    r.event_id = cells::text(t, "event_id", i);
    r.event_title = cells::text(t, "event_title", i);
    r.event_slug = cells::text(t, "event_slug", i);
    // List columns fall back to the text of an empty list, so loads gets parseable text for a
    // missing cell.
    r.tags = cells::text(t, "tags", i).value_or("[]");
    r.outcomes = cells::text(t, "outcomes", i).value_or("[]");
    r.prices = cells::text(t, "prices", i).value_or("[]");
    r.token_ids = cells::text(t, "token_ids", i).value_or("[]");
    r.change_1h = cells::number(t, "change_1h", i);
    r.change_1d = cells::number(t, "change_1d", i);
    r.change_1w = cells::number(t, "change_1w", i);
    r.volume_24h = cells::number(t, "volume_24h", i);
    r.volume = cells::number(t, "volume", i);
    r.liquidity = cells::number(t, "liquidity", i);
    r.end_date_us = pm_int(t, "end_date", i);
    r.updated_at_us = pm_int(t, "updated_at", i);
    // A missing flag reads as false, so a row without an active value does not count as active.
    r.active = pm_int(t, "active", i).value_or(0) != 0;
    r.closed = pm_int(t, "closed", i).value_or(0) != 0;
    r.description = cells::text(t, "description", i);
    r.resolution_source = cells::text(t, "resolution_source", i);
    out.push_back(std::move(r));
  }
  return out;
}

// Gives an array for whatever text comes in: empty text, text that fails to parse and JSON of
// another kind such as {} all become []. Callers can therefore iterate over it or test it for
// emptiness directly; the parse refusal is discarded.
Json loads(const std::string& text) {
  if (text.empty()) return Json::array();
  JsonRefusal why;
  Json v = parse_json(text, why);
  return v.is_array() ? v : Json::array();
}

// Parses the stored list texts and derives the fields a view needs. The watched flag comes from
// the caller, as it is not part of the row.
schemas::PmMarket to_model(const PmRow& row, bool watched) {
  schemas::PmMarket m;
  m.id = row.id;
  m.question = row.question.value_or("");
  m.slug = row.slug;
  // The event page is preferred; the market's own slug is used in the same URL form when the event
  // slug is missing or empty. With neither, url stays unset.
  if (row.event_slug && !row.event_slug->empty()) m.url = std::string(PM_SITE) + "/event/" + *row.event_slug;
  else if (row.slug && !row.slug->empty()) m.url = std::string(PM_SITE) + "/event/" + *row.slug;
  m.event_id = row.event_id;
  m.event_title = row.event_title;
  for (const auto& v : loads(row.tags))
    if (v.is_string()) m.tags.push_back(v.get<std::string>());
  for (const auto& v : loads(row.outcomes))
    if (v.is_string()) m.outcomes.push_back(v.get<std::string>());
  for (const auto& v : loads(row.prices))
    if (v.is_number()) m.prices.push_back(v.get<double>());
  // The first price is taken as the yes price. An empty price list leaves it unset, and movers
  // then skips the market.
  if (!m.prices.empty()) m.yes_price = m.prices.front();
  m.change_1h = row.change_1h;
  m.change_1d = row.change_1d;
  m.change_1w = row.change_1w;
  m.volume_24h = row.volume_24h;
  m.volume = row.volume;
  m.liquidity = row.liquidity;
  if (row.end_date_us) m.end_date = ZonedTime::utc(from_micros(*row.end_date_us));
  m.active = row.active;
  m.closed = row.closed;
  m.watched = watched;
  return m;
}

// Slots count from the Unix epoch, so they begin at minutes 00, 10, 20 and so on: 12:07:30 becomes
// 12:00:00.
SysTime floor_10min(SysTime t) {
  const std::int64_t us = to_micros(t);
  constexpr std::int64_t slot = 600LL * 1'000'000;
  // The double modulo keeps the remainder in 0..slot-1 for times before 1970 as well. For -1 us, %
  // gives -1, adding slot gives 599,999,999, and the result is -600,000,000, the start of the
  // slot; a single % would round up to 0.
  return from_micros(us - (((us % slot) + slot) % slot));
}

// Reads the list page by page; n = 200 with pages of 100 asks for offsets 0 and 100. A failed page
// is logged and skipped, so the result can be shorter than n. The call throws only when each page
// failed, and then with the first error.
std::vector<PmRow> fetch_top_markets(Runtime& rt, int n) {
  std::vector<PmRow> out;
  std::set<std::string> seen;
  std::optional<QxError> first_error;
  int failed = 0, pages = 0;
  for (int offset = 0; offset < n; offset += PM_PAGE, ++pages) {
    try {
      FetchResult r = fetch_pm(rt, "pm.markets", Json{{"limit", PM_PAGE}, {"offset", offset}}, 0.0);
      // The pages are separate live requests, so a market can shift between them and show up
      // twice; the first occurrence is kept. The id is copied into seen before the row is moved.
      for (auto& row : rows_of_table(*r.df))
        if (seen.insert(row.id).second) out.push_back(std::move(row));
    } catch (const QxError& e) {
      pmlog.warning("pm markets page at offset {} failed: {}", offset, e.message());
      if (!first_error) first_error = e;
      ++failed;
    }
  }
  if (pages > 0 && failed == pages) throw *first_error;
  // Whole pages are requested, so an n that is not a multiple of PM_PAGE fetches too many: n = 250
  // reads up to 300 rows and is cut here.
  if (static_cast<int>(out.size()) > n) out.resize(static_cast<std::size_t>(n));
  return out;
}

// Fetches one market live. A failing source and an unknown id both come back as no value, so
// callers cannot tell them apart: get_row falls back to the stored row and run_pm_snap leaves the
// market out.
std::optional<PmRow> fetch_market(Runtime& rt, std::string_view id) {
  try {
    FetchResult r = fetch_pm(rt, "pm.markets", Json{{"market_id", std::string(id)}}, 0.0);
    auto rows = rows_of_table(*r.df);
    if (rows.empty()) return std::nullopt;
    return rows.front();
  } catch (const QxError& e) {
    pmlog.warning("pm market {} not fetched: {}", id, e.message());
    return std::nullopt;
  }
}

void upsert_markets(Runtime& rt, const std::vector<PmRow>& rows, SysTime now) {
  if (rows.empty()) return;
  rt.duck->upsert_df("pm_markets", market_table(rows, now));
}

// Writes one snapshot row per market, keyed to the slot of now. A missing price or volume is
// stored as null. These rows are what movers falls back on when the source gives no change.
void store_snapshots(Runtime& rt, const std::vector<PmRow>& rows, SysTime now) {
  Column id("market_id", ColType::Text), ts("ts", ColType::Instant), yes("yes_price", ColType::F64),
      vol("volume_24h", ColType::F64);
  // With the slot as timestamp, runs at 12:03 and 12:09 both write 12:00, and the second is
  // ignored.
  const std::int64_t slot = to_micros(floor_10min(now));
  for (const auto& r : rows) {
    const schemas::PmMarket m = to_model(r);
    id.push_text(r.id);
    ts.push_int(slot);
    m.yes_price ? yes.push(*m.yes_price) : yes.push_null();
    r.volume_24h ? vol.push(*r.volume_24h) : vol.push_null();
  }
  Table t({std::move(id), std::move(ts), std::move(yes), std::move(vol)});
  if (t.rows() == 0) return;
  rt.duck->write([&](db::DuckCursor& c) {
    // The name snaps in the SELECT is the name the in-memory table is passed under; the two must
    // stay equal. Columns are matched by position, so the SELECT order has to follow the target
    // table.
    c.execute_with("INSERT OR IGNORE INTO pm_price_snaps SELECT market_id, ts, yes_price, volume_24h FROM snaps",
                   "snaps", t);
  });
}

// Fetches the top markets, adds the watched ones, stores rows and snapshots, then raises alerts
// and sends the notifications. If the list fetch fails entirely, the error leaves the job before
// anything is stored or marked as a success.
Json run_pm_snap(Runtime& rt, jobs::JobContext& ctx) {
  // Read once, so the stored rows, the snapshots and the table given to the alert engine carry the
  // same moment even if fetching takes a while.
  const SysTime now = rt.now();
  std::vector<PmRow> rows = fetch_top_markets(rt, PM_TOP);
  ctx.progress(1, 3, "列表");
  std::set<std::string> have;
  for (const auto& r : rows) have.insert(r.id);
  for (const auto& id : watched_ids(rt)) {
    // Watched markets already in the top list are not fetched again. The others cost one request
    // each, and one that cannot be fetched is left out of this run.
    if (have.count(id)) continue;
    if (auto r = fetch_market(rt, id)) rows.push_back(std::move(*r));
  }
  ctx.progress(2, 3, "关注");
  upsert_markets(rt, rows, now);
  store_snapshots(rt, rows, now);
  ctx.progress(3, 3, "快照");
  if (rt.alerts) {
    // The data is already stored at this point, so a failure in the alerts is logged and does not
    // fail the job.
    try {
      rt.alerts->on_pm_snapshot(market_table(rows, now));
    } catch (const std::exception& e) {
      pmlog.warning("pm alerts failed: {}", e.what());
    }
  }
  if (rt.sync_state) rt.sync_state->mark_success(PM_SNAP_TASK);
  sync::notify_data_updated(rt, "pm");
  sync::notify_done(rt, PM_SNAP_TASK, true, std::to_string(rows.size()) + " 个市场");
  Json out = Json::object();
  out["markets"] = static_cast<std::int64_t>(rows.size());
  return out;
}

// Without a SQLite store nothing counts as watched and the market views still work.
std::set<std::string> watched_ids(Runtime& rt) {
  std::set<std::string> out;
  if (!rt.sqlite) return out;
  for (const auto& r : rt.sqlite->query("SELECT market_id FROM pm_watch")) out.insert(r[0].as_text());
  return out;
}

// The condition is pasted into the SQL as it is, so it must be fixed text from the code; values
// that come from a caller belong in params.
std::vector<PmRow> pm_rows(Runtime& rt, std::string_view condition, const db::Params& params) {
  std::string sql = "SELECT * FROM pm_markets";
  // The id breaks ties in volume, which keeps the order the same from call to call. The stable
  // sorts further on inherit this order for equal keys.
  if (!condition.empty()) sql += " WHERE " + std::string(condition);
  // The source lists markets by 24-hour volume; stored rows keep that order.
  sql += " ORDER BY volume_24h DESC NULLS LAST, id";
  return rows_of_table(rt.duck->df(sql, params));
}

std::pair<std::vector<PmRow>, std::set<std::string>> current_rows(Runtime& rt) {
  auto watched = watched_ids(rt);
  // Stored markets are many and current ones few: the store picks them.
  constexpr std::string_view fresh =
      "(active AND NOT closed AND updated_at >= (SELECT max(updated_at) FROM pm_markets) - INTERVAL 30 MINUTE)";
  if (watched.empty()) return {pm_rows(rt, fresh), std::move(watched)};
  // The ids are copied before watched is moved into the result. The OR brings in watched markets
  // that are closed or outside the window, so callers that want open markets must filter again.
  std::vector<db::Value> ids(watched.begin(), watched.end());
  return {pm_rows(rt, std::string(fresh) + " OR id = ANY(?)", {db::Value(std::move(ids))}), std::move(watched)};
}

// Describes the age of the whole list by its newest stored update. An empty store is reported as
// stale with a note and no as_of; otherwise the list turns stale once that update is more than
// PM_FRESH old.
Meta list_meta(Runtime& rt) {
  Meta m;
  m.source = "polymarket";
  m.delay = Delay::realtime;
  db::Value v = rt.duck->scalar("SELECT max(updated_at) FROM pm_markets");
  if (v.is_null()) {
    m.stale = true;
    m.note = std::string(PM_NO_DATA_NOTE);
    return m;
  }
  const SysTime at = from_micros(v.as_int());
  m.as_of = ZonedTime::utc(at);
  m.stale = rt.now() - at > PM_FRESH;
  return m;
}

void sort_markets(std::vector<schemas::PmMarket>& markets, std::string_view key) {
  std::stable_sort(markets.begin(), markets.end(), [&](const schemas::PmMarket& a, const schemas::PmMarket& b) {
    auto va = sort_value(a, key), vb = sort_value(b, key);
    // Two markets that both lack the value must compare as equal. Returning true for such a pair
    // would break the strict ordering std::stable_sort requires.
    if (!va || !vb) return va.has_value() && !vb.has_value();
    return *va > *vb;
  });
}

// Checks the sort key, filters the current rows, sorts the survivors and cuts out the requested
// page last, so offset and limit count filtered markets.
std::vector<schemas::PmMarket> list_markets(Runtime& rt, const PmListQuery& q) {
  static const std::vector<std::string> keys = {"volume_24h", "change_1d", "change_1h", "liquidity", "end_date"};
  if (std::find(keys.begin(), keys.end(), q.sort) == keys.end())
    throw bad_param("排序方式不支持", "sort", "可选：volume_24h、change_1d、change_1h、liquidity、end_date");
  auto [rows, watched] = current_rows(rt);
  // A query of blanks trims to empty and then does not filter. The text may match anywhere in the
  // question or the event title, whereas a tag has to match in full, both ignoring case.
  const std::string text = q.q ? lower(trim(*q.q)) : "";
  const std::string tag = q.tag ? lower(trim(*q.tag)) : "";
  std::vector<schemas::PmMarket> out;
  // Filters read the stored row; only the rows kept are turned into models
  // (which parses their JSON lists), so a narrow filter stays cheap.
  for (const auto& r : rows) {
    const bool is_watched = watched.count(r.id) > 0;
    if (q.watched_only && !is_watched) continue;
    // A missing figure counts as 0, so a positive minimum excludes markets without one.
    if (q.min_liquidity && r.liquidity.value_or(0) < *q.min_liquidity) continue;
    if (q.min_volume_24h && r.volume_24h.value_or(0) < *q.min_volume_24h) continue;
    if (!text.empty() && lower(r.question.value_or("")).find(text) == std::string::npos &&
        lower(r.event_title.value_or("")).find(text) == std::string::npos)
      continue;
    if (!tag.empty()) {
      const Json tags = loads(r.tags);
      if (std::none_of(tags.begin(), tags.end(),
                       [&](const Json& t) { return t.is_string() && lower(t.get<std::string>()) == tag; }))
        continue;
    }
    out.push_back(to_model(r, is_watched));
  }
  sort_markets(out, q.sort);
  // Both ends are clamped to the result: with 130 matches, offset 100 and limit 100 give 100..130,
  // and an offset of 500 gives an empty page. Negative values count as 0.
  const auto from = std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::max<std::int64_t>(q.offset, 0)));
  const auto to = std::min<std::size_t>(out.size(), from + static_cast<std::size_t>(std::max<std::int64_t>(q.limit, 0)));
  return {std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(from)),
          std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(to))};
}

// Counts tags over active, open markets and returns at most 50, most frequent first. Ties stay in
// the order the tags were first met, which follows the volume order of the rows.
std::vector<schemas::TagCount> pm_tags(Runtime& rt) {
  auto [rows, watched] = current_rows(rt);
  std::vector<schemas::TagCount> counts;
  // Maps a tag to its index in counts. Indexes stay valid when the vector grows, which pointers to
  // its elements would not.
  std::map<std::string, std::size_t> at;
  for (const auto& r : rows) {
    // Needed although current_rows already selects open markets, because it adds watched ones
    // whatever their state.
    if (!r.active || r.closed) continue;
    for (const auto& v : loads(r.tags)) {
      if (!v.is_string()) continue;
      const std::string tag = v.get<std::string>();
      auto [it, fresh] = at.try_emplace(tag, counts.size());
      if (fresh) counts.push_back({tag, 0});
      ++counts[it->second].count;
    }
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const schemas::TagCount& a, const schemas::TagCount& b) { return a.count > b.count; });
  if (counts.size() > 50) counts.resize(50);
  return counts;
}

// Ranks markets by the size of their price move over the window. The source's own change is used
// where present; otherwise it is worked out from the stored snapshots. Closed markets, those below
// the volume minimum (a missing volume counts as 0) and those without a yes price are dropped.
std::vector<schemas::PmMarket> movers(Runtime& rt, std::string_view window, double min_volume_24h,
                                      std::int64_t limit) {
  if (window != "1h" && window != "1d") throw bad_param("窗口只能是 1h 或 1d", "window", "1h / 1d");
  const bool hour = window == "1h";
  const SysTime before = rt.now() - (hour ? std::chrono::hours(1) : std::chrono::hours(24));
  auto [rows, watched] = current_rows(rt);
  std::vector<schemas::PmMarket> out;
  for (const auto& r : rows) {
    schemas::PmMarket m = to_model(r, watched.count(r.id) > 0);
    if (m.closed || m.volume_24h.value_or(0) < min_volume_24h || !m.yes_price) continue;
    // A reference into the model, so a change computed below ends up in the field that the sort
    // and the caller read.
    std::optional<double>& change = hour ? m.change_1h : m.change_1d;
    if (!change) {
      // Takes the latest priced snapshot at or before the start of the window. With a price of
      // 0.62 now and 0.55 then, the change is 0.07. Without such a snapshot the market is left
      // out. This runs one query per market lacking a change, after the cheaper filters.
      auto snap = rt.duck->one(
          "SELECT yes_price FROM pm_price_snaps WHERE market_id = ? AND ts <= ? AND yes_price IS NOT NULL "
          "ORDER BY ts DESC LIMIT 1",
          {r.id, db::InstantUs{to_micros(before)}});
      if (!snap) continue;
      change = *m.yes_price - (*snap)[0].as_double();
    }
    out.push_back(std::move(m));
  }
  sort_markets(out, hour ? "change_1h" : "change_1d");
  if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  return out;
}

// Returns the stored row, refreshed from the source first when it is missing or older than
// refresh_after. If the refresh fails, an old stored row is still returned; NOT_FOUND is thrown
// only when there is no row at all.
PmRow get_row(Runtime& rt, std::string_view id, std::chrono::seconds refresh_after) {
  auto stored = pm_rows(rt, "id = ?", {std::string(id)});
  const std::int64_t now = to_micros(rt.now());
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(refresh_after).count();
  // A row without updated_at counts as updated in 1970, which makes it due for a refresh under the
  // usual limits.
  if (stored.empty() || now - stored.front().updated_at_us.value_or(0) > limit) {
    if (auto fresh = fetch_market(rt, id)) {
      upsert_markets(rt, {*fresh}, rt.now());
      // Read back so that the result has the stored form, including the updated_at just written.
      stored = pm_rows(rt, "id = ?", {std::string(id)});
    }
  }
  if (stored.empty()) throw not_found("Polymarket 市场", std::string(id));
  return stored.front();
}

// Gives the price history of the market's first token. A market without a token yields an empty
// list with a note, while a source failure is passed on as QxError for the caller to handle, as
// pm_detail does.
std::pair<std::vector<schemas::PmHistoryPoint>, PartMeta> pm_history(Runtime& rt, std::string_view id,
                                                                     std::string_view interval) {
  // The keys are the accepted intervals and the values go to the source as fidelity, coarser for
  // longer spans. std::less<> allows the lookup by string_view without building a string.
  static const std::map<std::string, int, std::less<>> fidelity = {{"1d", 10}, {"1w", 60}, {"1m", 240}, {"max", 1440}};
  auto f = fidelity.find(interval);
  if (f == fidelity.end())
    throw bad_param("区间只能是 1d / 1w / 1m / max", "interval", "1d / 1w / 1m / max");
  // The limit of 3650 days means a stored row is practically used as it is: only the token ids are
  // needed here, not fresh prices.
  const PmRow row = get_row(rt, id, std::chrono::hours(24 * 3650));
  Json tokens = loads(row.token_ids);
  if (tokens.empty() || !tokens[0].is_string()) {
    PartMeta m;
    m.source = "polymarket";
    m.note = "这个市场没有可查询的价格历史";
    return {{}, std::move(m)};
  }
  FetchResult r = fetch_pm(rt, "pm.history",
                           Json{{"token_id", tokens[0].get<std::string>()}, {"interval", std::string(interval)},
                                {"fidelity", f->second}},
                           300.0);
  std::vector<schemas::PmHistoryPoint> out;
  const Table& t = *r.df;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto ts = cells::number(t, "ts", i);
    auto p = cells::number(t, "price", i);
    // A point lacking its time or its price is skipped, so the series can have gaps.
    if (ts && p) out.push_back({static_cast<std::int64_t>(*ts), *p});
  }
  return {std::move(out), part_meta_from(r.source, r.as_of, r.delay, r.stale)};
}

// Lists the other markets of the same event, highest yes price first with a missing price as 0.
// Rows come from the cache for 60 seconds, then from the source, and from the store if the source
// fails.
std::vector<schemas::PmMarket> siblings(Runtime& rt, const PmRow& row, const std::set<std::string>& watched) {
  if (!row.event_id) return {};
  const std::string event = *row.event_id;
  std::vector<PmRow> rows;
  bool cached = false;
  auto& cache = sibling_cache();
  {
    // The lock covers only the lookup and the copy and is not held during the fetch, so a slow
    // source does not block other events. Two threads may then fetch the same event at once; the
    // later one simply overwrites the entry.
    std::lock_guard lock(cache.mu);
    auto it = cache.events.find(event);
    if (it != cache.events.end() && rt.service_clock()->monotonic() - it->second.first < std::chrono::seconds(60)) {
      rows = it->second.second;
      cached = true;
    }
  }
  if (!cached) {
    try {
      FetchResult r = fetch_pm(rt, "pm.events", Json{{"event_id", event}}, 60.0);
      rows = rows_of_table(*r.df);
      std::lock_guard lock(cache.mu);
      cache.events[event] = {rt.service_clock()->monotonic(), rows};
    } catch (const QxError& e) {
      pmlog.info("event {} markets from storage: {}", event, e.message());
      // Rows from the store are not cached, so the next call tries the source again.
      rows = pm_rows(rt, "event_id = ?", {event});
    }
  }
  std::vector<schemas::PmMarket> out;
  for (const auto& r : rows)
    if (r.id != row.id) out.push_back(to_model(r, watched.count(r.id) > 0));
  std::stable_sort(out.begin(), out.end(), [](const schemas::PmMarket& a, const schemas::PmMarket& b) {
    return a.yes_price.value_or(0) > b.yes_price.value_or(0);
  });
  return out;
}

// Assembles the detail view from its parts and merges their metadata. An unknown market throws
// NOT_FOUND from get_row.
std::pair<schemas::PmMarketDetail, Meta> pm_detail(Runtime& rt, std::string_view id) {
  const PmRow row = get_row(rt, id);
  const auto watched = watched_ids(rt);
  schemas::PmMarketDetail d;
  d.market = to_model(row, watched.count(row.id) > 0);
  d.description = row.description;
  d.resolution_source = row.resolution_source;
  NamedMap<PartMeta> parts;
  PartMeta market;
  market.source = "polymarket";
  market.delay = Delay::realtime;
  if (row.updated_at_us) market.as_of = ZonedTime::utc(from_micros(*row.updated_at_us));
  parts.set("market", market);
  // The history is optional: when its source fails, the page still appears, with a note on that
  // part.
  try {
    auto [points, meta] = pm_history(rt, id, "1m");
    d.history = std::move(points);
    parts.set("history", meta);
  } catch (const QxError& e) {
    PartMeta m;
    m.note = "概率历史暂不可用：" + e.message();
    parts.set("history", m);
  }
  d.related = related_assets(rt, d.market);
  d.siblings = siblings(rt, row, watched);
  return {std::move(d), merge_meta(parts)};
}

void add_watch(Runtime& rt, std::string_view id) {
  // Called for its effects: it throws for an unknown market before anything is written, and it
  // makes sure the market is stored, since watch_list shows only stored rows.
  get_row(rt, id);
  rt.sqlite->execute("INSERT OR IGNORE INTO pm_watch (market_id, added_at) VALUES (?, ?)",
                     {std::string(id), iso_utc(rt.now())});
}

void remove_watch(Runtime& rt, std::string_view id) {
  rt.sqlite->execute("DELETE FROM pm_watch WHERE market_id = ?", {std::string(id)});
}

// Reads from all stored rows, not just the current ones, so a watched market stays listed after it
// closes or stops being updated. A watched id with no stored row does not appear.
std::vector<schemas::PmMarket> watch_list(Runtime& rt) {
  const auto ids = watched_ids(rt);
  if (ids.empty()) return {};
  std::vector<schemas::PmMarket> out;
  for (const auto& r : pm_rows(rt))
    if (ids.count(r.id)) out.push_back(to_model(r, true));
  sort_markets(out, "volume_24h");
  return out;
}

std::string mask(std::string_view wallet) {
  // At 10 characters or fewer the first 6 and last 4 would already show everything, so there is
  // nothing to hide. A longer one such as 0x1234567890abcdef becomes 0x1234…cdef.
  if (wallet.size() <= 10) return std::string(wallet);
  return std::string(wallet.substr(0, 6)) + "…" + std::string(wallet.substr(wallet.size() - 4));
}

// Lists the largest holders. Unlike pm_history, a failing source does not throw: a failure or a
// missing condition id gives an empty list with a note. Errors from get_row still pass through.
std::pair<std::vector<schemas::PmHolder>, PartMeta> pm_holders(Runtime& rt, std::string_view id) {
  const PmRow row = get_row(rt, id, std::chrono::hours(24 * 3650));
  PartMeta none;
  none.source = "polymarket";
  if (!row.condition_id || row.condition_id->empty()) {
    none.note = "这个市场没有大户数据";
    return {{}, none};
  }
  FetchResult r;
  try {
    r = fetch_pm(rt, "pm.holders", Json{{"condition_id", *row.condition_id}}, 600.0);
  } catch (const QxError&) {
    none.note = "大户数据暂不可用";
    return {{}, none};
  }
  const Json outcomes = loads(row.outcomes);
  std::vector<schemas::PmHolder> out;
  const Table& t = *r.df;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    schemas::PmHolder h;
    // Masked while the row is read, so the full address never enters the result.
    h.wallet = mask(cells::text(t, "wallet", i).value_or(""));
    h.amount = cells::number(t, "amount", i);
    // The index points into the market's outcomes list: with ["Yes","No"], 1 gives No. An index
    // outside the list is shown as its number, and a missing one as -1.
    const auto idx = pm_int(t, "outcome_index", i).value_or(-1);
    if (idx >= 0 && static_cast<std::size_t>(idx) < outcomes.size() && outcomes[static_cast<std::size_t>(idx)].is_string())
      h.outcome = outcomes[static_cast<std::size_t>(idx)].get<std::string>();
    else
      h.outcome = std::to_string(idx);
    out.push_back(std::move(h));
  }
  std::stable_sort(out.begin(), out.end(), [](const schemas::PmHolder& a, const schemas::PmHolder& b) {
    return a.amount.value_or(0) > b.amount.value_or(0);
  });
  // Cut only after sorting, so the 20 kept are the largest amounts whatever order the source used;
  // a missing amount sorts as 0.
  if (out.size() > 20) out.resize(20);
  return {std::move(out), part_meta_from(r.source, r.as_of, r.delay, r.stale,
                                         std::string("只显示持有数量最多的前 20 个地址；地址只显示首尾几位"))};
}

}  // namespace qx::derivatives
