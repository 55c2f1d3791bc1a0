# Popularity lists: Eastmoney, Xueqiu, Tonghuashun and ApeWisdom.
quibex_provider_family(hot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hot_em.cpp ${CMAKE_CURRENT_LIST_DIR}/hot_lists.cpp
  DEPS qx_providers_misc_support)
