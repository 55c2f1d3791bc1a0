# Tencent daily bars (the third source of mainland daily bars).
quibex_provider_family(tencent
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tencent.cpp
  DEPS qx_providers_misc_support)
