// System routes (/api/v1/system): status, data sources, network, logs.
// The routes themselves come with the system-routes work; /health is mounted
// by the application outside /api/v1.
#include "api/routers.h"

namespace qx::api {

void add_system_routes(RouteGroup& g) { (void)g; }

}  // namespace qx::api
