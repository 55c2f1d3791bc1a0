# Domestic futures day data, curves, basis, spreads and overview, positioning
# reports, crypto funding and international futures. The two resources are
# built into the program as the variety table is.
foreach(res futures_spreads cot_watch pm_relations_seed)
  set(QX_RES_FILE ${res}.json)
  file(READ ${CMAKE_SOURCE_DIR}/backend/resources/${res}.json QX_RES_JSON)
  set(QX_RES_FN ${res}_text)
  configure_file(resource_text.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/${res}_resource.cpp @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/resources/${res}.json)
endforeach()

quibex_library(qx_futures PCH
  SOURCES futures_daily.cpp futures_basis.cpp futures_overview.cpp cot.cpp funding.cpp futures_install.cpp pm_data.cpp pm_relations.cpp
          ${CMAKE_CURRENT_BINARY_DIR}/futures_spreads_resource.cpp ${CMAKE_CURRENT_BINARY_DIR}/cot_watch_resource.cpp
          ${CMAKE_CURRENT_BINARY_DIR}/pm_relations_seed_resource.cpp
  DEPS qx_derivatives qx_providers_predict qx_config qx_market qx_sync qx_securities qx_scheduler qx_jobs qx_router qx_store qx_app qx_db qx_data
       qx_base)

quibex_test(qx_futures_tests
  PROGRAM qx_futures_test_program
  SOURCES tests/futures_test.cpp tests/pm_test.cpp tests/pm_relations_test.cpp
  DEPS qx_futures
  LABELS futures)

# The routes and jobs against the real backend and the fake upstream.
if(TARGET qx_fake_upstream)
  quibex_e2e_test(qx_futures_e2e
    PROGRAM qx_futures_e2e_tests
    SOURCES tests/futures_e2e_test.cpp
    DEPS qx_db qx_base
    LABELS futures e2e
    TIMEOUT 600)
endif()

# Developer tools that regenerate the variety table and the positioning watch
# list from the sources (never part of the application). Each rewrites the
# shipped file unless told another with --file.
foreach(tool futures_varieties cot_codes)
  string(REPLACE "_" "-" exe quibex-${tool})
  add_executable(${exe} ${CMAKE_SOURCE_DIR}/backend/scripts/${tool}.cpp)
  target_link_libraries(${exe} PRIVATE qx_providers nlohmann_json::nlohmann_json)
  target_compile_options(${exe} PRIVATE ${QUIBEX_WARNINGS})
  target_compile_definitions(${exe} PRIVATE
    QX_VARIETIES_FILE="${CMAKE_SOURCE_DIR}/backend/resources/futures_varieties.json"
    QX_COT_WATCH_FILE="${CMAKE_SOURCE_DIR}/backend/resources/cot_watch.json")
endforeach()
