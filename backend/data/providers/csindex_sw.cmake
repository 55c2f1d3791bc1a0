# Index constituents (CSIndex, read from its spreadsheets) and the Shenwan
# industry classification.
find_path(QX_FREEXL_INCLUDE freexl.h REQUIRED)
find_library(QX_FREEXL_LIB freexl REQUIRED)
quibex_provider_family(csindex_sw
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/csindex_sw.cpp ${CMAKE_CURRENT_LIST_DIR}/xls_reader.cpp
  DEPS ${QX_FREEXL_LIB})

quibex_test(qx_providers_csindex_sw_tests
  PROGRAM qx_providers_test_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/csindex_sw_test.cpp
  DEPS qx_providers_csindex_sw qx_fake_upstream
  LABELS providers)
target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
