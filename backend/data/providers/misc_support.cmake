# Helpers shared by the smaller provider families (Tencent, CFTC, crypto, SEC,
# popularity lists, sector flows and exchange rates).
if(NOT TARGET qx_providers_misc_support)
  quibex_library(qx_providers_misc_support PCH
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/misc_support.cpp ${CMAKE_CURRENT_LIST_DIR}/json_scan.cpp
    DEPS qx_router qx_data qx_base)
endif()

# Tests of the Tencent, CFTC, crypto, SEC, popularity and flows/exchange-rate
# families (against the fake upstream and their fixtures).
quibex_test(qx_providers_misc_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cftc_crypto_tencent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/sec_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/hot_flows_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/misc_answers_test.cpp
  DEPS qx_providers_cftc qx_providers_crypto qx_providers_sec qx_providers_hot qx_providers_flows_fx
       qx_providers_tencent qx_fake_upstream
  LABELS providers
  TIMEOUT 240)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
