// The event calendar route (/api/v1/calendar): the events of a date range by
// type, scope and market, in the envelope with an empty meta.
#include "api/routers.h"
#include "data/sync/common.h"
#include "schemas/calendar.h"
#include "services/screener/calendar.h"

namespace qx::api {

void add_calendar_routes(RouteGroup& g) {
  g.get("/calendar", [](const Call& call, const schemas::CalendarQuery& q) {
     namespace cal = screener::calendar;
     cal::QueryArgs a;
     if (q.start) a.start = q.start->days;
     if (q.end) a.end = q.end->days;
     if (q.types) a.types = cal::parse_types(*q.types);
     a.scope = q.scope;
     a.market = q.market;
     a.today = sync::today_cn(call.rt);
     Envelope<std::vector<schemas::CalendarEvent>> e;
     e.data = cal::query(call.rt, a);
     return e;
   }).summary("事件日历");
}

}  // namespace qx::api
