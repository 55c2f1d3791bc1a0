// COT watch list, the weekly job and the positioning series.
#include "services/derivatives/cot.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "services/derivatives/table_cells.h"
#include "core/base/errors.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "data/router/source_router.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/common.h"
#include "data/sync/eod_util.h"

namespace qx::derivatives {

const char* cot_watch_text();

namespace {

std::vector<std::string> texts(const Json& o, const char* key) {
  std::vector<std::string> out;
  if (o.contains(key) && o.at(key).is_array())
    for (const auto& v : o.at(key)) out.push_back(v.get<std::string>());
  return out;
}

std::optional<double> diff(const std::optional<double>& a, const std::optional<double>& b) {
  return a && b ? std::optional<double>(*a - *b) : std::nullopt;
}

}  // namespace

std::vector<CotItem> parse_cot_watch(std::string_view text) {
  Json doc = parse_json_or_throw(text, "cot_watch");
  if (!doc.is_object() || !doc.contains("items") || !doc.at("items").is_array())
    throw std::runtime_error("cot_watch: no items list");
  std::vector<CotItem> out;
  for (const auto& o : doc.at("items")) {
    CotItem it;
    it.key = o.value("key", "");
    it.name = o.value("name", "");
    it.code = o.value("code", "");
    it.matched_name = o.value("matched_name", "");
    it.keywords = texts(o, "keywords");
    it.exclude = texts(o, "exclude");
    it.verified = o.value("verified", false);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<CotItem> watch_items() { return parse_cot_watch(cot_watch_text()); }

std::vector<CotItem> active_items(const std::vector<CotItem>& items) {
  std::vector<CotItem> out;
  for (const auto& it : items)
    if (it.verified && !it.code.empty()) out.push_back(it);
  return out;
}

std::vector<CotItem> active_items() { return active_items(watch_items()); }

std::optional<double> cot_index(const std::vector<std::optional<double>>& nc_net) {
  if (nc_net.empty() || !nc_net.back()) return std::nullopt;
  const std::size_t from = nc_net.size() > COT_INDEX_WEEKS ? nc_net.size() - COT_INDEX_WEEKS : 0;
  std::vector<double> v;
  for (std::size_t i = from; i < nc_net.size(); ++i)
    if (nc_net[i]) v.push_back(*nc_net[i]);
  if (static_cast<int>(v.size()) < COT_MIN_VALUES) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (*lo == *hi) return std::nullopt;
  return (*nc_net.back() - *lo) / (*hi - *lo) * 100;
}

Json run_cot(Runtime& rt, jobs::JobContext& ctx) {
  sync::eod::require_store(rt);
  const auto active = active_items();
  Json out = Json::object();
  if (active.empty()) {
    sync::notify_done(rt, COT_TASK, true, NO_CONFIRMED_MARKETS);
    out["markets"] = 0;
    out["written"] = 0;
    return out;
  }
  const std::int32_t today = tz::china_date(rt.now());
  std::int32_t since = today;
  std::vector<std::string> codes;
  for (const auto& it : active) {
    codes.push_back(it.code);
    db::Value last = rt.duck->scalar("SELECT max(report_date) FROM cot_weekly WHERE market_code = ?", {it.code});
    const std::int32_t start =
        last.is_null() ? today - COT_FIRST_LOAD_DAYS : static_cast<std::int32_t>(last.as_int()) - 28;
    since = std::min(since, start);
  }
  ctx.progress(0, 1, "CFTC");
  FetchResult r = sync::eod::fetch_nocache(rt, "cot.legacy", Json{{"codes", codes}, {"since", iso_date(since)}});
  std::int64_t written = 0;
  if (r.df->rows() > 0) written = rt.duck->upsert_df("cot_weekly", *r.df);
  rt.sync_state->mark_success(COT_TASK);
  sync::notify_done(rt, COT_TASK, true,
                    "COT " + std::to_string(active.size()) + " 个市场，写入 " + std::to_string(written) + " 行");
  out["markets"] = static_cast<std::int64_t>(active.size());
  out["written"] = written;
  return out;
}

std::pair<std::vector<schemas::CotSeries>, PartMeta> cot_series(Runtime& rt,
                                                               const std::optional<std::vector<std::string>>& codes,
                                                               int weeks) {
  const auto active = active_items();
  std::map<std::string, const CotItem*> by_code;
  for (const auto& it : active) by_code[it.code] = &it;
  std::vector<const CotItem*> wanted;
  if (codes) {
    for (const auto& c : *codes)
      if (auto it = by_code.find(c); it != by_code.end()) wanted.push_back(it->second);
  } else {
    for (const auto& it : active) wanted.push_back(&it);
  }
  std::vector<schemas::CotSeries> out;
  std::optional<std::int32_t> newest;
  const int load = std::max(weeks, COT_INDEX_WEEKS);
  for (const CotItem* it : wanted) {
    Table t = rt.duck->df(
        "SELECT * FROM (SELECT report_date, oi, nc_long, nc_short, comm_long, comm_short FROM cot_weekly "
        "WHERE market_code = ? ORDER BY report_date DESC LIMIT ?) ORDER BY report_date",
        {it->code, static_cast<std::int64_t>(load)});
    if (t.rows() == 0) continue;
    schemas::CotSeries s;
    s.market_code = it->code;
    s.name = it->name;
    for (std::size_t i = 0; i < t.rows(); ++i) {
      const auto d = static_cast<std::int32_t>(*t.col("report_date").integer(i));
      newest = std::max(newest.value_or(d), d);
      auto oi = cells::finite(t.col("oi").number(i));
      auto nl = cells::finite(t.col("nc_long").number(i)), ns = cells::finite(t.col("nc_short").number(i));
      auto cl = cells::finite(t.col("comm_long").number(i)), cs = cells::finite(t.col("comm_short").number(i));
      auto net = diff(nl, ns);
      s.dates.push_back(IsoDate{d});
      s.oi.push_back(oi);
      s.nc_long.push_back(nl);
      s.nc_short.push_back(ns);
      s.nc_net.push_back(net);
      s.comm_net.push_back(diff(cl, cs));
      s.nc_net_oi_pct.push_back(net && oi && *oi != 0 ? std::optional<double>(*net / *oi * 100) : std::nullopt);
    }
    s.cot_index_pct = cot_index(s.nc_net);
    const auto keep = [&](auto& v) {
      if (v.size() > static_cast<std::size_t>(weeks)) v.erase(v.begin(), v.end() - weeks);
    };
    keep(s.dates), keep(s.oi), keep(s.nc_long), keep(s.nc_short), keep(s.nc_net), keep(s.comm_net),
        keep(s.nc_net_oi_pct);
    out.push_back(std::move(s));
  }
  std::string note(COT_EXPLAIN);
  if (active.empty()) note += "；COT " + std::string(NO_CONFIRMED_MARKETS);
  PartMeta m = db_meta(newest, "us", note);
  return {std::move(out), std::move(m)};
}

}  // namespace qx::derivatives
