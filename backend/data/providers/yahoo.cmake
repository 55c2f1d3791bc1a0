# The Yahoo provider family: the Yahoo Finance client and its implementations,
# the statement and calendar calls the finst and cnevents families use, and
# the S&P 500 constituents file.
quibex_provider_family(yahoo
  SOURCES yahoo_client.cpp yahoo_chart.cpp yahoo.cpp yahoo_norm.cpp fin_yahoo_client.cpp
  DEPS qx_market_wire qx_flow_common)

if(TARGET qx_fake_upstream)
  # Also links the sina family: the US daily fallback is checked through the
  # real router.
  quibex_test(qx_providers_yahoo_tests
    PROGRAM qx_providers_test_program
    SOURCES tests/yahoo_test.cpp
    DEPS qx_providers_yahoo qx_providers_sina qx_fake_upstream
    LABELS providers
    TIMEOUT 120)
  target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
endif()
