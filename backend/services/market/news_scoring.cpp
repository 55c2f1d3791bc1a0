#include "services/market/news_scoring.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/sqlite.h"
#include "services/alerts/alert_engine.h"
#include "services/market/news_cluster.h"
#include "services/market/news_text.h"

namespace qx::news {
namespace {

const log::Logger scoring_log("quibex.news.scoring");

constexpr const char* kStopErrors[] = {"AI_KEY_MISSING", "AI_BUDGET_EXCEEDED"};

// The rows of the window come from the publication index alone (it carries
// each row's cluster and AI importance) and are grouped here, read straight
// off the statement: the newest row of a cluster is among them (any newer row
// is in the window too). Scores are written to every row of a cluster, so a
// cluster whose founding row (id = cluster_id) lies in the window shows
// whether it was scored there; only the unscored clusters founded earlier are
// looked up further back, in one statement. Per-cluster lookups over the
// whole table, and rows materialised only to be grouped, were what made the
// round slow.
constexpr const char* kWindowSql =
    "SELECT published_at, id, cluster_id, ai_importance IS NOT NULL FROM news INDEXED BY news_published "
    "WHERE published_at >= ?1";
constexpr const char* kScoredBeforeSql =
    "SELECT DISTINCT a.cluster_id FROM json_each(?1) j JOIN news a ON a.cluster_id = j.value "
    "WHERE a.published_at < ?2 AND a.ai_importance IS NOT NULL";

struct WindowCluster {
  std::string newest_at, newest_id;
  bool scored = false, founder_seen = false;
};

std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ClusterMap = std::unordered_map<std::string, WindowCluster, TextHash, std::equal_to<>>;

// The window's clusters by cluster id.
ClusterMap window_clusters(const Runtime& rt, const std::string& from) {
  db::SQLiteConnection conn = rt.sqlite->connect();
  sqlite3_stmt* raw = nullptr;
  if (const int rc = sqlite3_prepare_v2(conn.raw(), kWindowSql, -1, &raw, nullptr); rc != SQLITE_OK)
    throw db::SQLiteError::last_of(conn.raw());
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  sqlite3_bind_text(raw, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
  ClusterMap out;
  out.reserve(1 << 15);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const std::string_view at = column_text(raw, 0), id = column_text(raw, 1), cluster = column_text(raw, 2);
    auto it = out.find(cluster);
    if (it == out.end()) it = out.emplace(std::string(cluster), WindowCluster{}).first;
    WindowCluster& c = it->second;
    c.scored = c.scored || sqlite3_column_int(raw, 3) != 0;
    c.founder_seen = c.founder_seen || id == cluster;
    if (at > c.newest_at || (at == c.newest_at && id > c.newest_id)) {
      c.newest_at = at;
      c.newest_id = id;
    }
  }
  if (rc != SQLITE_DONE) throw db::SQLiteError::last_of(conn.raw());
  return out;
}

bool stop_error(const std::string& code) {
  return std::find(std::begin(kStopErrors), std::end(kStopErrors), code) != std::end(kStopErrors);
}

}  // namespace

bool scoring_enabled(const Runtime& rt) {
  if (!rt.ai || !rt.settings) return false;
  const Json v = rt.settings->get("ai.background.news_scoring");
  return v.is_boolean() && v.get<bool>();
}

std::vector<std::pair<std::string, std::string>> NewsScoring::candidates() {
  const std::string from = china_iso(rt_.now() - SCORING_WINDOW);
  auto clusters = window_clusters(rt_, from);
  Json earlier = Json::array();
  for (const auto& [cluster, c] : clusters)
    if (!c.scored && !c.founder_seen) earlier.push_back(cluster);
  if (!earlier.empty())
    for (const auto& r : rt_.sqlite->query(kScoredBeforeSql, {dump_json(earlier), from}))
      if (auto it = clusters.find(r[0].as_text()); it != clusters.end()) it->second.scored = true;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(clusters.size());
  std::lock_guard lk(mu_);
  for (auto& [cluster, c] : clusters) {
    if (c.scored) continue;
    auto f = fails_.find(c.newest_id);
    if (f != fails_.end() && f->second >= SCORING_MAX_FAILS) continue;
    out.emplace_back(std::move(c.newest_id), cluster);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool write_cluster_score(const Runtime& rt, const NewsScore& s, const std::string& cluster_id) {
  auto before = rt.sqlite->one(
      "SELECT max(src_important), max(heat), max(ai_importance) FROM news WHERE cluster_id = ?", {cluster_id});
  const bool src = before && !(*before)[0].is_null() && (*before)[0].as_int() != 0;
  const auto heat = before ? (*before)[1].opt_double() : std::nullopt;
  const auto prev_ai = before ? (*before)[2].opt_double() : std::nullopt;
  // A cluster never scored counts as scored below the alert level.
  const double prev_level = prev_ai.value_or(0);
  const bool was_important = is_important({src}, heat, prev_ai);
  rt.sqlite->execute("UPDATE news SET ai_importance = ?, ai_sentiment = ?, ai_topic = ? WHERE cluster_id = ?",
                      {s.importance, s.sentiment, s.topic, cluster_id});
  return s.importance >= 4 && prev_level < 4 && !was_important;
}

void NewsScoring::budget_notice() {
  const std::int32_t today = tz::china_date(rt_.now());
  {
    std::lock_guard lk(mu_);
    if (notice_day_ == today) return;
    notice_day_ = today;
  }
  if (rt_.alerts)
    rt_.alerts->notify_system("新闻 AI 打分已暂停", "本月 AI 费用已达到预算，下月 1 日自动恢复，或者在设置里调高预算",
                              Json{{"route", "settings"}, {"sub", "ai"}, {"section", "budget"}});
}

Json NewsScoring::score_tick() {
  if (!scoring_enabled(rt_)) return Json{{"skipped", "未开启"}};
  const auto cands = candidates();
  std::map<std::string, std::string> cluster_of(cands.begin(), cands.end());
  const std::size_t batches = std::min(SCORING_MAX_BATCHES, (cands.size() + SCORING_BATCH - 1) / SCORING_BATCH);
  Json stats = {{"batches", 0}, {"scored", 0}, {"failed", 0}, {"turned_important", 0}};
  std::vector<std::string> scored, turned;
  std::int64_t failed = 0, asked = 0;
  auto fail = [&](const std::vector<std::string>& ids) {
    std::lock_guard lk(mu_);
    for (const auto& id : ids) ++fails_[id];
    failed += static_cast<std::int64_t>(ids.size());
  };
  for (std::size_t b = 0; b < batches; ++b) {
    std::vector<std::string> ids;
    for (std::size_t i = b * SCORING_BATCH; i < std::min(cands.size(), (b + 1) * SCORING_BATCH); ++i)
      ids.push_back(cands[i].first);
    ++asked;
    const AiBackgroundResult res =
        rt_.ai->run_background("news_scoring", dump_json(Json{{"ids", ids}}), SCORING_TIMEOUT);
    if (!res.ok) {
      const std::string code = res.error.value_or("AI_UPSTREAM");
      if (stop_error(code)) {
        if (code == "AI_BUDGET_EXCEEDED") budget_notice();
        stats["stopped"] = code;
        break;
      }
      scoring_log.warning("news scoring batch failed: {}", code);
      fail(ids);
      continue;
    }
    const Json data = res.data_json.empty() ? Json::object() : parse_json(res.data_json);
    std::set<std::string> returned;
    if (data.is_object() && data.contains("items") && data["items"].is_array()) {
      for (const auto& it : data["items"]) {
        NewsScore s;
        s.id = it.value("id", std::string());
        auto c = cluster_of.find(s.id);
        if (c == cluster_of.end() || std::find(ids.begin(), ids.end(), s.id) == ids.end() || returned.count(s.id))
          continue;
        s.importance = it.value("importance", std::int64_t{0});
        s.sentiment = it.value("sentiment", 0.0);
        s.topic = it.value("topic", std::string("other"));
        if (write_cluster_score(rt_, s, c->second)) turned.push_back(s.id);
        returned.insert(s.id);
        scored.push_back(s.id);
      }
    }
    std::vector<std::string> missing;
    for (const auto& id : ids)
      if (!returned.count(id)) missing.push_back(id);
    fail(missing);
  }
  if ((!scored.empty() || !turned.empty()) && rt_.alerts) rt_.alerts->on_news({}, turned, scored);
  stats["batches"] = asked;
  stats["scored"] = static_cast<std::int64_t>(scored.size());
  stats["failed"] = failed;
  stats["turned_important"] = static_cast<std::int64_t>(turned.size());
  return stats;
}

}  // namespace qx::news
