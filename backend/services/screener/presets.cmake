# The shipped preset screens: every backend/resources/presets/*.json compiled
# into the library as text, in file-name order.
file(GLOB QX_PRESET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/resources/presets/*.json)
list(SORT QX_PRESET_FILES)
set(QX_PRESET_ENTRIES "")
foreach(f ${QX_PRESET_FILES})
  get_filename_component(n ${f} NAME)
  file(READ ${f} body)
  string(APPEND QX_PRESET_ENTRIES "    {\"${n}\", R\"qxres(${body})qxres\"},\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
endforeach()
list(LENGTH QX_PRESET_FILES QX_PRESET_COUNT)
configure_file(presets_resource.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/presets_resource.cpp @ONLY)
list(APPEND QX_SCREENER_SOURCES screen_runs.cpp ${CMAKE_CURRENT_BINARY_DIR}/presets_resource.cpp)
