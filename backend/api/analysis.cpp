// Analysis routes (/api/v1/analysis): the signal gauge and the one-click
// analyses. The gauge is declared first so that "rating" is never read as an
// analysis type.
#include "api/routers.h"
#include "core/app/envelope.h"
#include "core/app/routes.h"
#include "core/app/runtime.h"
#include "schemas/analysis.h"
#include "services/analysis/analysis_service.h"

namespace qx::api {

void add_analysis_routes(RouteGroup& g) {
  g.get("/rating", [](const Call& call, const schemas::RatingQuery& q) {
     analysis::RatingAnswer a =
         analysis::run_rating(call.rt, q.symbol, schema::text_of(q.period), call.rt.now());
     return Envelope<schemas::Rating>{std::move(a.data), std::move(a.meta)};
   }).summary("综合信号仪表");

  g.get("/{type}", [](const Call& call, const schemas::AnalysisQuery& q) {
     std::optional<std::string_view> params;
     if (q.params) params = *q.params;
     analysis::AnalysisAnswer a =
         analysis::run_analysis(call.rt, schema::text_of(q.type), q.symbol, schema::text_of(q.period),
                                schema::text_of(q.adjust), params, call.rt.now());
     return Envelope<schemas::AnalysisResult>{*a.data, std::move(a.meta)};
   }).summary("一键分析");
}

}  // namespace qx::api
