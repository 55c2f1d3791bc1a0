# Compiles the page's files into ui_assets.c (GResource, prefix /com/quibex/app/ui),
# run at every build: the web interface's build (WEB_DIST) when it has an
# index.html, else the placeholder page. ui_assets.c is replaced only when its
# content changes, so an unchanged page recompiles nothing.
# Inputs: WEB_DIST, PLACEHOLDER, OUT_DIR, GLIB_COMPILE_RESOURCES.
if(EXISTS "${WEB_DIST}/index.html")
  set(dir "${WEB_DIST}")
else()
  set(dir "${PLACEHOLDER}")
endif()
file(GLOB_RECURSE files RELATIVE "${dir}" "${dir}/*")
list(FILTER files EXCLUDE REGEX "\\.map$")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- page assets from ${dir} -->\n<gresources>\n  <gresource prefix=\"/com/quibex/app/ui\">\n")
foreach(rel IN LISTS files)
  string(REPLACE "&" "&amp;" name "${rel}")
  string(REPLACE "<" "&lt;" name "${name}")
  set(attr "")
  if(rel MATCHES "\\.(html|js|mjs|css|svg|json|txt)$")
    set(attr " compressed=\"true\"")
  endif()
  string(APPEND xml "    <file${attr}>${name}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUT_DIR}/ui_assets.gresource.xml" "${xml}")
execute_process(
  COMMAND "${GLIB_COMPILE_RESOURCES}" "--sourcedir=${dir}" --generate-source --manual-register
          --c-name qx_ui_assets "--target=${OUT_DIR}/ui_assets.c.new" "${OUT_DIR}/ui_assets.gresource.xml"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${dir}")
endif()
file(READ "${OUT_DIR}/ui_assets.c.new" new_source)
set(old_source "")
if(EXISTS "${OUT_DIR}/ui_assets.c")
  file(READ "${OUT_DIR}/ui_assets.c" old_source)
endif()
if(NOT new_source STREQUAL old_source)
  file(RENAME "${OUT_DIR}/ui_assets.c.new" "${OUT_DIR}/ui_assets.c")
  message(STATUS "quibex: page assets from ${dir}")
else()
  file(REMOVE "${OUT_DIR}/ui_assets.c.new")
endif()
