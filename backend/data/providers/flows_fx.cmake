# Sector flows and quotes, exchange rates and GitHub projects.
quibex_provider_family(flows_fx
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flows_sectors.cpp ${CMAKE_CURRENT_LIST_DIR}/fx_github.cpp
  DEPS qx_providers_misc_support)
