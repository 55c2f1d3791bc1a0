# The market overview: breadth, heat maps, sentiment and its history from
# bars, sector flow, index and index-futures cards with mini K-lines, and
# the period inputs (base dates, period returns, main-force net inflow) the
# stock views share.
quibex_library(qx_overview
  SOURCES market_common.cpp periods.cpp breadth.cpp heatmap.cpp heatmap_boards.cpp sentiment.cpp history.cpp
          sector_flow.cpp overview_hooks.cpp index_cards.cpp
  DEPS qx_watchlists qx_market qx_derivatives qx_flowsync_jobs qx_flowsync qx_sync qx_scheduler qx_jobs qx_router qx_store qx_app qx_db qx_data qx_base)

quibex_test(qx_overview_tests
  PROGRAM qx_market_test_program
  SOURCES tests/overview_test.cpp tests/index_cards_test.cpp
  DEPS qx_overview
  LABELS market)

# The market routes against the real backend over a seeded folder.
if(TARGET qx_fake_upstream)
  quibex_e2e_test(qx_market_e2e_tests
    PROGRAM qx_market_test_program
    SOURCES tests/market_e2e_test.cpp
    LABELS market e2e
    TEST_DIR QX_MARKET_TEST_DIR
    SEED)
endif()
