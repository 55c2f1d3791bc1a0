# Option chains and quotes (Cboe, Yahoo, SSE risk indicators, Sina option lines).
quibex_provider_family(options
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_cboe.cpp ${CMAKE_CURRENT_LIST_DIR}/options_sse.cpp
          ${CMAKE_CURRENT_LIST_DIR}/options_yahoo.cpp ${CMAKE_CURRENT_LIST_DIR}/options_bind.cpp
  DEPS qx_provider_wire qx_providers_yahoo qx_providers_sina)

quibex_test(qx_providers_options_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/options_test.cpp
  DEPS qx_providers_options qx_fake_upstream
  LABELS providers
  TIMEOUT 120)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")

