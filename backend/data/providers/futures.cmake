# Domestic futures: Sina quotes and bars, the fee and spot-price tables (HTML,
# read with libxml2's tolerant HTML parser).
find_package(LibXml2 REQUIRED)

quibex_provider_family(futures
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/futures_sina.cpp ${CMAKE_CURRENT_LIST_DIR}/futures_tables.cpp
          ${CMAKE_CURRENT_LIST_DIR}/futures_bind.cpp
  DEPS qx_provider_wire LibXml2::LibXml2)

quibex_test(qx_providers_futures_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/futures_test.cpp
  DEPS qx_providers_futures qx_fake_upstream
  LABELS providers)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
