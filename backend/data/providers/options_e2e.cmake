# The real backend: a Cboe answer without options falls back to the Yahoo chain.
quibex_e2e_test(qx_providers_options_e2e_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/options_e2e_test.cpp
  LABELS providers e2e)
