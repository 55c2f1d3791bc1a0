# The built-in strategy templates: backend/resources/templates (index.json,
# then <id>.json or <id>.py per template) compiled into the library as text,
# in file-name order.
file(GLOB QX_TEMPLATE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/resources/templates/*.json
     ${CMAKE_SOURCE_DIR}/backend/resources/templates/*.py)
list(SORT QX_TEMPLATE_FILES)
set(QX_TEMPLATE_ENTRIES "")
foreach(f ${QX_TEMPLATE_FILES})
  get_filename_component(n ${f} NAME)
  file(READ ${f} body)
  string(APPEND QX_TEMPLATE_ENTRIES "    {\"${n}\", R\"qxres(${body})qxres\"},\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
endforeach()
list(LENGTH QX_TEMPLATE_FILES QX_TEMPLATE_COUNT)
configure_file(templates_resource.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/templates_resource.cpp @ONLY)
