// Tracked-investor routes (/api/v1/gurus): the list, suggestions, CIK checks
// and institution search, adding, changing and removing investors, their
// holdings, the consensus and the mainland holder search. The fixed paths
// are declared before the paths with {guru_id}, which would claim them.
#include "api/common.h"
#include "api/routers.h"
#include "schemas/gurus.h"
#include "services/screener/gurus.h"
#include "services/screener/holdings.h"

namespace qx::api {

namespace {

template <class T>
Envelope<T> guru_answer(const Runtime& rt, std::string_view source, T data, std::optional<std::string> note = {}) {
  Envelope<T> e = envelope(rt, source, std::move(data));
  e.meta.note = std::move(note);
  return e;
}

std::optional<std::int32_t> guru_day(const std::optional<IsoDate>& d) {
  return d ? std::optional<std::int32_t>(d->days) : std::nullopt;
}

}  // namespace

void add_gurus_routes(RouteGroup& g) {
  namespace gu = screener::gurus;
  namespace ho = screener::holdings;

  g.get("", [](const Call& call, const schemas::GuruListQuery& q) {
     std::optional<std::string> note;
     if (!gu::has_user_agent(call.rt)) note = std::string(gu::NO_UA_NOTE);
     return guru_answer(call.rt, "db", gu::list_gurus(call.rt, q.kind), note);
   }).summary("关注的大佬");

  g.get("/suggested", [](const Call& call) {
     return guru_answer(call.rt, "db", gu::suggested(call.rt));
   }).summary("可添加的大佬建议");

  g.get("/verify-cik", [](const Call& call, const schemas::CikQuery& q) {
     return guru_answer(call.rt, gu::SEC_SOURCE, gu::verify_cik(call.rt, q.cik));
   }).summary("核对 SEC CIK");

  g.get("/search-us", [](const Call& call, const schemas::GuruSearchQuery& q) {
     return guru_answer(call.rt, gu::SEC_SOURCE, gu::search_us(call.rt, q.q));
   }).summary("按名称搜索 SEC 机构");

  g.get("/consensus", [](const Call& call, const schemas::ConsensusQuery& q) {
     ho::ConsensusAnswer a = ho::consensus(call.rt, guru_day(q.period), q.min_gurus);
     std::string note = a.period ? "报告期 " + iso_date(*a.period) : std::string("还没有 13F 数据");
     note += "；" + std::string(ho::US_DELAY);
     return guru_answer(call.rt, ho::US_SOURCE, std::move(a.rows), note);
   }).summary("大佬共识持仓");

  g.get("/cn-holders", [](const Call& call, const schemas::CnHoldersQuery& q) {
     return guru_answer(call.rt, ho::CN_SOURCE, ho::cn_holders(call.rt, q.holder_type, q.q, guru_day(q.report_date)),
                   std::string(ho::CN_SCOPE_NOTE));
   }).summary("十大流通股东搜索");

  g.get("/cn-holder-types", [](const Call& call, const schemas::CnHolderTypesQuery& q) {
     return guru_answer(call.rt, ho::CN_SOURCE, ho::cn_holder_types(call.rt, guru_day(q.report_date)));
   }).summary("十大流通股东类型");

  g.post("", [](const Call& call, const NoParams&, const schemas::GuruIn& body) {
     return guru_answer(call.rt, "db", gu::create(call.rt, body.kind, body.name, body.key));
   }).summary("添加大佬");

  g.get("/{guru_id}/holdings", [](const Call& call, const schemas::GuruHoldingsQuery& q) {
     ho::HoldingsAnswer a = ho::holdings(call.rt, q.guru_id, guru_day(q.period));
     const std::string_view source = a.data.currency == "USD" ? ho::US_SOURCE : ho::CN_SOURCE;
     return guru_answer(call.rt, source, std::move(a.data), std::move(a.note));
   }).summary("大佬持仓");

  g.patch("/{guru_id}", [](const Call& call, const schemas::GuruPath& p, const schemas::GuruPatch& body) {
     return guru_answer(call.rt, "db", gu::update(call.rt, p.guru_id, body.name, body.enabled));
   }).summary("修改大佬");

  g.del("/{guru_id}", [](const Call& call, const schemas::GuruPath& p) {
     gu::remove(call.rt, p.guru_id);
     return guru_answer(call.rt, "db", Empty{});
   }).summary("删除大佬");
}

}  // namespace qx::api
