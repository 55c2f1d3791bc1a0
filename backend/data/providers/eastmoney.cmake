# The Eastmoney provider: code table, ST list, spot lists, day and minute
# bars, limit-move pools, chip distribution and valuation history.
quibex_provider_family(eastmoney
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/em.cpp ${CMAKE_CURRENT_LIST_DIR}/em_site.cpp
          ${CMAKE_CURRENT_LIST_DIR}/em_bars.cpp ${CMAKE_CURRENT_LIST_DIR}/em_pools.cpp
          ${CMAKE_CURRENT_LIST_DIR}/em_bind.cpp
  DEPS qx_market_wire qx_flow_common)

quibex_test(qx_providers_eastmoney_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/em_test.cpp
  DEPS qx_providers_eastmoney qx_fake_upstream
  LABELS providers)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
# With ccache set to cache precompiled headers (sloppiness pch_defines),
# preprocessing these files against the family's header (-fpch-preprocess)
# was seen to run for minutes and take gigabytes; five small files compile
# quickly without a precompiled header.
set_target_properties(qx_providers_eastmoney PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
