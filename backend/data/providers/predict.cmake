# Prediction markets (Polymarket, Kalshi). The shared wire helpers of the
# news, options, futures and prediction-market families live here too.
if(NOT TARGET qx_provider_wire)
  quibex_library(qx_provider_wire PCH SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_wire.cpp DEPS qx_router qx_data qx_base)
endif()

quibex_provider_family(predict
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/predict_polymarket.cpp ${CMAKE_CURRENT_LIST_DIR}/predict_kalshi.cpp
          ${CMAKE_CURRENT_LIST_DIR}/predict_bind.cpp
  DEPS qx_provider_wire)

quibex_test(qx_providers_predict_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/predict_test.cpp
  DEPS qx_providers_predict qx_fake_upstream
  LABELS providers)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
