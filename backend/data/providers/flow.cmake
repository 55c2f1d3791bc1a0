# Money flows, dragon-tiger list, margin and shareholders (Eastmoney quote
# hosts and data centre, the two mainland exchanges). The shared report client
# and parsing helpers are a library of their own, also used by the Hong Kong,
# financial-statement and corporate-event families.
quibex_library(qx_flow_common PCH
  SOURCES flow_util.cpp flow_dc.cpp
  DEPS qx_router qx_data qx_base)

quibex_provider_family(flow
  SOURCES flow_em.cpp flow_lhb.cpp flow_margin.cpp flow_holders.cpp flow_bind.cpp
  DEPS qx_flow_common)

# Tests of the four families of these report providers (money flows, Hong
# Kong company data, financial statements, corporate events) against the fake
# upstream.
if(TARGET qx_fake_upstream)
  quibex_test(qx_flow_providers_tests
    PROGRAM qx_providers_test_program
    SOURCES tests/flow_providers_test.cpp
    DEPS qx_providers_flow qx_providers_hkco qx_providers_finst qx_providers_cnevents qx_flow_common
         qx_fake_upstream
    LABELS data providers)
  target_compile_definitions(qx_providers_test_program PRIVATE
    QX_PROVIDER_FIXTURES_DIR="${QX_PROVIDER_FIXTURES}")
endif()
