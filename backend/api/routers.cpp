#include "api/routers.h"

#include <array>

namespace qx::api {

namespace {
// Mounting order is part of the API: a path claimed by an earlier group wins.
constexpr std::array<RouteGroupDef, 31> kRouters = {{
    {"system", "/system", add_system_routes},
    {"settings", "/settings", add_settings_routes},
    {"secrets", "/secrets", add_secrets_routes},
    {"jobs", "/jobs", add_jobs_routes},
    {"sync", "/sync", add_sync_routes},
    {"search", "/search", add_search_routes},
    {"securities", "/securities", add_securities_routes},
    {"quotes", "/quotes", add_quotes_routes},
    {"watchlists", "/watchlists", add_watchlist_routes},
    {"market", "/market", add_market_routes},
    {"chart", "/chart", add_chart_routes},
    {"analysis", "/analysis", add_analysis_routes},
    {"stock", "/stock", add_stock_routes},
    {"futures", "/futures", add_futures_routes},
    {"crypto", "/crypto", add_crypto_routes},
    {"opportunities", "/opportunities", add_opportunities_routes},
    {"news", "/news", add_news_routes},
    {"screener", "/screener", add_screener_routes},
    {"alerts", "/alerts", add_alerts_routes},
    {"reports", "/reports", add_reports_routes},
    {"ai", "/ai", add_ai_routes},
    {"calendar", "", add_calendar_routes},  // its one route is /calendar
    {"options", "/options", add_options_routes},
    {"strategies", "/strategies", add_strategies_routes},
    {"versions", "/versions", add_versions_routes},
    {"backtests", "/backtests", add_backtest_routes},
    {"pm", "/pm", add_pm_routes},
    {"portfolio", "/portfolio", add_portfolio_routes},
    {"journal", "/journal", add_journal_routes},
    {"decisions", "/decisions", add_decisions_routes},
    {"gurus", "/gurus", add_gurus_routes},
}};
}  // namespace

std::span<const RouteGroupDef> routers() { return kRouters; }

}  // namespace qx::api
