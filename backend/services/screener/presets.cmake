# The shipped preset screens: every backend/resources/presets/*.json compiled
# into the library as text, in file-name order.
file(GLOB QX_PRESET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/resources/presets/*.json)
quibex_embed_text_files(QX_PRESET_ENTRIES qxres ${QX_PRESET_FILES})
list(LENGTH QX_PRESET_FILES QX_PRESET_COUNT)
configure_file(presets_resource.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/presets_resource.cpp @ONLY)
list(APPEND QX_SCREENER_SOURCES screen_runs.cpp ${CMAKE_CURRENT_BINARY_DIR}/presets_resource.cpp)
