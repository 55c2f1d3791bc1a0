# The built-in strategy templates: backend/resources/templates (index.json,
# then <id>.json or <id>.py per template) compiled into the library as text,
# in file-name order.
file(GLOB QX_TEMPLATE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/resources/templates/*.json
     ${CMAKE_SOURCE_DIR}/backend/resources/templates/*.py)
quibex_embed_text_files(QX_TEMPLATE_ENTRIES qxres ${QX_TEMPLATE_FILES})
list(LENGTH QX_TEMPLATE_FILES QX_TEMPLATE_COUNT)
configure_file(templates_resource.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/templates_resource.cpp @ONLY)
