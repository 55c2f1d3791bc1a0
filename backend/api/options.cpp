// Option routes (/api/v1/options): underlyings, expiries, term structure,
// chains, IV history, the on-demand snapshot refresh, the sell-put screen,
// the sell-put pool and the wheel ledger. Thin wrappers over the option
// services; nothing here places orders.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/task_registry.h"
#include "schemas/options.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/options_snap.h"
#include "services/derivatives/options_vol.h"
#include "services/derivatives/sell_put.h"
#include "services/derivatives/wheel.h"

namespace qx::api {
namespace {

using namespace qx::schemas;

template <class T>
Envelope<T> with_part(T data, const PartMeta& part) {
  return envelope(std::move(data), meta_of(part));
}

// Whether the JSON body names the member (a member sent as null counts).
bool body_has(const Call& call, std::string_view member) {
  Json body = parse_json(call.request.body);
  return body.is_object() && body.contains(std::string(member));
}

std::string submit_snapshots(Runtime& rt, const std::vector<std::string>& underlyings) {
  Json params{{"underlyings", underlyings}};
  if (rt.scheduler) return rt.scheduler->submit(options::SNAP_TASK, std::move(params));
  if (!rt.jobs || !rt.registry().enabled(options::SNAP_TASK)) throw internal_error();
  return sched::submit_task(*rt.jobs, rt.registry(), &rt, options::SNAP_TASK, std::move(params));
}

}  // namespace

void add_options_routes(RouteGroup& g) {
  g.get("/underlyings", [](const Call& call, const UnderlyingsQuery& q) {
     return plain(options::underlyings(call.rt, q.market));
   }).summary("期权标的列表");
  g.get("/expiries", [](const Call& call, const UnderlyingQuery& q) {
     auto [list, part] = options::expiries(call.rt, q.underlying);
     return with_part(std::move(list), part);
   }).summary("期权到期日");
  g.get("/term", [](const Call& call, const UnderlyingQuery& q) {
     auto [term, part] = options::term_structure(call.rt, q.underlying);
     return with_part(std::move(term), part);
   }).summary("IV 期限结构");
  g.get("/chain", [](const Call& call, const ChainQuery& q) {
     std::optional<std::int32_t> expiry;
     if (q.expiry) expiry = q.expiry->days;
     auto [chain, part] = options::get_chain(call.rt, q.underlying, expiry, q.cp, false);
     return with_part(std::move(chain), part);
   }).summary("期权链");
  g.get("/iv/{underlying}", [](const Call& call, const IvQuery& q) {
     options::market_of(q.underlying);
     return plain(options::iv_history(call.rt, q.underlying, q.days));
   }).summary("IV 历史");
  g.post("/snapshots/refresh",
         [](const Call& call, const NoParams&, const std::optional<SnapshotRefreshIn>& body) {
           std::vector<std::string> list;
           if (body && body->underlyings) {
             list = *body->underlyings;
           } else {
             list = options::us_scope(call.rt);
             for (const auto& u : options::CN_UNDERLYINGS) list.emplace_back(u.symbol);
           }
           for (const auto& u : list) options::market_of(u);
           return plain(JobRef{submit_snapshots(call.rt, list)});
         })
      .summary("刷新期权链快照");
  g.get("/sellput", [](const Call& call, const SellPutParams& p) {
     if (p.dte_min > p.dte_max || p.delta_min > p.delta_max) {
       throw bad_request("区间下限不能大于上限", Json{{"dte_min", p.dte_min},
                                                        {"dte_max", p.dte_max},
                                                        {"delta_min", p.delta_min},
                                                        {"delta_max", p.delta_max}});
     }
     auto [result, part] = options::screen(call.rt, p);
     return with_part(std::move(result), part);
   }).summary("Sell Put 筛选");
  g.get("/pool", [](const Call& call) { return plain(options::pool_list(call.rt)); }).summary("Sell Put 股票池");
  g.post("/pool", [](const Call& call, const NoParams&, const PoolIn& in) {
     return plain(options::pool_upsert(call.rt, in.symbol, in.max_contracts, in.max_capital, in.note));
   }).summary("加入或修改股票池");
  g.del("/pool/{symbol}", [](const Call& call, const PoolPath& p) {
     options::pool_delete(call.rt, p.symbol);
     return plain(Empty{});
   }).summary("移出股票池");
  g.get("/wheel", [](const Call& call, const WheelListQuery& q) {
     return plain(options::WheelService(call.rt).list(q.status));
   }).summary("Wheel 记录");
  g.post("/wheel", [](const Call& call, const NoParams&, const WheelCycleIn& in) {
     return plain(options::WheelService(call.rt).create(in.symbol, in.note));
   }).summary("新建 Wheel 周期");
  g.patch("/wheel/{cycle_id}", [](const Call& call, const CyclePath& p, const WheelCyclePatch& in) {
     return plain(options::WheelService(call.rt).patch(p.cycle_id, in.status, in.note, body_has(call, "note")));
   }).summary("修改 Wheel 周期");
  g.del("/wheel/{cycle_id}", [](const Call& call, const CyclePath& p) {
     options::WheelService(call.rt).delete_(p.cycle_id);
     return plain(Empty{});
   }).summary("删除 Wheel 周期");
  g.post("/wheel/{cycle_id}/legs", [](const Call& call, const CyclePath& p, const WheelLegIn& in) {
     return plain(options::WheelService(call.rt).add_leg(p.cycle_id, in));
   }).summary("添加 Wheel 记录");
  g.del("/wheel/{cycle_id}/legs/{leg_id}", [](const Call& call, const LegPath& p) {
     return plain(options::WheelService(call.rt).delete_leg(p.cycle_id, p.leg_id));
   }).summary("删除 Wheel 记录");
}

}  // namespace qx::api
