#include "data/router/source_catalog.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/numbers.h"
#include "core/db/sqlite.h"
#include "data/symbol_input.h"
#include "data/symbols.h"

namespace qx {

namespace {

const log::Logger source_catalog_log("quibex.sources");

using StatKey = std::pair<std::string, std::string>;

std::optional<ZonedTime> zoned(const std::optional<SysTime>& t) {
  if (!t) return std::nullopt;
  return ZonedTime::utc(*t);
}

std::optional<SysTime> time_of(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* s = v.get_if<std::string>()) return parse_iso_time(*s);
  return std::nullopt;
}

// The stored rows of source_stats; calls and failures belong to an earlier
// run and read as 0. Empty without the table.
std::map<StatKey, CapStats> stored_stats(const db::SQLite& db) {
  std::map<StatKey, CapStats> out;
  if (!db.table_exists("source_stats")) return out;
  for (const auto& row : db.query(
           "SELECT capability, impl_id, last_success_at, last_rows, last_ms, last_error, last_error_at "
           "FROM source_stats")) {
    CapStats s;
    s.last_success_at = time_of(row[2]);
    s.last_rows = row[3].opt_int();
    s.last_ms = row[4].is_null() ? std::nullopt : std::optional<double>(row[4].as_double());
    s.last_error = row[5].opt_text();
    s.last_error_at = time_of(row[6]);
    out[{row[0].as_text(), row[1].as_text()}] = std::move(s);
  }
  return out;
}

bool error_is_latest(const std::optional<SysTime>& success, const std::optional<SysTime>& error) {
  return error && (!success || *error > *success);
}

std::string item_status(const std::string& breaker, const std::optional<SysTime>& success,
                        const std::optional<SysTime>& error) {
  if (breaker == "open") return "down";
  if (!success && !error) return "unknown";
  if (error_is_latest(success, error)) return "error";
  return "ok";
}

int status_rank(std::string_view status) {
  if (status == "down") return 0;
  if (status == "error") return 1;
  if (status == "partial") return 2;
  if (status == "ok") return 3;
  return 4;
}

// The site an implementation belongs to on the page. A source the catalogue
// lacks is an inner rate-limit group of a site (em_dc reads the same site as
// em under a separate pace): it joins the row of the site its implementation
// id names before the first dot, so one site is one row with its address.
std::string site_of(const Impl& impl) {
  if (catalog_row(impl.source)) return impl.source;
  const std::string_view id = impl.id;
  const std::string_view site = id.substr(0, id.find('.'));
  return catalog_row(site) ? std::string(site) : impl.source;
}

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Constant tables

const std::vector<CatalogRow>& source_catalog() {
  static const std::vector<CatalogRow> rows = {
      {"em", "东方财富", "https://www.eastmoney.com", "网页公开接口（经内置站点适配器）",
       "行情类接口（push2 服务器：实时行情、K 线、涨停池、资金流）可能按 IP 拒绝连接，和数据中心等其他接口分开冷却"},
      {"tencent", "腾讯证券", "https://gu.qq.com", "网页公开接口（经内置站点适配器）", "A 股日线的第三个来源，北交所取不到"},
      {"sina", "新浪财经", "https://finance.sina.com.cn", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"yahoo", "Yahoo Finance", "https://finance.yahoo.com", "公开接口（经内置 Yahoo 适配器）和 RSS",
       "非官方接口，请求过多会被限流"},
      {"cboe", "Cboe", "https://www.cboe.com/delayed_quotes/", "延时行情公开 JSON", "延时 15 分钟"},
      {"ths", "同花顺", "https://www.10jqka.com.cn", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"cls", "财联社", "https://www.cls.cn", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"cninfo", "巨潮资讯", "https://www.cninfo.com.cn", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"csindex", "中证指数", "https://www.csindex.com.cn", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"sw", "申万宏源", "https://www.swsresearch.com", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"exchanges", "上交所 / 深交所", "https://www.sse.com.cn", "交易所公开数据（经内置站点适配器）", std::nullopt},
      {"xueqiu", "雪球", "https://xueqiu.com", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"baidu", "百度股市通", "https://gushitong.baidu.com", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"futu", "富途", "https://www.futunn.com", "网页公开接口（经内置站点适配器）", std::nullopt},
      {"wscn", "华尔街见闻", "https://wallstreetcn.com", "网页公开接口", std::nullopt},
      {"misc_cn", "其他公开数据", std::nullopt, "多个网站的公开接口（经内置站点适配器）", std::nullopt},
      {"sec", "SEC EDGAR", "https://www.sec.gov/edgar", "官方免费 API", "需要在设置里填联系邮箱作为 User-Agent"},
      {"openfigi", "OpenFIGI", "https://www.openfigi.com", "官方免费 API", "无 Key 时限速较严"},
      {"cftc", "CFTC", "https://www.cftc.gov", "官方免费 API（Socrata）", std::nullopt},
      {"polymarket", "Polymarket", "https://polymarket.com", "官方公开 API", std::nullopt},
      {"kalshi", "Kalshi", "https://kalshi.com", "官方公开 API", std::nullopt},
      {"apewisdom", "ApeWisdom", "https://apewisdom.io", "公开 API", std::nullopt},
      {"crypto", "加密货币交易所", "https://www.coingecko.com", "CoinGecko、Binance、OKX 公开 API", std::nullopt},
      {"github", "GitHub", "https://github.com/datasets/s-and-p-500-companies", "公开数据集", "标普 500 成分表"},
  };
  return rows;
}

const CatalogRow* catalog_row(std::string_view source) {
  for (const auto& r : source_catalog()) {
    if (r.source == source) return &r;
  }
  return nullptr;
}

const std::vector<CheckEntry>* check_list(std::string_view market) {
  static const std::vector<CheckEntry> cn = {
      {"cn.quote", true, ""},           {"cn.daily", false, ""},        {"cn.minute", false, R"({"period":5})"},
      {"cn.adj_factor", false, ""},     {"cn.valuation_hist", false, ""}, {"cn.cyq_em", false, ""},
      {"cn.fund_flow_stock", false, ""}, {"cn.holder_count", false, ""}, {"cn.fin_abstract", false, ""},
      {"cn.dividends", false, ""},      {"cn.news_stock", false, ""},   {"cn.notices", false, ""},
      {"cn.reports", false, ""},        {"cn.hot_hist", false, ""},
  };
  static const std::vector<CheckEntry> hk = {
      {"hk.quote", true, ""},         {"hk.daily", false, ""},     {"hk.minute", false, R"({"period":5})"},
      {"hk.caps", true, ""},          {"hk.profile", false, ""},   {"hk.fin_indicator", false, ""},
      {"hk.company", false, ""},      {"hk.southbound", false, ""}, {"hk.dividends", false, ""},
      {"hk.news_stock", false, ""},   {"hk.news_yahoo", false, ""},
  };
  static const std::vector<CheckEntry> us = {
      {"us.quote", true, ""},          {"us.daily", false, R"({"period":"1mo"})"},
      {"us.minute", false, R"({"period":5})"}, {"us.profile", false, ""},
      {"us.fin", false, R"({"freq":"quarter"})"}, {"us.dividends", false, ""},
      {"us.institutions", false, ""},  {"us.insider", false, ""},
      {"us.short", false, ""},         {"us.calendar", false, ""},
      {"us.options", false, ""},       {"us.news_stock", false, ""},
  };
  if (market == "cn") return &cn;
  if (market == "hk") return &hk;
  if (market == "us") return &us;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Statistics sink

struct StatsSink::State {
  std::mutex mu;
  std::map<StatKey, std::chrono::steady_clock::time_point> written;
};

StatsSink::StatsSink(std::shared_ptr<const db::SQLite> db, std::shared_ptr<const Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : system_clock()), state_(std::make_shared<State>()) {}

void StatsSink::operator()(const std::string& capability, const std::string& impl_id, const CapStats& s) {
  const bool failure = error_is_latest(s.last_success_at, s.last_error_at);
  {
    std::lock_guard lock(state_->mu);
    auto now = clock_->monotonic();
    StatKey key{capability, impl_id};
    auto it = state_->written.find(key);
    if (!failure && it != state_->written.end() &&
        std::chrono::duration<double>(now - it->second).count() < SINK_INTERVAL) {
      return;
    }
    state_->written[key] = now;
  }
  auto iso = [](const std::optional<SysTime>& t) -> db::Value { return t ? db::Value(iso_utc(*t)) : db::Value(); };
  db_->execute(
      "INSERT INTO source_stats (capability, impl_id, last_success_at, last_rows, last_ms, last_error, "
      "last_error_at, calls, failures, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (capability, impl_id) DO UPDATE SET "
      "last_success_at = COALESCE(excluded.last_success_at, source_stats.last_success_at), "
      "last_rows = COALESCE(excluded.last_rows, source_stats.last_rows), "
      "last_ms = excluded.last_ms, "
      "last_error = COALESCE(excluded.last_error, source_stats.last_error), "
      "last_error_at = COALESCE(excluded.last_error_at, source_stats.last_error_at), "
      "calls = excluded.calls, failures = excluded.failures, updated_at = excluded.updated_at",
      {capability, impl_id, iso(s.last_success_at), db::Value(s.last_rows), db::Value(s.last_ms),
       db::Value(s.last_error), iso(s.last_error_at), s.calls, s.failures, iso_utc(clock_->now())});
}

// ---------------------------------------------------------------------------
// Cooldowns across restarts

void restore_cooldowns(SourceRouter& router, const db::SQLite& db) {
  std::map<StatKey, CapStats> rows;
  try {
    rows = stored_stats(db);
  } catch (const std::exception& e) {
    source_catalog_log.debug("restore cooldowns failed: {}", e.what());
    return;
  }
  std::unordered_map<std::string, std::string> group_of;
  for (const auto& e : router.registry().all_impls()) group_of.emplace(e.first->id, e.first->cool_key());

  std::map<std::string, SysTime> latest_success, latest_refusal;
  for (const auto& [key, s] : rows) {
    auto g = group_of.find(key.second);
    if (g == group_of.end()) continue;
    const std::string& group = g->second;
    if (s.last_success_at) {
      auto& best = latest_success[group];
      best = std::max(best, *s.last_success_at);
    }
    if (s.last_error_at && is_refused(s.last_error) && error_is_latest(s.last_success_at, s.last_error_at)) {
      auto [it, fresh] = latest_refusal.emplace(group, *s.last_error_at);
      if (!fresh) it->second = std::max(it->second, *s.last_error_at);
    }
  }
  SysTime now = router.clock().now();
  for (const auto& [group, refused_at] : latest_refusal) {
    auto s = latest_success.find(group);
    if (s != latest_success.end() && s->second > refused_at) continue;
    router.restore_refused(group, std::chrono::duration<double>(now - refused_at).count());
  }
}

// ---------------------------------------------------------------------------
// The catalogue

std::vector<SourceInfo> build_sources(const SourceRouter& router, const db::SQLite* db) {
  auto run = router.cap_stats();
  std::map<StatKey, CapStats> stored;
  if (db) {
    try {
      stored = stored_stats(*db);
    } catch (const std::exception& e) {
      source_catalog_log.warning("reading source_stats failed: {}", e.what());
    }
  }
  std::unordered_map<std::string, std::string> breaker_of;
  for (const auto& h : router.health()) breaker_of[h.impl_id] = h.state;
  const auto blocked = router.blocked_sources();
  const auto refused_groups = router.refused_pools();

  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<SourceCapStatus>> items_of;

  for (const auto& entry : router.registry().entries()) {
    const std::size_t n = entry.impls.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Impl& impl = *entry.impls[i];
      SourceCapStatus item;
      item.capability = entry.capability;
      item.label = label_of(entry.capability);
      item.impl_id = impl.id;
      item.priority = static_cast<std::int64_t>(i + 1);
      item.fallback_of = n > 1;
      item.delay = impl.delay;
      item.verified = impl.verified;
      if (auto b = breaker_of.find(impl.id); b != breaker_of.end()) item.breaker = b->second;

      StatKey key{entry.capability, impl.id};
      CapStats s;
      auto r = run.find(key);
      auto st = stored.find(key);
      if (r != run.end()) {
        s = r->second;
        if (st != stored.end()) {
          if (!s.last_success_at) s.last_success_at = st->second.last_success_at;
          if (!s.last_rows) s.last_rows = st->second.last_rows;
          if (!s.last_error) s.last_error = st->second.last_error;
          if (!s.last_error_at) s.last_error_at = st->second.last_error_at;
        }
      } else if (st != stored.end()) {
        s = st->second;
        s.calls = 0;
        s.failures = 0;
      }
      item.status = item_status(item.breaker, s.last_success_at, s.last_error_at);
      const std::string& group = impl.cool_key();
      item.refused = refused_groups.count(group) ||
                     ((item.status == "error" || item.status == "down") && is_refused(s.last_error));
      if (auto c = blocked.find(group); c != blocked.end()) item.cooldown_sec = c->second;
      item.last_success_at = zoned(s.last_success_at);
      item.last_rows = s.last_rows;
      item.last_ms = s.last_ms;
      item.last_error = s.last_error;
      item.last_error_at = zoned(s.last_error_at);
      item.calls = s.calls;
      item.failures = s.failures;

      auto [it, fresh] = items_of.try_emplace(site_of(impl));
      if (fresh) order.push_back(it->first);
      it->second.push_back(std::move(item));
    }
  }

  // How many implementations each capability has (for no_fallback).
  std::unordered_map<std::string, std::size_t> impl_count;
  for (const auto& entry : router.registry().entries()) impl_count[entry.capability] = entry.impls.size();

  std::vector<SourceInfo> out;
  out.reserve(order.size());
  for (const auto& source : order) {
    SourceInfo info;
    info.source = source;
    info.items = std::move(items_of[source]);
    std::stable_sort(info.items.begin(), info.items.end(),
                     [](const SourceCapStatus& a, const SourceCapStatus& b) { return a.capability < b.capability; });
    if (const auto* row = catalog_row(source)) {
      info.name = std::string(row->name);
      info.url = opt(row->url);
      info.access = opt(row->access);
      info.note = opt(row->note);
    } else {
      info.name = source;
    }

    bool any_down = false, any_error = false, any_ok = false;
    std::set<std::string> caps;
    for (const auto& item : info.items) {
      any_down |= item.status == "down";
      any_error |= item.status == "error";
      any_ok |= item.status == "ok";
      info.ok_count += item.status == "ok";
      info.error_count += item.status == "error" || item.status == "down";
      caps.insert(item.capability);
      if (item.last_success_at && (!info.last_success_at || *item.last_success_at > *info.last_success_at)) {
        info.last_success_at = item.last_success_at;
        info.last_rows = item.last_rows;
      }
    }
    info.capability_count = static_cast<std::int64_t>(caps.size());
    if (any_down) info.status = "down";
    else if (any_error && !any_ok) info.status = "error";
    else if (any_error) info.status = "partial";
    else if (any_ok) info.status = "ok";
    else info.status = "unknown";

    // Refusal hint.
    std::optional<double> longest;
    std::set<std::string> single;
    bool any_refused = false;
    for (const auto& item : info.items) {
      if (!item.refused) continue;
      any_refused = true;
      if (item.cooldown_sec && (!longest || *item.cooldown_sec > *longest)) longest = item.cooldown_sec;
      if (impl_count[item.capability] == 1) single.insert(item.label);
    }
    if (any_refused) {
      std::string retry;
      if (longest) {
        retry = fmt::format("约 {} 分钟后再试一次；", static_cast<long long>(round_half_even(*longest / 60.0, 0)));
      }
      info.hint = info.name + "的部分服务器拒绝连接（连上后被直接断开，用浏览器打开也一样），多半是本机网络的 IP 被" +
                  info.name +
                  "限制访问，通常几小时到几天会解除，换一个网络（比如手机热点）可以确认。期间自动改用其他来源，并且少发请求：" +
                  retry + "再失败就把等待时间拉长，最长 6 小时。";
      info.no_fallback.assign(single.begin(), single.end());
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const SourceInfo& a, const SourceInfo& b) {
    int ra = status_rank(a.status), rb = status_rank(b.status);
    if (ra != rb) return ra < rb;
    return a.capability_count > b.capability_count;
  });
  return out;
}

// ---------------------------------------------------------------------------
// The stock check

namespace {

SymbolCheckItem run_check(SourceRouter& router, const CheckEntry& entry, const std::string& symbol) {
  SymbolCheckItem item;
  item.capability = std::string(entry.capability);
  item.label = label_of(entry.capability);
  Json params = entry.extra.empty() ? Json::object() : parse_json(entry.extra);
  if (entry.symbols_list) params["symbols"] = Json::array({symbol});
  else params["symbol"] = symbol;

  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::int64_t>(std::llround(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()));
  };
  try {
    FetchResult r = router.fetch(entry.capability, params);
    item.ms = elapsed();
    std::int64_t rows = r.df ? static_cast<std::int64_t>(r.df->rows()) : 0;
    item.ok = true;
    item.rows = rows;
    item.status = rows > 0 ? "ok" : "empty";
    item.impl_id = r.source;
    item.as_of = r.as_of;
    item.stale = r.stale;
    if (rows == 0) item.error = "请求成功，但数据源没有返回这只股票的数据";
  } catch (const QxError& e) {
    item.ms = elapsed();
    const Json* detail = e.detail();
    const Json* attempts = detail && detail->is_object() && detail->contains("attempts") ? &detail->at("attempts") : nullptr;
    if (attempts && attempts->is_array() && !attempts->empty()) {
      std::string text;
      for (const auto& a : *attempts) {
        if (!text.empty()) text += "；";
        text += a.value("impl", std::string());
        text += "：";
        const auto& err = a.contains("error") ? a.at("error") : Json();
        text += err.is_string() ? err.get<std::string>() : std::string();
      }
      item.impl_id = attempts->back().value("impl", std::string());
      item.error = text;
    } else {
      item.error = e.message();
    }
  } catch (const std::exception& e) {
    item.ms = elapsed();
    std::string what = e.what();
    item.error = exception_kind(e) + ": " + what.substr(0, 200);
  }
  return item;
}

}  // namespace

SymbolCheck check_symbol(SourceRouter& router, std::string_view symbol_in, const NameLookup& name_of) {
  std::string symbol(symbol_in);
  data::require_symbol(symbol);
  const std::string market = data::market_of(symbol);
  const auto* checks = check_list(market);
  if (!checks) throw bad_request("只支持 A 股、港股、美股的个股检查", Json{{"symbol", symbol}});

  SymbolCheck out;
  out.symbol = symbol;
  out.market = market;
  if (name_of) {
    try {
      out.name = name_of(symbol);
    } catch (...) {
      out.name = std::nullopt;
    }
  }
  out.checked_at = ZonedTime::utc(router.clock().now());

  out.items.resize(checks->size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    log::set_thread_name("source-check");
    for (std::size_t i = next++; i < checks->size(); i = next++) out.items[i] = run_check(router, (*checks)[i], symbol);
  };
  std::vector<std::thread> threads;
  std::size_t n = std::min<std::size_t>(CHECK_WORKERS, checks->size());
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  for (const auto& item : out.items) {
    out.ok_count += item.status == "ok";
    out.empty_count += item.status == "empty";
  }
  out.total = static_cast<std::int64_t>(out.items.size());
  return out;
}

}  // namespace qx
