# The screener's market views: sectors and sector flows, the rotation chart,
# popularity lists, the event calendar, tracked investors with their holdings
# and the 13F download, and their installation into the backend.
set(QX_GURUS_SEED_FILE ${CMAKE_SOURCE_DIR}/backend/resources/gurus.json)
file(READ ${QX_GURUS_SEED_FILE} QX_GURUS_SEED_JSON)
configure_file(gurus_seed_resource.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/gurus_seed_resource.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QX_GURUS_SEED_FILE})
list(APPEND QX_SCREENER_SOURCES sectors.cpp rotation.cpp popularity.cpp calendar.cpp gurus.cpp holdings.cpp
  us13f.cpp views_install.cpp ${CMAKE_CURRENT_BINARY_DIR}/gurus_seed_resource.cpp)
list(APPEND QX_SCREENER_DEPS qx_stock qx_overview qx_news qx_watchlists qx_market qx_flowsync_jobs qx_sync
  qx_scheduler qx_jobs qx_config qx_router qx_store qx_data OpenSSL::Crypto)
