#include "services/market/heatmap_boards.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/app/runtime.h"
#include "core/base/tz.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "services/derivatives/varieties.h"
#include "services/market/market_common.h"

namespace qx::market {
namespace {

struct EtfRule {
  const char* code;
  const char* name;
  std::vector<const char*> keywords;
};
const std::vector<EtfRule>& etf_rules() {
  static const std::vector<EtfRule> rules = {
      {"money", "货币", {"货币", "现金", "快线", "日利", "添益"}},
      {"bond", "债券", {"国债", "债", "信用", "可转债", "短融"}},
      {"cross", "跨境", {"纳指", "标普", "恒生", "港股", "香港", "日经", "德国", "法国", "美国", "中概", "海外"}},
      {"commodity", "商品", {"黄金", "白银", "豆粕", "有色", "能源化工", "原油"}},
      {"broad", "宽基", {"300", "500", "1000", "50", "180", "创业板", "科创", "中证", "上证", "深证", "A50", "A500"}},
  };
  return rules;
}

constexpr std::size_t ETF_TOP = 300;

const std::pair<std::string_view, std::string_view> kRegionNote[] = {
    {"jp", "日本：各行业市值前 15 的公司（Yahoo 筛选器，约 20 分钟延迟）"},
    {"kr", "韩国：各行业市值前 15 的公司，不含优先股（Yahoo 筛选器，约 20 分钟延迟）"}};

void refuse_unless(bool ok, const char* message, std::string_view period, std::string_view metric) {
  if (!ok) throw bad_request(message, Json{{"period", period}, {"metric", metric}});
}

}  // namespace

std::pair<std::string, std::string> etf_group(std::string_view name) {
  for (const auto& r : etf_rules()) {
    for (const char* k : r.keywords) {
      if (name.find(k) != std::string_view::npos) return {r.code, r.name};
    }
  }
  return {"theme", "行业主题"};
}

HeatmapAnswer build_etf(Runtime& rt, std::string_view period, std::string_view metric, SysTime now) {
  refuse_unless(metric != "main_net" && metric != "turnover", "ETF 不支持该颜色指标", period, metric);
  refuse_unless(period == "1d", "ETF 热力图只支持当日", period, metric);
  FetchResult r = rt.router->fetch("cn.etf_spot");
  static const Table kEmpty;
  const Table& df = r.df ? *r.df : kEmpty;
  std::vector<std::string> sym = texts(df, "symbol"), name = texts(df, "name");
  std::vector<double> amount = numbers(df, "amount"), chg = numbers(df, "change_pct"), price = numbers(df, "price");
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < sym.size(); ++i) if (amount[i] > 0) idx.push_back(i);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return amount[a] > amount[b]; });
  if (idx.size() > ETF_TOP) idx.resize(ETF_TOP);
  std::vector<TileRow> rows;
  for (std::size_t i : idx) {
    auto [code, gname] = etf_group(name[i]);
    if (code == "money") continue;
    TileRow t;
    t.symbol = sym[i];
    t.name = name[i];
    t.group_code = code;
    t.group_name = gname;
    t.size = amount[i];
    t.value = metric == "change" ? chg[i] : amount[i];
    t.change_pct = chg[i];
    t.price = price[i];
    t.extra = {amount[i]};
    rows.push_back(std::move(t));
  }
  HeatmapAnswer a;
  a.data.market = "etf";
  a.data.universe = "top300";
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);
  a.data.unit = metric == "change" ? "pct" : "CNY";
  a.data.unavailable_metrics = {"main_net", "turnover"};
  a.data.as_of_date.days = current_session_date("cn", r.as_of.instant);
  finish_board(a, std::move(rows), metric, period, {"amount"});
  NamedMap<PartMeta> parts;
  parts.set("spot", part_of(r));
  a.meta = merge_meta(parts, std::string("ETF 面积为成交额"));
  (void)now;
  return a;
}

HeatmapAnswer build_crypto(Runtime& rt, std::string_view period, std::string_view metric, SysTime now) {
  refuse_unless(metric == "change" && period == "1d", "加密货币热力图只支持当日涨跌幅", period, metric);
  FetchResult r = rt.router->fetch("crypto.spot", Json{{"limit", 100}});
  static const Table kEmpty;
  const Table& df = r.df ? *r.df : kEmpty;
  std::vector<std::string> sym = texts(df, "symbol"), name = texts(df, "name");
  std::vector<double> cap = numbers(df, "market_cap"), chg = numbers(df, "change_pct"), price = numbers(df, "price"),
                      vol = numbers(df, "volume_24h");
  std::vector<TileRow> rows;
  for (std::size_t i = 0; i < sym.size(); ++i) {
    TileRow t;
    t.symbol = sym[i];
    t.name = name[i].empty() ? sym[i] : name[i];
    t.group_code = "crypto";
    t.group_name = "加密货币";
    t.size = cap[i];
    t.value = chg[i];
    t.change_pct = chg[i];
    t.price = price[i];
    t.extra = {cap[i], vol[i]};
    rows.push_back(std::move(t));
  }
  HeatmapAnswer a;
  a.data.market = "crypto";
  a.data.universe = "top100";
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);
  a.data.unavailable_metrics = {"amount", "main_net", "turnover"};
  a.data.as_of_date.days = static_cast<std::int32_t>(std::floor(to_micros(now) / 86400e6));
  a.data.missing_size_count = drop_unsized(rows);
  finish_board(a, std::move(rows), metric, period, {"market_cap", "volume_24h"});
  a.meta = meta_of(part_of(r), std::string("涨跌幅为最近 24 小时；加密货币和永续合约波动极大，可能在短时间内损失全部本金"));
  return a;
}

HeatmapAnswer build_region(Runtime& rt, std::string_view market, std::string_view period, std::string_view metric,
                           SysTime now) {
  refuse_unless(period == "1d", "日韩热力图只支持当日", period, metric);
  refuse_unless(metric == "change" || metric == "amount", "日韩热力图只支持涨跌幅和成交额", period, metric);
  FetchResult r = rt.router->fetch("gl.region_top", Json{{"region", market}});
  static const Table kEmpty;
  const Table& df = r.df ? *r.df : kEmpty;
  std::vector<std::string> sym = texts(df, "symbol"), name = texts(df, "name"), sector = texts(df, "sector");
  std::vector<double> mv = numbers(df, "total_mv"), chg = numbers(df, "change_pct"), price = numbers(df, "price"),
                      amount = numbers(df, "amount"), pe = numbers(df, "pe"), pef = numbers(df, "pe_forward");
  std::vector<TileRow> rows;
  for (std::size_t i = 0; i < sym.size(); ++i) {
    TileRow t;
    t.symbol = sym[i];
    t.name = name[i].empty() ? sym[i] : name[i];
    t.group_code = sector[i];
    t.group_name = sector[i];
    t.size = mv[i];
    t.value = metric == "change" ? chg[i] : amount[i];
    t.change_pct = chg[i];
    t.price = price[i];
    t.extra = {mv[i], pe[i], pef[i]};
    rows.push_back(std::move(t));
  }
  HeatmapAnswer a;
  a.data.market = std::string(market);
  a.data.universe = "top_by_sector";
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);
  a.data.unit = metric == "change" ? "pct" : (market == "jp" ? "JPY" : "KRW");
  a.data.unavailable_metrics = {"main_net", "turnover"};
  PartMeta part = part_of(r);
  a.data.as_of_date.days = market_date(r.as_of.instant, market);
  a.data.missing_size_count = drop_unsized(rows);
  finish_board(a, std::move(rows), metric, period, {"total_mv", "pe", "pe_forward"});
  std::string note;
  for (const auto& [m, n] : kRegionNote) if (m == market) note = std::string(n);
  NamedMap<PartMeta> parts;
  parts.set("spot", part);
  a.meta = merge_meta(parts, note);
  (void)now;
  return a;
}

}  // namespace qx::market

namespace qx::market {
namespace {

const std::pair<std::string_view, std::string_view> kSectorNames[] = {
    {"black", "黑色"}, {"nonferrous", "有色"}, {"precious", "贵金属"},
    {"energy_chem", "能化"}, {"agri", "农产品"}, {"new_energy", "新能源"}};

std::optional<std::string> sector_name(std::string_view code) {
  for (const auto& [c, n] : kSectorNames) if (c == code) return std::string(n);
  return std::nullopt;
}

}  // namespace

HeatmapAnswer build_commodity(Runtime& rt, std::string_view period, std::string_view metric, SysTime now) {
  refuse_unless(metric == "change", "大宗商品热力图只支持涨跌幅", period, metric);
  refuse_unless(period == "1d", "大宗商品热力图只支持当日", period, metric);
  std::vector<derivatives::Variety> domestic;
  for (auto& v : derivatives::load_varieties()) {
    if (v.is_financial() || !sector_name(v.sector)) continue;
    domestic.push_back(std::move(v));
  }
  NamedMap<PartMeta> parts;
  std::vector<std::string> notes;
  std::vector<TileRow> dom_rows, intl_rows;
  if (!domestic.empty()) {
    Json codes = Json::array();
    for (const auto& v : domestic) {
      auto colon = v.main_symbol.find(':');
      codes.push_back(colon == std::string::npos ? v.main_symbol : v.main_symbol.substr(colon + 1));
    }
    SpotPart cf = fetch_part(rt, "cf.main_spot", Json{{"codes", codes}, {"market", "CF"}}, "国内期货行情暂不可用：");
    parts.set("cf", cf.part);
    const Table& df = cf.df();
    auto at = std::unordered_map<std::string, std::size_t>();
    std::vector<std::string> sym = texts(df, "symbol");
    for (std::size_t i = 0; i < sym.size(); ++i) at.emplace(sym[i], i);
    std::vector<double> price = numbers(df, "price"), chg = numbers(df, "change_pct"), oi = numbers(df, "oi");
    for (const auto& v : domestic) {
      TileRow t;
      t.symbol = v.main_symbol;
      t.name = v.name;
      t.group_code = v.sector;
      t.group_name = *sector_name(v.sector);
      t.price = t.change_pct = t.value = nan_value();
      double oi_value = nan_value();
      if (auto it = at.find(v.main_symbol); it != at.end()) {
        t.price = price[it->second];
        t.change_pct = t.value = chg[it->second];
        oi_value = oi[it->second] * t.price * (v.multiplier ? *v.multiplier : nan_value());
      }
      t.size = oi_value;
      t.extra = {oi_value};
      dom_rows.push_back(std::move(t));
    }
  }
  SpotPart gl = fetch_part(rt, "gl.commodity_spot", Json(nullptr), "国际大宗行情暂不可用：");
  parts.set("gl", gl.part);
  {
    const Table& df = gl.df();
    std::vector<std::string> sym = texts(df, "symbol"), name = texts(df, "name");
    std::vector<double> price = numbers(df, "price"), chg = numbers(df, "change_pct");
    for (std::size_t i = 0; i < sym.size(); ++i) {
      TileRow t;
      t.symbol = sym[i];
      t.name = name[i].empty() ? sym[i] : name[i];
      t.group_code = "intl";
      t.group_name = "国际";
      t.price = price[i];
      t.change_pct = t.value = chg[i];
      t.extra = {nan_value()};
      intl_rows.push_back(std::move(t));
    }
  }
  HeatmapAnswer a;
  a.data.market = "commodity";
  a.data.universe = "main";
  a.data.period = std::string(period);
  a.data.metric = std::string(metric);
  a.data.unavailable_metrics = {"amount", "main_net", "turnover"};
  a.data.as_of_date.days = current_session_date("cn", now);
  if (!derivatives::all_specs_verified(&domestic)) {
    for (auto& t : dom_rows) t.size = 1;
    for (auto& t : intl_rows) t.size = 1;
    if (!domestic.empty()) notes.emplace_back(derivatives::UNVERIFIED_NOTE);
  } else {
    a.data.missing_size_count = drop_unsized(dom_rows);
    std::vector<double> sizes;
    for (const auto& t : dom_rows) sizes.push_back(t.size);
    std::sort(sizes.begin(), sizes.end());
    double median = nan_value();
    if (!sizes.empty()) {
      std::size_t m = sizes.size() / 2;
      median = sizes.size() % 2 ? sizes[m] : (sizes[m - 1] + sizes[m]) / 2;
    }
    if (!(median > 0)) median = 1;
    for (auto& t : intl_rows) t.size = median;
    if (a.data.missing_size_count > 0) {
      notes.push_back(std::to_string(a.data.missing_size_count) + " 个品种缺持仓数据未显示");
    }
  }
  std::vector<TileRow> rows = std::move(dom_rows);
  for (auto& t : intl_rows) rows.push_back(std::move(t));
  finish_board(a, std::move(rows), metric, period, {"oi_value"});
  a.meta = merge_meta(parts, join_notes(notes));
  return a;
}

}  // namespace qx::market
