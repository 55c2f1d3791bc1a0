// Opportunity radar route (/api/v1/opportunities): reads stored data only.
#include "api/common.h"
#include "api/routers.h"
#include "schemas/futures.h"
#include "services/derivatives/radar.h"

namespace qx::api {

void add_opportunities_routes(RouteGroup& g) {
  g.get("/radar", [](const Call& call) {
     Envelope<schemas::Radar> e;
     e.data = derivatives::radar(call.rt);
     return e;
   }).summary("机会雷达：各类不常看的信号汇总（只读本地数据）");
}

}  // namespace qx::api
