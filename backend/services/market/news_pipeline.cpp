#include "services/market/news_pipeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <typeinfo>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/config/settings.h"
#include "core/db/sqlite.h"
#include "data/endpoints.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/securities_repo.h"
#include "services/alerts/alert_engine.h"
#include "services/market/news_query.h"

namespace qx {

namespace news {

int default_interval(std::string_view source) { return source == "cls" ? 60 : 120; }

std::chrono::seconds data_updated_every() {
  auto every = data::test_setting_seconds("QUIBEX_TEST_NEWS_RELOAD_EVERY", DATA_UPDATED_EVERY.count());
  return every ? std::chrono::seconds(*every) : DATA_UPDATED_EVERY;
}

std::vector<RawNews> raws_from_df(std::string_view source, const Table& table, bool important) {
  std::vector<RawNews> out;
  const Column* time = table.find("published_at");
  if (!time) return out;
  const Column* title = table.find("title");
  const Column* content = table.find("content");
  const Column* url = table.find("url");
  auto text = [](const Column* c, std::size_t r) -> std::optional<std::string> {
    if (!c) return std::nullopt;
    auto v = c->text(r);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  for (std::size_t r = 0; r < table.rows(); ++r) {
    auto t = text(time, r);
    if (!t || t->empty()) continue;
    RawNews n;
    n.source = std::string(source);
    n.published_at = *t;
    n.title = text(title, r);
    n.content = text(content, r).value_or("");
    n.url = text(url, r);
    n.src_important = important;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace news

namespace {

using namespace news;
const log::Logger lg("quibex.news");

struct ClusterRow {
  std::string source;
  bool src_important = false;
  std::vector<std::string> symbols;
  double heat = 0;
  std::optional<double> ai_importance;
};

std::vector<ClusterRow> cluster_rows(db::SQLiteConnection& conn, const std::string& cluster_id) {
  std::vector<ClusterRow> out;
  for (const auto& r : conn.query(
           "SELECT source, src_important, symbols, heat, ai_importance FROM news WHERE cluster_id = ?", {cluster_id})) {
    ClusterRow c;
    c.source = r["source"].as_text();
    c.src_important = r["src_important"].opt_int().value_or(0) != 0;
    try {
      Json j = parse_json(r["symbols"].is_null() ? "[]" : r["symbols"].as_text());
      if (j.is_array())
        for (const auto& s : j)
          if (s.is_string()) c.symbols.push_back(s.get<std::string>());
    } catch (const std::exception&) {
    }
    c.heat = r["heat"].opt_double().value_or(0);
    c.ai_importance = r["ai_importance"].opt_double();
    out.push_back(std::move(c));
  }
  return out;
}

// Importance of a cluster from its rows (their flags, stored heat and the
// largest AI importance); false without rows.
bool rows_important(const std::vector<ClusterRow>& rows, std::optional<double> heat) {
  if (rows.empty()) return false;
  std::vector<bool> flags;
  std::optional<double> ai;
  for (const auto& r : rows) {
    flags.push_back(r.src_important);
    if (r.ai_importance && (!ai || *r.ai_importance > *ai)) ai = r.ai_importance;
  }
  if (!heat) heat = rows.front().heat;
  return is_important(flags, heat, ai);
}

std::string china_midnight_iso(SysTime now) {
  std::int32_t day = tz::china_date(now);
  return iso_date(day) + "T00:00:00+08:00";
}

}  // namespace

NewsPipeline::NewsPipeline(Runtime& rt)
    : rt_(rt), index_(std::make_shared<ClusterIndex>()), data_updated_every_(data_updated_every()) {
  for (auto s : SOURCES) {
    SourceState st;
    st.source = std::string(s);
    st.interval_sec = default_interval(s);
    states_.push_back(std::move(st));
  }
}

Mono NewsPipeline::mono() const { return rt_.clock ? rt_.clock->monotonic() : std::chrono::steady_clock::now(); }

std::shared_ptr<ClusterIndex> NewsPipeline::index() const {
  std::lock_guard lk(index_mu_);
  return index_;
}

void NewsPipeline::start() {
  rebuild_symbols();
  rebuild_index();
}

void NewsPipeline::rebuild_symbols() {
  std::vector<SecurityName> rows;
  if (rt_.securities) {
    Table t = rt_.securities->frame();
    const Column* sym = t.find("symbol");
    const Column* market = t.find("market");
    const Column* type = t.find("type");
    const Column* name = t.find("name");
    auto text = [](const Column* c, std::size_t r) {
      if (!c) return std::string();
      auto v = c->text(r);
      return v ? std::string(*v) : std::string();
    };
    for (std::size_t r = 0; sym && r < t.rows(); ++r)
      rows.push_back({text(sym, r), text(market, r), text(type, r), text(name, r)});
  }
  matcher_.build(rows);
  lg.info("news symbol matcher built from {} securities", rows.size());
}

void NewsPipeline::rebuild_index() {
  auto fresh = std::make_shared<ClusterIndex>();
  if (rt_.sqlite) {
    std::string from = china_iso(rt_.now() - WINDOW);
    for (const auto& r : rt_.sqlite->query(
             "SELECT id, published_at, title, content, simhash, cluster_id FROM news WHERE published_at >= ? "
             "ORDER BY published_at, id",
             {from})) {
      auto fp = from_hex(r["simhash"].opt_text());
      if (!fp) continue;
      auto when = ZonedTime::parse(r["published_at"].as_text());
      if (!when) continue;
      fresh->add({when->instant, r["id"].as_text(), *fp, r["cluster_id"].as_text(),
                  norm_for_cluster(r["title"].opt_text(), r["content"].as_text())});
    }
  }
  std::lock_guard lk(index_mu_);
  index_ = std::move(fresh);
}

Json NewsPipeline::enabled() const {
  Json m = rt_.settings ? rt_.settings->get("news.sources") : Json::object();
  return m.is_object() ? m : Json::object();
}

bool NewsPipeline::verified(std::string_view source) const {
  if (!rt_.router) return false;
  const auto* impls = rt_.router->registry().find("news." + std::string(source));
  if (!impls) return false;
  for (const auto& i : *impls)
    if (i && i->verified) return true;
  return false;
}

SourceState* NewsPipeline::find_state(std::string_view source) {
  for (auto& s : states_)
    if (s.source == source) return &s;
  return nullptr;
}
const SourceState* NewsPipeline::find_state(std::string_view source) const {
  for (const auto& s : states_)
    if (s.source == source) return &s;
  return nullptr;
}

SourceState NewsPipeline::state(std::string_view source) const {
  std::lock_guard lk(state_mu_);
  const SourceState* s = find_state(source);
  if (!s) throw not_found("news_source", std::string(source));
  return *s;
}

schemas::NewsSource NewsPipeline::source_info(std::string_view source) const {
  SourceState st = state(source);
  schemas::NewsSource out;
  out.source = st.source;
  out.label = label_of("news." + st.source);
  out.verified = verified(source);
  Json en = enabled();
  out.enabled = en.contains(st.source) && en[st.source].is_boolean() && en[st.source].get<bool>();
  out.interval_sec = st.interval_sec;
  if (st.last_poll_at) out.last_poll_at = ZonedTime{*st.last_poll_at, 8 * 3600};
  out.last_error = st.last_error;
  if (rt_.sqlite)
    out.items_today = rt_.sqlite
                          ->scalar("SELECT count(*) FROM news WHERE source = ? AND created_at >= ?",
                                   {st.source, china_midnight_iso(rt_.now())})
                          .as_int();
  return out;
}

std::vector<schemas::NewsSource> NewsPipeline::sources() const {
  std::vector<schemas::NewsSource> out;
  for (auto s : SOURCES) out.push_back(source_info(s));
  return out;
}

schemas::NewsSource NewsPipeline::set_enabled(std::string_view source, bool on) {
  if (std::find(SOURCES.begin(), SOURCES.end(), source) == SOURCES.end())
    throw not_found("news_source", std::string(source));
  if (on && !verified(source))
    throw bad_request("该新闻源还没通过可用性检查，不能打开", Json{{"source", std::string(source)}});
  Json m = enabled();
  m[std::string(source)] = on;
  if (rt_.settings) rt_.settings->set("news.sources", m);
  {
    std::lock_guard lk(state_mu_);
    find_state(source)->next_due_at = Mono{};
  }
  return source_info(source);
}

void NewsPipeline::tick() {
  std::unique_lock lock(tick_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const Mono T = mono();
  const Json on = enabled();
  auto is_on = [&](std::string_view s) {
    auto it = on.find(std::string(s));
    return it != on.end() && it->is_boolean() && it->get<bool>();
  };
  for (auto s : SOURCES) {
    if (!is_on(s)) continue;
    {
      std::lock_guard lk(state_mu_);
      if (find_state(s)->next_due_at > T) continue;
    }
    try {
      poll(s);
    } catch (const std::exception& e) {
      // A failing batch was rolled back; it must not starve the sources after
      // it, so it is recorded and the source waits for its next turn.
      lg.error("news {} batch failed: {}", s, e.what());
      const auto* qx = dynamic_cast<const QxError*>(&e);
      std::lock_guard lk(state_mu_);
      find_state(s)->last_error = qx ? qx->message() : std::string(e.what());
    }
    std::lock_guard lk(state_mu_);
    SourceState* st = find_state(s);
    st->next_due_at = mono() + std::chrono::seconds(st->interval_sec);
  }
  if (is_on("cls") && cls_important_due_ <= T) {
    try {
      poll_cls_important();
    } catch (const std::exception& e) {
      lg.error("news cls important batch failed: {}", e.what());
    }
    cls_important_due_ = mono() + CLS_IMPORTANT_EVERY;
  }
}

BatchResult NewsPipeline::poll(std::string_view source) {
  {
    std::lock_guard lk(state_mu_);
    find_state(source)->last_poll_at = rt_.now();
  }
  auto fail = [&](std::string message) {
    std::lock_guard lk(state_mu_);
    find_state(source)->last_error = std::move(message);
  };
  std::vector<RawNews> raws;
  try {
    if (!rt_.router) throw std::logic_error("no source router");
    FetchResult r = rt_.router->fetch("news." + std::string(source), Json::object());
    if (r.df) raws = raws_from_df(source, *r.df, false);
  } catch (const QxError& e) {
    fail(e.message());
    return {};
  } catch (const std::exception& e) {
    lg.error("news {} failed: {}", source, e.what());
    fail(std::string(typeid(e).name()) + ": " + e.what());
    return {};
  }
  {
    std::lock_guard lk(state_mu_);
    find_state(source)->last_error.reset();
  }
  BatchResult out = process_batch(raws);
  adapt(source, raws.size(), out.new_items);
  return out;
}

void NewsPipeline::adapt(std::string_view source, std::size_t fetched, int fresh) {
  std::lock_guard lk(state_mu_);
  SourceState* st = find_state(source);
  if (fetched == 0) return;
  if (std::size_t(fresh) == fetched) {
    st->interval_sec = std::max(MIN_INTERVAL, st->interval_sec / 2);
    st->few_new_streak = 0;
  } else if (double(fresh) < double(fetched) / 2) {
    if (++st->few_new_streak >= RESET_AFTER) {
      st->interval_sec = default_interval(source);
      st->few_new_streak = 0;
    }
  } else {
    st->few_new_streak = 0;
  }
}

BatchResult NewsPipeline::poll_cls_important() {
  std::vector<RawNews> raws;
  try {
    if (!rt_.router) return {};
    FetchResult r = rt_.router->fetch("news.cls", Json{{"symbol", "重点"}});
    if (r.df) raws = raws_from_df("cls", *r.df, true);
  } catch (const QxError& e) {
    lg.info("cls important unavailable: {}", e.message());
    return {};
  }
  return process_batch(raws);
}

BatchResult NewsPipeline::process_batch(const std::vector<RawNews>& raws) {
  const SysTime now = rt_.now();
  struct Fresh {
    CleanNews item;
    std::string id;
  };
  std::vector<Fresh> items;
  std::set<std::string> seen;
  for (const auto& raw : raws) {
    auto item = normalize(raw, now);
    if (!item) continue;
    std::string id = news_id(*item);
    if (!seen.insert(id).second) continue;
    items.push_back({std::move(*item), std::move(id)});
  }
  BatchResult result;
  if (items.empty()) return result;
  if (!rt_.sqlite) throw std::logic_error("the news pipeline needs the user database");

  auto idx = index();
  idx->prune(now);
  const std::string created = china_iso(now);
  try {
    auto conn = rt_.sqlite->connect();
    db::tx(conn, [&] {
      // 1. Which ids are stored already.
      std::map<std::string, std::string> stored;  // id -> cluster id
      for (std::size_t i = 0; i < items.size(); i += 500) {
        db::Params p;
        std::string marks;
        for (std::size_t k = i; k < std::min(items.size(), i + 500); ++k) {
          p.emplace_back(items[k].id);
          marks += marks.empty() ? "?" : ",?";
        }
        for (const auto& r : conn.query("SELECT id, cluster_id FROM news WHERE id IN (" + marks + ")", p))
          stored[r["id"].as_text()] = r["cluster_id"].as_text();
      }

      std::map<std::string, bool> before;  // cluster -> importance before its first change
      std::set<std::string> existed;        // clusters that had rows before this batch
      std::vector<std::string> affected;
      auto touch = [&](const std::string& cluster) {
        if (before.count(cluster)) return;
        auto rows = cluster_rows(conn, cluster);
        before[cluster] = rows_important(rows, std::nullopt);
        if (!rows.empty()) existed.insert(cluster);
        affected.push_back(cluster);
      };

      // 2. Stored items this batch marks important.
      for (const auto& f : items) {
        auto it = stored.find(f.id);
        if (it == stored.end() || !f.item.src_important) continue;
        touch(it->second);
        conn.execute("UPDATE news SET src_important = 1 WHERE id = ?", {f.id});
      }

      // 3-4. Fresh items, oldest first, so a new cluster's first item is its earliest.
      std::vector<const Fresh*> fresh;
      for (const auto& f : items)
        if (!stored.count(f.id)) fresh.push_back(&f);
      std::sort(fresh.begin(), fresh.end(), [](const Fresh* a, const Fresh* b) {
        if (a->item.published_at != b->item.published_at) return a->item.published_at < b->item.published_at;
        return a->id < b->id;
      });
      for (const Fresh* f : fresh) {
        const CleanNews& n = f->item;
        auto symbols = matcher_.identify(n.title.value_or("") + " " + n.content);
        std::string norm = norm_for_cluster(n.title, n.content);
        std::uint64_t fp = simhash(norm);
        std::string cluster = assign_cluster(f->id, norm, fp, *idx);
        touch(cluster);
        idx->add({n.published_at, f->id, fp, cluster, norm});
        Json syms = symbols;
        conn.execute(
            "INSERT OR IGNORE INTO news (id, source, published_at, title, content, url, symbols, cluster_id, simhash, "
            "heat, src_important, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
            {f->id, n.source, n.published_iso(), n.title, n.content, n.url, syms.dump(), cluster, to_hex(fp),
             n.src_important ? 1 : 0, created});
        ++result.new_items;
        if (cluster == f->id) result.new_clusters.push_back(cluster);
      }

      // 5-6. Heat of the touched clusters only; importance after against before.
      for (const auto& cluster : affected) {
        auto rows = cluster_rows(conn, cluster);
        std::vector<HeatItem> heat_items;
        for (const auto& r : rows) heat_items.push_back({r.source, r.src_important, r.symbols});
        double heat = cluster_heat(heat_items);
        conn.execute("UPDATE news SET heat = ? WHERE cluster_id = ?", {heat, cluster});
        bool now_important = rows_important(rows, heat);
        if (existed.count(cluster) && !before[cluster] && now_important) result.turned_important.push_back(cluster);
      }
    });
  } catch (...) {
    // The index holds entries of rows that were rolled back: read it again.
    try {
      rebuild_index();
    } catch (const std::exception& e) {
      lg.error("news index rebuild failed: {}", e.what());
    }
    throw;
  }
  after_commit(result, now);
  return result;
}

void NewsPipeline::after_commit(const BatchResult& r, SysTime now) {
  if (!r.new_clusters.empty() && rt_.bus) {
    try {
      auto heads = news::items_by_ids(rt_, r.new_clusters);
      std::map<std::string, schemas::NewsItem> by_id;
      if (heads)
        for (auto& h : *heads) by_id.emplace(h.id, std::move(h));
      for (const auto& id : r.new_clusters) {
        auto it = by_id.find(id);
        if (it == by_id.end() || it->second.published_at.instant < now - PUSH_MAX_AGE) continue;
        rt_.bus->publish("news", schema::to_json(it->second));
      }
    } catch (const std::exception& e) {
      lg.error("news event failed: {}", e.what());
    }
  }
  if ((!r.new_clusters.empty() || !r.turned_important.empty()) && rt_.alerts) {
    try {
      rt_.alerts->on_news(r.new_clusters, r.turned_important, {});
    } catch (const std::exception& e) {
      lg.error("alerts.on_news failed: {}", e.what());
    }
  }
  if (!r.new_clusters.empty() && rt_.bus) {
    Mono m = mono();
    if (!last_data_updated_ || m - *last_data_updated_ >= data_updated_every_) {
      rt_.bus->publish("system", Json{{"kind", "data_updated"}, {"scope", "news"}});
      last_data_updated_ = m;
    }
  }
}

}  // namespace qx
