# The CFTC Commitments of Traders provider.
quibex_provider_family(cftc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cftc.cpp
  DEPS qx_providers_misc_support)
