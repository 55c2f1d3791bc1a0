# The Sina provider family: quote lines (mainland, Hong Kong, US) and the Sina
# site's lists and histories. market_wire and spot_fill are shared with the
# yahoo family and the other spot sources.
quibex_library(qx_market_wire PCH SOURCES market_wire.cpp spot_fill.cpp DEPS qx_router qx_data qx_base)

quibex_provider_family(sina
  SOURCES sina_hq.cpp sina_quotes.cpp sina_lists.cpp sina_history.cpp sina_klc.cpp sina_bind.cpp
  DEPS qx_market_wire)

# Test support: writes histories in the packed daily form the site serves.
quibex_library(qx_sina_klc_testing SOURCES tests/support/sina_klc_encoder.cpp DEPS qx_providers_sina)
target_include_directories(qx_sina_klc_testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
# Writes the packed daily fixtures; built on demand (ninja quibex-klc-fixture).
add_executable(quibex-klc-fixture EXCLUDE_FROM_ALL tests/support/klc_fixture_main.cpp)
target_link_libraries(quibex-klc-fixture PRIVATE qx_sina_klc_testing)
target_compile_options(quibex-klc-fixture PRIVATE ${QUIBEX_WARNINGS})

if(TARGET qx_fake_upstream)
  quibex_test(qx_providers_sina_tests
    PROGRAM qx_providers_test_program
    SOURCES tests/sina_lines_test.cpp tests/sina_site_test.cpp tests/sina_klc_test.cpp
    DEPS qx_providers_sina qx_sina_klc_testing qx_store qx_fake_upstream
    LABELS providers
    TIMEOUT 120)
  target_compile_definitions(qx_providers_test_program PRIVATE QX_PROVIDER_FIXTURES="${QX_PROVIDER_FIXTURES}")
endif()
