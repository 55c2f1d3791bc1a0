#include "services/market/sector_flow.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "data/router/source_router.h"
#include "services/market/heatmap.h"
#include "services/market/market_common.h"

namespace qx::market {
namespace {

SectorFlowAnswer net_list(Runtime& rt, std::string_view kind, std::string_view period) {
  if (kind != "industry" && kind != "concept") throw bad_request("kind 取值应为 industry、concept", Json{{"kind", kind}});
  static const char* kPeriods[] = {"1d", "3d", "5d", "10d", "20d"};
  if (std::find(std::begin(kPeriods), std::end(kPeriods), period) == std::end(kPeriods)) {
    throw bad_request("period 取值应为 1d、3d、5d、10d、20d", Json{{"period", period}});
  }
  FetchResult r = rt.router->fetch(kind == "industry" ? "cn.industry_flow" : "cn.concept_flow",
                                   Json{{"period", period}});
  static const Table kEmpty;
  const Table& df = r.df ? *r.df : kEmpty;
  std::vector<std::string> name = texts(df, "name");
  std::vector<double> chg = numbers(df, "change_pct"), inflow = numbers(df, "inflow"), outflow = numbers(df, "outflow"),
                      net = numbers(df, "net"), count = numbers(df, "count"), lchg = numbers(df, "leader_change_pct");
  const Column* leader = df.find("leader");
  std::vector<std::size_t> idx(df.rows());
  std::iota(idx.begin(), idx.end(), 0);
  // Unknown net sorts last.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    double x = std::isfinite(net[a]) ? net[a] : -INFINITY, y = std::isfinite(net[b]) ? net[b] : -INFINITY;
    return x > y;
  });
  SectorFlowAnswer out;
  out.data.market = "cn";
  out.data.kind = std::string(kind);
  out.data.period = std::string(period);
  out.data.basis = "net";
  out.data.currency = "CNY";
  double total = 0;
  for (std::size_t i : idx) {
    schemas::SectorFlowItem it;
    it.name = name[i];
    it.change_pct = opt(chg[i]);
    it.net = opt(net[i]);
    it.inflow = opt(inflow[i]);
    it.outflow = opt(outflow[i]);
    if (std::isfinite(count[i])) it.count = static_cast<std::int64_t>(count[i]);
    if (leader && leader->type == ColType::Text) {
      if (auto t = leader->text(i)) it.leader = std::string(*t);
    }
    it.leader_change_pct = opt(lchg[i]);
    if (std::isfinite(net[i])) total += net[i];
    out.data.items.push_back(std::move(it));
  }
  out.data.total_net = total;
  NamedMap<PartMeta> parts;
  parts.set("flow", part_of(r));
  out.meta = merge_meta(parts, std::string(CN_NOTE));
  return out;
}

SectorFlowAnswer amount_list(Runtime& rt, std::string_view market, std::string_view period) {
  bool region = market == "jp" || market == "kr";
  if (region ? period != "1d" : (period != "1d" && period != "5d")) {
    throw bad_request(region ? "period 取值应为 1d" : "period 取值应为 1d、5d", Json{{"period", period}});
  }
  std::string_view universe = market == "us" ? "sp500" : "hs300";
  HeatmapPtr amount = build_heatmap(rt, market, universe, period, "amount");
  HeatmapPtr change = build_heatmap(rt, market, universe, period, "change");
  struct Row {
    std::string name;
    double value;
    std::int64_t count;
  };
  std::vector<Row> rows;
  for (const auto& g : amount->data.groups) {
    if (g.value && *g.value != 0 && std::isfinite(*g.value)) rows.push_back({g.name, *g.value, g.count});
  }
  double total = 0;
  for (const auto& r : rows) total += r.value;
  if (total == 0) total = 1;
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.value > b.value; });
  SectorFlowAnswer out;
  out.data.market = std::string(market);
  out.data.kind = "industry";
  out.data.period = std::string(period);
  out.data.basis = "amount";
  out.data.currency = market == "us" ? "USD" : market == "hk" ? "HKD" : market == "jp" ? "JPY" : "KRW";
  for (const auto& r : rows) {
    schemas::SectorFlowItem it;
    it.name = r.name;
    for (const auto& g : change->data.groups) {
      if (g.name == r.name) {
        it.change_pct = g.value;
        break;
      }
    }
    it.amount = r.value;
    it.share_pct = r.value / total * 100;
    it.count = r.count;
    out.data.items.push_back(std::move(it));
  }
  out.meta = amount->meta;  // a copy: the cached board keeps its own note
  out.meta.note = std::string(AMOUNT_NOTE);
  return out;
}

}  // namespace

SectorFlowAnswer build_sector_flow(Runtime& rt, std::string_view market, std::string_view kind,
                                   std::string_view period) {
  if (market == "cn") return net_list(rt, kind, period);
  if (market == "hk" || market == "us" || market == "jp" || market == "kr") return amount_list(rt, market, period);
  throw bad_request("market 取值应为 cn、hk、us、jp、kr", Json{{"market", market}});
}

}  // namespace qx::market
