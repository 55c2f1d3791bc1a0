# The real backend: a Cboe answer without options falls back to the Yahoo chain.
quibex_test(qx_providers_options_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/options_e2e_test.cpp
  DEPS qx_testing qx_fake_upstream
  LABELS providers e2e
  TIMEOUT 300)
target_compile_definitions(qx_providers_options_e2e_tests PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
add_dependencies(qx_providers_options_e2e_tests quibex-backend)
