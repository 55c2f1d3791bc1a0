#include "services/market/sentiment.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/db/duck.h"
#include "data/flowsync/flow_store.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/sync/cn_backfill.h"
#include "services/market/breadth.h"
#include "services/market/history.h"
#include "services/market/market_common.h"

namespace qx::market {

const std::vector<Comp> CN_COMPS = {
    {"zt_count", "涨停家数", true, 0.2},        {"dt_count", "跌停家数", false, 0.1},
    {"max_streak", "最高连板", true, 0.15},     {"broken_rate", "炸板率", false, 0.15},
    {"prev_zt_perf", "昨日涨停今日表现", true, 0.2}, {"up_ratio", "上涨家数占比", true, 0.15},
    {"amount_ratio", "成交额活跃度", true, 0.05}};
const std::vector<Comp> US_COMPS = {{"vix", "恐慌指数 VIX", false, 0.3},
                                    {"above_ma50", "站上 50 日线的比例", true, 0.25},
                                    {"nh_nl", "新高占比", true, 0.2},
                                    {"up_ratio", "上涨家数占比", true, 0.15},
                                    {"spx_trend", "标普 500 相对 200 日线", true, 0.1}};
const std::vector<Comp> HK_COMPS = {{"above_ma50", "站上 50 日线的比例", true, 0.3},
                                    {"nh_nl", "新高占比", true, 0.25},
                                    {"up_ratio", "上涨家数占比", true, 0.2},
                                    {"hsi_trend", "恒生指数相对 200 日线", true, 0.25}};

namespace {

const log::Logger sentiment_log("quibex.market.sentiment");

double num(const std::optional<double>& v) { return v ? *v : nan_value(); }

// Both absent, or the same double (sign of zero included).
bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

std::mutex g_tried_mu;
std::set<std::string, std::less<>> g_tried;

}  // namespace

const std::vector<Comp>& comps_of(std::string_view market) {
  if (market == "us") return US_COMPS;
  if (market == "hk") return HK_COMPS;
  return CN_COMPS;
}

double pct_rank(double x, const std::vector<double>& values) {
  if (values.empty()) return nan_value();
  double below = 0, equal = 0;
  for (double v : values) {
    if (v < x) ++below;
    else if (v == x) ++equal;
  }
  return (below + 0.5 * equal) / static_cast<double>(values.size()) * 100.0;
}

std::optional<std::string> level_of(std::optional<double> t) {
  if (!t || !std::isfinite(*t)) return std::nullopt;
  if (*t < 20) return "freezing";
  if (*t < 40) return "cold";
  if (*t < 60) return "neutral";
  if (*t < 80) return "warm";
  return "hot";
}

double round_half_even(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // Scores, weights and temperatures are small: unless the scaled value lies
  // within its rounding error of a half, the double product already decides,
  // and k / 10^digits is the same correctly rounded double strtod would give.
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  if (digits >= 0 && digits <= 6) {
    double s = std::fabs(x) * kPow10[digits];
    if (s < 1e6) {
      double k = std::floor(s);
      double frac = s - k;
      if (std::fabs(frac - 0.5) > 1e-9) {
        if (frac > 0.5) k += 1;
        double v = k / kPow10[digits];
        return x < 0 ? -v : v;
      }
    }
  }
  // The exact decimal expansion of the binary value decides the tie.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.80f", std::fabs(x));
  std::string s(buf);
  std::size_t dot = s.find('.');
  std::string keep = s.substr(0, dot) + s.substr(dot + 1, digits);
  std::string rest = s.substr(dot + 1 + digits);
  int cmp = 0;  // rest against one half
  if (rest.empty() || rest[0] < '5') cmp = -1;
  else if (rest[0] > '5') cmp = 1;
  else cmp = rest.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
  bool up = cmp > 0 || (cmp == 0 && ((keep.back() - '0') % 2 == 1));
  if (up) {
    int i = static_cast<int>(keep.size()) - 1;
    while (i >= 0 && keep[i] == '9') keep[i--] = '0';
    if (i < 0) keep.insert(keep.begin(), '1');
    else ++keep[i];
  }
  std::string text = keep.substr(0, keep.size() - digits) + "." + keep.substr(keep.size() - digits);
  double v = std::strtod(text.c_str(), nullptr);
  return x < 0 ? -v : v;
}

RawTable cn_raws(const std::vector<BreadthRow>& rows) {
  RawTable t;
  std::size_t n = rows.size();
  t.dates.resize(n);
  t.cols.assign(CN_COMPS.size(), std::vector<double>(n, nan_value()));
  for (std::size_t i = 0; i < n; ++i) {
    const BreadthRow& r = rows[i];
    t.dates[i] = r.date;
    t.cols[0][i] = num(r.limit_up);
    t.cols[1][i] = num(r.limit_down);
    t.cols[2][i] = num(r.max_streak);
    double lu = num(r.limit_up), br = num(r.broken);
    if (lu + br > 0) t.cols[3][i] = br / (lu + br) * 100;
    t.cols[4][i] = num(r.prev_zt_avg_change_pct);
    double up = num(r.up), down = num(r.down);
    if (up + down > 0) t.cols[5][i] = up / (up + down) * 100;
    if (i >= 20) {
      double sum = 0;
      bool all = true;
      for (std::size_t k = i - 20; k < i; ++k) {
        double a = num(rows[k].amount);
        if (!std::isfinite(a)) {
          all = false;
          break;
        }
        sum += a;
      }
      double mean = sum / 20;
      if (all && mean > 0) t.cols[6][i] = num(r.amount) / mean;
    }
  }
  return t;
}

RawTable us_raws(const std::vector<BreadthRow>& rows, const std::vector<Comp>& comps) {
  RawTable t;
  std::size_t n = rows.size();
  t.dates.resize(n);
  t.cols.assign(comps.size(), std::vector<double>(n, nan_value()));
  for (std::size_t i = 0; i < n; ++i) {
    t.dates[i] = rows[i].date;
    if (!rows[i].components || rows[i].components->empty()) continue;
    auto j = parse_json_unordered(*rows[i].components);
    if (!j.is_array()) continue;
    for (const auto& e : j) {
      if (!e.is_object() || !e.contains("key") || !e["key"].is_string()) continue;
      std::string key = e["key"].get<std::string>();
      for (std::size_t c = 0; c < comps.size(); ++c) {
        if (comps[c].key == key && e.contains("raw") && e["raw"].is_number()) t.cols[c][i] = e["raw"].get<double>();
      }
    }
  }
  return t;
}

RawTable raws_for(std::string_view market, const std::vector<BreadthRow>& rows) {
  return market == "cn" ? cn_raws(rows) : us_raws(rows, comps_of(market));
}

Scored score_at(const RawTable& raws, std::size_t i, const std::vector<Comp>& comps) {
  Scored out;
  std::size_t from = i >= WINDOW - 1 ? i - (WINDOW - 1) : 0;
  double w_total = 0;
  std::vector<bool> scored(comps.size(), false);
  for (std::size_t c = 0; c < comps.size(); ++c) {
    schemas::SentimentComponent sc;
    sc.key = std::string(comps[c].key);
    sc.name = std::string(comps[c].name);
    double x = c < raws.cols.size() ? raws.cols[c][i] : nan_value();
    sc.raw = opt(x);
    if (std::isfinite(x)) {
      // pct_rank over the window's finite values, counted in place.
      std::size_t n = 0;
      double below = 0, equal = 0;
      for (std::size_t k = from; k <= i; ++k) {
        double v = raws.cols[c][k];
        if (!std::isfinite(v)) continue;
        ++n;
        if (v < x) ++below;
        else if (v == x) ++equal;
      }
      if (n >= MIN_HISTORY) {
        double r = (below + 0.5 * equal) / static_cast<double>(n) * 100.0;
        sc.score = round_half_even(comps[c].positive ? r : 100 - r, 1);
        scored[c] = true;
        w_total += comps[c].weight;
      }
    }
    out.components.push_back(std::move(sc));
  }
  if (w_total <= 0) return out;
  double t = 0;
  for (std::size_t c = 0; c < comps.size(); ++c) {
    if (!scored[c]) continue;
    double w = round_half_even(comps[c].weight / w_total, 4);
    out.components[c].weight = w;
    t += w * *out.components[c].score;
  }
  out.temperature = round_half_even(t, 1);
  return out;
}

std::string components_json(const std::vector<schemas::SentimentComponent>& comps) {
  // The text of the compact dump of an array of {key, name, raw, score,
  // weight} objects (keys in that order), written piece by piece: building
  // the objects cost more than the whole scoring.
  auto text = [](const std::string& v) {
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto number = [](std::optional<double> v) { return v ? nlohmann::json(*v).dump() : std::string("null"); };
  std::string out = "[";
  for (const auto& c : comps) {
    if (out.size() > 1) out += ',';
    out += "{\"key\":";
    out += text(c.key);
    out += ",\"name\":";
    out += text(c.name);
    out += ",\"raw\":";
    out += number(c.raw);
    out += ",\"score\":";
    out += number(c.score);
    out += ",\"weight\":";
    out += number(c.weight);
    out += '}';
  }
  out += ']';
  return out;
}

std::vector<BreadthRow> load_rows(Runtime& rt, std::string_view market) {
  Table t = rt.duck->df(
      "SELECT market, date, up, down, flat, limit_up, limit_down, broken, max_streak, amount, "
      "prev_zt_avg_change_pct, temperature, components FROM market_breadth_daily WHERE market = ? ORDER BY date",
      {market});
  std::vector<BreadthRow> rows(t.rows());
  const Column& d = t.col("date");
  const Column& comp = t.col("components");
  auto col = [&](const char* name) { return numbers(t, name); };
  auto up = col("up"), down = col("down"), flat = col("flat"), lu = col("limit_up"), ld = col("limit_down"),
       br = col("broken"), ms = col("max_streak"), am = col("amount"), pz = col("prev_zt_avg_change_pct"),
       te = col("temperature");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    BreadthRow& r = rows[i];
    r.market = std::string(market);
    r.date = static_cast<std::int32_t>(d.integer(i).value_or(0));
    r.up = opt(up[i]);
    r.down = opt(down[i]);
    r.flat = opt(flat[i]);
    r.limit_up = opt(lu[i]);
    r.limit_down = opt(ld[i]);
    r.broken = opt(br[i]);
    r.max_streak = opt(ms[i]);
    r.amount = opt(am[i]);
    r.prev_zt_avg_change_pct = opt(pz[i]);
    r.temperature = opt(te[i]);
    if (auto c = comp.text(i)) r.components = std::string(*c);
  }
  return rows;
}

std::int64_t recompute(Runtime& rt, std::string_view market, std::optional<std::int32_t> from) {
  std::vector<BreadthRow> rows = load_rows(rt, market);
  if (rows.empty()) return 0;
  RawTable raws = raws_for(market, rows);
  const auto& comps = comps_of(market);
  Column m("market", ColType::Text), d("date", ColType::Date), te("temperature", ColType::F64),
      co("components", ColType::Text);
  std::int64_t rescored = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (from && rows[i].date < *from) continue;
    Scored s = score_at(raws, i, comps);
    ++rescored;
    std::string json = components_json(s.components);
    // Trailing windows leave most stored days as they were: a day whose
    // stored score is already this one needs no write.
    if (same_value(rows[i].temperature, s.temperature) && rows[i].components == json) continue;
    m.push_text(std::string(market));
    d.push_int(rows[i].date);
    te.push(s.temperature ? *s.temperature : nan_value());
    co.push_text(std::move(json));
  }
  Table t({m, d, te, co});
  if (!t.empty()) rt.duck->upsert_df("market_breadth_daily", t, {"market", "date", "temperature", "components"});
  return rescored;
}

LiveRow live_cn_row(Runtime& rt, SysTime now) {
  LiveRow out;
  try {
    BreadthResult b = compute_cn_breadth(rt, nullptr, now);
    std::map<std::string, Table, std::less<>> pools;
    NamedMap<PartMeta> pool_parts;
    std::string ymd = yyyymmdd(b.breadth.date.days);
    for (const auto& [key, cap] : flowsync::POOLS) {
      FetchResult r = rt.router->fetch(cap, Json{{"date", ymd}});
      pools[std::string(key)] = r.df ? *r.df : Table();
      pool_parts.set("pool_" + std::string(key), part_of(r));
    }
    flowsync::PoolStats st = flowsync::stats_of(pools);
    BreadthRow row;
    row.market = "cn";
    row.date = b.breadth.date.days;
    row.up = static_cast<double>(b.breadth.up);
    row.down = static_cast<double>(b.breadth.down);
    row.flat = static_cast<double>(b.breadth.flat);
    row.amount = b.breadth.amount;
    row.limit_up = static_cast<double>(st.limit_up);
    row.limit_down = static_cast<double>(st.limit_down);
    row.broken = static_cast<double>(st.broken);
    if (st.max_streak) row.max_streak = static_cast<double>(*st.max_streak);
    row.prev_zt_avg_change_pct = st.prev_zt_avg_change_pct;
    out.row = row;
    out.parts.set("spot", b.meta);
    for (auto& [k, v] : pool_parts.items) out.parts.set(k, v);
  } catch (const QxError& e) {
    PartMeta live;
    live.stale = true;
    live.note = "盘中数据暂不可用：" + e.message();
    out.row.reset();
    out.parts = NamedMap<PartMeta>();
    out.parts.set("live", live);
  }
  return out;
}

std::string not_enough_note(Runtime& rt, std::string_view market) {
  if (market == "cn" && rt.securities) {
    Json p = sync::cn_backfill::progress(rt);
    std::int64_t done = p.value("done", std::int64_t{0}), total = p.value("total", std::int64_t{0});
    if (total > 0 && done < total) {
      return "A 股历史日线已回补 " + std::to_string(done) + "/" + std::to_string(total) + " 只，回补完成后计算情绪温度";
    }
  }
  return std::string(NOT_ENOUGH_NOTE);
}

std::vector<BreadthRow> ensure_history(Runtime& rt, std::string_view market, std::vector<BreadthRow> rows) {
  if (market != "us" && market != "hk") return rows;
  if (rows.size() >= MIN_HISTORY) return rows;
  {
    std::lock_guard lock(g_tried_mu);
    if (!g_tried.insert(std::string(market)).second) return rows;
  }
  try {
    if (backfill_bars_market(rt, market) > 0) {
      recompute(rt, market);
      return load_rows(rt, market);
    }
  } catch (const std::exception& e) {
    sentiment_log.error("sentiment: deriving {} history failed: {}", market, e.what());
  }
  return rows;
}

void reset_tried_markets() {
  std::lock_guard lock(g_tried_mu);
  g_tried.clear();
}

SentimentAnswer build_sentiment(Runtime& rt, std::string_view market, int days, std::optional<SysTime> now_arg) {
  if (market != "cn" && market != "us" && market != "hk") {
    throw bad_request("market 取值应为 cn、us、hk", Json{{"market", market}});
  }
  SysTime now = now_arg ? *now_arg : rt.now();
  std::vector<BreadthRow> rows = ensure_history(rt, market, load_rows(rt, market));
  NamedMap<PartMeta> parts;
  bool laid_live = false;
  if (market == "cn") {
    Phase ph = market_phase("cn", now);
    if (ph == Phase::open || ph == Phase::lunch) {
      LiveRow live = live_cn_row(rt, now);
      parts = live.parts;
      if (live.row) {
        std::erase_if(rows, [&](const BreadthRow& r) { return r.date == live.row->date; });
        rows.push_back(*live.row);
        laid_live = true;
      }
    }
  }
  std::optional<std::int32_t> latest_stored;
  if (!rows.empty()) {
    std::size_t stored_n = rows.size() - (laid_live ? 1 : 0);
    if (stored_n > 0) latest_stored = rows[stored_n - 1].date;
  }
  const auto& comps = comps_of(market);
  SentimentAnswer a;
  a.data.market = std::string(market);
  if (rows.empty()) {
    a.data.date.days = last_session_date(market, now);
    for (const auto& c : comps) a.data.components.push_back({std::string(c.key), std::string(c.name), {}, {}, 0});
    parts.set("db", db_meta(std::nullopt, "cn"));
    a.meta = merge_meta(parts, not_enough_note(rt, market));
    return a;
  }
  RawTable raws = raws_for(market, rows);
  Scored s = score_at(raws, rows.size() - 1, comps);
  a.data.date.days = rows.back().date;
  a.data.temperature = s.temperature;
  a.data.level = level_of(s.temperature);
  a.data.components = std::move(s.components);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    if (rows[i].temperature) a.data.history.push_back({IsoDate{rows[i].date}, *rows[i].temperature});
  }
  if (s.temperature) a.data.history.push_back({IsoDate{rows.back().date}, *s.temperature});
  if (a.data.history.size() > static_cast<std::size_t>(days)) {
    a.data.history.erase(a.data.history.begin(), a.data.history.end() - days);
  }
  parts.set("db", db_meta(latest_stored, "cn"));
  std::optional<std::string> note;
  if (!s.temperature) note = not_enough_note(rt, market);
  a.meta = merge_meta(parts, note);
  return a;
}

}  // namespace qx::market
