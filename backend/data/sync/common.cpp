#include "data/sync/common.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/app/event_bus.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "data/securities/pinyin.h"
#include "data/symbols.h"

namespace qx::sync {
namespace {

const log::Logger lg("quibex.sync");

void publish_system(Runtime& rt, Json data) {
  if (rt.bus) rt.bus->publish("system", std::move(data));
}

void append_value(std::string& out, const Json& v) {
  if (v.is_string()) {
    out += "'" + v.get<std::string>() + "'";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "True" : "False";
  } else if (v.is_null()) {
    out += "None";
  } else if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      append_value(out, x);
    }
    out += "]";
  } else if (v.is_object()) {
    out += record_text(v);
  } else {
    out += v.dump();
  }
}

}  // namespace

Json skipped(std::string_view reason) { return Json{{"skipped", std::string(reason)}}; }

std::string record_text(const Json& record) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : record.items()) {
    if (!first) out += ", ";
    first = false;
    out += "'" + k + "': ";
    append_value(out, v);
  }
  return out + "}";
}

void notify_done(Runtime& rt, std::string_view task_id, bool ok, std::string_view message) {
  publish_system(rt, Json{{"kind", "sync_done"},
                          {"task_id", std::string(task_id)},
                          {"ok", ok},
                          {"message", std::string(message)}});
}

void notify_data_updated(Runtime& rt, std::string_view task_id) {
  publish_system(rt, Json{{"kind", "data_updated"}, {"scope", std::string(task_id)}});
}

void notify_backfill_progress(Runtime& rt, std::string_view market, std::int64_t done, std::int64_t total) {
  publish_system(rt, Json{{"kind", "backfill_progress"}, {"market", std::string(market)}, {"done", done}, {"total", total}});
}

ItemsOutcome for_each_item(jobs::JobContext& ctx, std::string_view task, const std::vector<std::string>& items,
                           const std::function<void(const std::string&)>& body) {
  ItemsOutcome out;
  const double total = static_cast<double>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ctx.check_cancelled();
    ctx.progress(static_cast<double>(i), total, items[i]);
    try {
      body(items[i]);
      ++out.done;
    } catch (const QxError& e) {
      lg.warning("{}: {} failed: {}", task, items[i], e.message());
      out.failed.push_back(items[i]);
    }
  }
  ctx.progress(total, total, {});
  return out;
}

std::int32_t today_cn(const Runtime& rt) { return tz::china_date(rt.now()); }
std::string today_cn_iso(const Runtime& rt) { return iso_date(today_cn(rt)); }

std::vector<std::string> watchlist_symbols(const Runtime& rt, std::optional<std::string_view> market) {
  std::vector<std::string> out;
  if (!rt.sqlite) return out;
  auto exists = rt.sqlite->one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'watchlist_items'");
  if (!exists) return out;
  std::set<std::string> seen;
  for (const auto& row : rt.sqlite->query("SELECT symbol FROM watchlist_items ORDER BY group_id, sort")) {
    auto s = row["symbol"].opt_text();
    if (!s || !seen.insert(*s).second) continue;
    if (market && data::market_of(*s) != *market) continue;
    out.push_back(*s);
  }
  return out;
}

// The keys come from the shared converter, whose phrase table gives names
// with several readings (银行, 长江, 重庆, 厦门) their usual pinyin.
std::string pinyin_abbr(std::string_view name) { return data::pinyin_abbr(name); }

std::string pinyin_full(std::string_view name) { return data::pinyin_full(name); }

Table index_securities() {
  const auto& indices = data::load_indices();
  std::vector<Column> cols;
  for (const char* n : {"symbol", "market", "code", "exchange", "type", "name", "name_norm", "en_name", "pinyin_abbr",
                        "pinyin_full", "board"})
    cols.emplace_back(n, ColType::Text);
  Column is_st("is_st", ColType::Bool), delisted("delisted", ColType::Bool);
  Column currency("currency", ColType::Text), lot("lot_size", ColType::F64), adjust("bar_adjust", ColType::Text);
  for (const auto& ix : indices) {
    auto parts = data::split_symbol(ix.symbol);
    cols[0].push_text(ix.symbol);
    cols[1].push_text(ix.market);
    cols[2].push_text(parts.code);
    cols[3].push_text(parts.prefix);
    cols[4].push_text("index");
    cols[5].push_text(ix.name);
    cols[6].push_text(ix.name);
    if (ix.en_name) cols[7].push_text(*ix.en_name);
    else cols[7].push_null();
    cols[8].push_text(pinyin_abbr(ix.name));
    cols[9].push_text(pinyin_full(ix.name));
    cols[10].push_null();
    is_st.push_bool(false);
    delisted.push_bool(false);
    auto cur = data::currency_of_market(ix.market);
    currency.push_text(cur ? std::string(*cur) : "CNY");
    lot.push(nan_value());
    adjust.push_text(ix.market == "cn" ? "raw" : "qfq_source");
  }
  cols.push_back(std::move(is_st));
  cols.push_back(std::move(delisted));
  cols.push_back(std::move(currency));
  cols.push_back(std::move(lot));
  cols.push_back(std::move(adjust));
  return Table(std::move(cols));
}

}  // namespace qx::sync
