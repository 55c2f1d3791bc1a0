# The stock detail views: chips and volume profile, money flows, dragon-tiger
# list, margin and holders, fundamentals, peers and valuation, the summary,
# the overview with indicator states, and US ownership.
quibex_library(qx_stock
  SOURCES stock_common.cpp chips.cpp stock_flows.cpp fundamentals.cpp stock_summary.cpp stock_overview.cpp
  DEPS qx_market qx_overview qx_watchlists qx_analysis qx_bars qx_flowsync_jobs qx_securities qx_store qx_router qx_app qx_db qx_data qx_base)

quibex_test(qx_stock_tests
  PROGRAM qx_market_test_program
  SOURCES tests/chips_test.cpp tests/stock_calc_test.cpp tests/stock_views_test.cpp
  DEPS qx_stock
  LABELS stock)
