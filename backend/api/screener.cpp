// Screener routes (/api/v1/screener): the field catalogue, and the market
// views of screener_market.cpp.
#include <optional>
#include <string_view>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "schemas/screener.h"
#include "services/screener/fields.h"

namespace qx::api {

void add_screener_routes(RouteGroup& g) {
  g.get("/fields", [](const Call& call, const schemas::FieldsQuery& q) {
     if (!call.rt.duck) throw internal_error();
     std::optional<std::string_view> market;
     if (q.market) market = *q.market;
     return envelope(call.rt, "db", screener::field_defs(*call.rt.duck, market));
   }).summary("可用的选股字段");
  add_screener_market_routes(g);
}

}  // namespace qx::api
