# Options: greeks and margin, chains live and from the daily snapshots,
# volatility statistics and unusual activity, the snapshot job, the sell-put
# screen and pool, and the wheel ledger; and the opportunity radar, which
# reads the futures, positioning, prediction-market and sentiment views. A
# library of its own beside the futures one: it reads the stock views' quotes
# and watchlists, which build on the futures library.
quibex_library(qx_options PCH
  SOURCES greeks.cpp options_table.cpp options_chain.cpp options_vol.cpp options_snap.cpp sell_put.cpp wheel.cpp options_install.cpp radar.cpp
  DEPS qx_overview qx_futures qx_stock qx_market qx_watchlists qx_analysis qx_securities qx_store qx_router qx_scheduler qx_jobs qx_app
       qx_db qx_config qx_data qx_base)

quibex_test(qx_options_tests
  PROGRAM qx_options_test_program
  SOURCES tests/greeks_test.cpp tests/options_calc_test.cpp tests/sell_put_test.cpp tests/options_live_test.cpp tests/wheel_test.cpp tests/radar_test.cpp
  DEPS qx_options
  LABELS options)

# The option routes in the real backend over a seeded folder and the fake
# upstream's option answers.
if(TARGET qx_fake_upstream)
  quibex_e2e_test(qx_options_e2e_tests
    PROGRAM qx_options_test_program
    SOURCES tests/options_e2e_test.cpp
    DEPS qx_db
    LABELS options e2e
    TEST_DIR QX_OPTIONS_TEST_DIR
    SEED
    TIMEOUT 300)
endif()
