# Writes a C++ source holding every migration file, so that the backend needs
# no folder of SQL files at run time.
#   cmake -DSRC_DIR=<backend/db/migrations> -DOUT=<file.cpp> -P embed_migrations.cmake
set(body "")
set(entries "")
set(count 0)
foreach(kind sqlite duck)
  file(GLOB files LIST_DIRECTORIES false "${SRC_DIR}/${kind}/*")
  list(SORT files)
  foreach(f ${files})
    get_filename_component(name "${f}" NAME)
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "static const unsigned char k${count}[] = {${bytes}0x00};\n")
    string(APPEND entries "    {\"${kind}\", \"${name}\", k${count}, ${size}},\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
set(text "// Generated from backend/db/migrations by embed_migrations.cmake; do not edit.
#include \"core/db/migrations_embedded.h\"

namespace qx::db::detail {
namespace {
${body}}  // namespace

const EmbeddedFile kEmbeddedMigrations[] = {
${entries}    {nullptr, nullptr, nullptr, 0},
};
const std::size_t kEmbeddedMigrationCount = ${count};

}  // namespace qx::db::detail
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
