# The market overview: breadth, heat maps, sentiment and its history from
# bars, sector flow, and the period inputs (base dates, period returns,
# main-force net inflow) the stock views share.
quibex_library(qx_overview
  SOURCES market_common.cpp periods.cpp
  DEPS qx_market qx_flowsync qx_sync qx_router qx_store qx_app qx_db qx_data qx_base)
