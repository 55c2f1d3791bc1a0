# SEC EDGAR filings, 13F holdings, filer search and the OpenFIGI mapping.
quibex_provider_family(sec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sec_edgar.cpp ${CMAKE_CURRENT_LIST_DIR}/sec_infotable.cpp
          ${CMAKE_CURRENT_LIST_DIR}/openfigi.cpp
  DEPS qx_providers_misc_support)
