// The route groups of the HTTP API (ROUTERS): name, prefix under /api/v1 and
// the function that adds the group's routes, in mounting order. Routes are
// matched in this order and the first match wins. A group whose subsystem is
// not built yet has no function (no routes).
// Each group's function lives in its own file of this folder (system.cpp, ...):
// to give a group its routes, write add_<group>_routes(RouteGroup&) in
// <group>.cpp (see core/app/routes.h for declaring routes), declare it below,
// name it in the group's row of routers.cpp and add the file to CMakeLists.txt.
#pragma once
#include <span>

#include "core/app/routes.h"

namespace qx::api {

// The 31 groups in mounting order; pass to create_app.
std::span<const RouteGroupDef> routers();

void add_system_routes(RouteGroup& g);
void add_settings_routes(RouteGroup& g);
void add_secrets_routes(RouteGroup& g);
void add_jobs_routes(RouteGroup& g);
void add_sync_routes(RouteGroup& g);
void add_analysis_routes(RouteGroup& g);
void add_chart_routes(RouteGroup& g);
void add_search_routes(RouteGroup& g);
void add_securities_routes(RouteGroup& g);
void add_quotes_routes(RouteGroup& g);
void add_stock_routes(RouteGroup& g);
void add_market_routes(RouteGroup& g);
void add_news_routes(RouteGroup& g);
// GET /{symbol}/news of the stock group (a stock's news page, in news.cpp).
void add_stock_news_route(RouteGroup& g);
void add_watchlist_routes(RouteGroup& g);
void add_options_routes(RouteGroup& g);
void add_portfolio_routes(RouteGroup& g);
void add_alerts_routes(RouteGroup& g);
void add_decisions_routes(RouteGroup& g);
void add_reports_routes(RouteGroup& g);
void add_journal_routes(RouteGroup& g);
void add_futures_routes(RouteGroup& g);
void add_crypto_routes(RouteGroup& g);
void add_opportunities_routes(RouteGroup& g);
void add_screener_routes(RouteGroup& g);
void add_pm_routes(RouteGroup& g);
// Sectors, sector flows, rotation and popularity of the screener group (in
// screener_market.cpp), and GET /{symbol}/heat of the stock group.
void add_screener_market_routes(RouteGroup& g);
void add_stock_heat_route(RouteGroup& g);
void add_calendar_routes(RouteGroup& g);
void add_gurus_routes(RouteGroup& g);
void add_ai_routes(RouteGroup& g);
void add_backtest_routes(RouteGroup& g);
void add_strategies_routes(RouteGroup& g);
void add_versions_routes(RouteGroup& g);

}  // namespace qx::api
