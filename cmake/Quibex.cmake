# Shared build helpers and third-party targets.
find_package(Threads REQUIRED)
# -pthread on every compile line, not only where a pkg-config package brings
# it: all targets then see the same macros (_REENTRANT) and can share one
# precompiled header.
add_compile_options(-pthread)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(ICU 72 COMPONENTS uc i18n data REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
pkg_check_modules(RE2 IMPORTED_TARGET re2)

set(DUCKDB_ROOT "${CMAKE_SOURCE_DIR}/third_party/duckdb" CACHE PATH "DuckDB prefix")
if(NOT EXISTS "${DUCKDB_ROOT}/lib/libduckdb.so")
  message(FATAL_ERROR "DuckDB is missing: run scripts/install-deps")
endif()
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION "${DUCKDB_ROOT}/lib/libduckdb.so"
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES "${DUCKDB_ROOT}/include")

set(QUIBEX_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# A warning in the project's own code fails the build, so the next one is
# mended where it is written instead of joining a log nobody reads. Only the
# project's targets get -Werror; the packages' headers are system headers
# (-isystem or /usr/include) whose own warnings the compiler keeps quiet. A
# working folder may turn it off to build on through a warning (or a newer
# compiler's new warnings) for a while.
option(QUIBEX_WERROR "Fail the build on a compiler warning in the project's code" ON)
if(QUIBEX_WERROR)
  list(APPEND QUIBEX_WARNINGS -Werror)
endif()

# Unity builds: each target's sources are compiled in batches of
# QUIBEX_UNITY_BATCH, one translation unit per batch, so the templates that
# nearly every source instantiates (JSON, records, fmt) are instantiated and
# optimised once per batch rather than once per file. Names local to a source
# file (anonymous namespaces, statics) must therefore be unique within the
# target; a source that cannot be merged carries SKIP_UNITY_BUILD_INCLUSION.
# -DQUIBEX_UNITY_BUILD=OFF compiles file by file (quicker single-file rebuilds
# while working on one module).
option(QUIBEX_UNITY_BUILD "Compile each target's sources in batches" ON)
# Batches of 16 compile the libraries of more than 8 sources in about four
# fifths of the CPU time of batches of 8; most libraries are one batch either way.
set(QUIBEX_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
set(CMAKE_UNITY_BUILD ${QUIBEX_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUIBEX_UNITY_BATCH})
if(QUIBEX_UNITY_BUILD)
  # GCC's -Wsubobject-linkage is meant for headers: it also fires when a class
  # outside a source's anonymous namespace uses a type inside it (a test
  # fixture and its TEST_F classes) once that source is included by a batch.
  list(APPEND QUIBEX_WARNINGS -Wno-subobject-linkage)
endif()

# gold (binutils) links the many test programs in half of GNU ld's CPU time.
# Not lld 14: its programs lost exception unwinding through GCC's cold
# function parts, so a thrown error ended the process.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold QUIBEX_HAVE_GOLD)
if(QUIBEX_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# Test programs and the code only they use are compiled for a quick build:
# -Og keeps them quick enough to run at about two thirds of the compile time of
# -O2, and no debug info is written for them (a failing check names its file
# and line itself). What they test is the libraries, built as the product is.
set(QUIBEX_TEST_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-Og;-g0>")
function(quibex_test_code target)
  target_compile_options(${target} PRIVATE ${QUIBEX_TEST_OPTIONS})
endfunction()

# One precompiled header for every library and one for every test program,
# built once and reused: compiling a header per target cost more CPU time than
# half of the tests. A reuser must be compiled with the donor's flags and the
# macros its headers test (FMT_SHARED, GTEST_HAS_PTHREAD); the donors link the
# same packages every target links, and GCC (-Winvalid-pch) says so when a
# target does not match and falls back to reading the header.
set(QX_PCH_DEPS nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads)
add_library(qx_pch STATIC ${CMAKE_SOURCE_DIR}/backend/core/base/pch_anchor.cpp)
target_link_libraries(qx_pch PUBLIC ${QX_PCH_DEPS})
target_include_directories(qx_pch PRIVATE ${CMAKE_SOURCE_DIR}/backend)
target_compile_options(qx_pch PRIVATE ${QUIBEX_WARNINGS})
target_precompile_headers(qx_pch PRIVATE ${CMAKE_SOURCE_DIR}/backend/core/base/pch.h)
add_library(qx_test_pch STATIC ${CMAKE_SOURCE_DIR}/backend/core/base/pch_anchor.cpp)
target_link_libraries(qx_test_pch PUBLIC ${QX_PCH_DEPS} GTest::gtest)
target_include_directories(qx_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/backend)
target_compile_options(qx_test_pch PRIVATE ${QUIBEX_WARNINGS})
quibex_test_code(qx_test_pch)
target_precompile_headers(qx_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/backend/core/base/pch_test.h)

# quibex_library(name SOURCES ... [DEPS ...] [PCH])
function(quibex_library name)
  cmake_parse_arguments(Q "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/backend)
  target_link_libraries(${name} PUBLIC ${Q_DEPS})
  target_compile_options(${name} PRIVATE ${QUIBEX_WARNINGS})
  if(Q_PCH)
    target_precompile_headers(${name} REUSE_FROM qx_pch)
  endif()
endfunction()

# The entry point of every test program: runs only the cases of the sources a
# test names (--sources), and none when started with an argument it does not
# know (a pool worker's start among them).
add_library(qx_test_main STATIC ${CMAKE_SOURCE_DIR}/backend/core/testing/test_main.cpp)
target_link_libraries(qx_test_main PUBLIC GTest::gtest Threads::Threads)
target_include_directories(qx_test_main PUBLIC ${CMAKE_SOURCE_DIR}/backend)
target_compile_options(qx_test_main PRIVATE ${QUIBEX_WARNINGS})
quibex_test_code(qx_test_main)

# quibex_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [PROGRAM program])
# One CTest test running GoogleTest cases. Its executable is its own, named
# like the test, or with PROGRAM the shared executable `program`: the tests of
# one folder that name the same program compile and link once, in larger unity
# batches, and each still runs only the cases of its own sources.
function(quibex_test name)
  cmake_parse_arguments(Q "" "TIMEOUT;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  set(args)
  if(Q_PROGRAM)
    set(exe ${Q_PROGRAM})
    if(NOT TARGET ${exe})
      quibex_test_executable(${exe})
      set_target_properties(${exe} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    endif()
    quibex_sources_arg(args ${Q_SOURCES})
    set(main qx_test_main)
  else()
    set(exe ${name})
    set(main qx_test_main)
    quibex_test_executable(${exe})
  endif()
  target_sources(${exe} PRIVATE ${Q_SOURCES})
  target_link_libraries(${exe} PRIVATE ${Q_DEPS} GTest::gtest ${main} Threads::Threads)
  quibex_add_test(${name} ${exe} "${args}" "${Q_TIMEOUT}" "${Q_LABELS}" ${CMAKE_BINARY_DIR}/bin/quibex-backend)
endfunction()

# `--sources=<file>,<file>...` for the given sources of the current folder.
function(quibex_sources_arg out)
  set(selected)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    list(APPEND selected ${rel})
  endforeach()
  string(JOIN "," selected ${selected})
  set(${out} --sources=${selected} PARENT_SCOPE)
endfunction()

# The CTest test `name` running `exe` with `args`; `backend` is the executable
# the test starts as the backend or as its workers. Further arguments are
# more environment entries.
function(quibex_add_test name exe args timeout labels backend)
  if(NOT timeout)
    set(timeout 300)
  endif()
  add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1 ${args})
  set(env QUIBEX_BACKEND=${backend} QUIBEX_SOURCE_DIR=${CMAKE_SOURCE_DIR} QUIBEX_BUILD_DIR=${CMAKE_BINARY_DIR} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}" ENVIRONMENT "${env}")
  quibex_long_test_first(${name} ${timeout})
endfunction()

# Without timings of earlier runs (a clean build) ctest starts the tests in
# decreasing COST. A test's COST is its measured run time in seconds as
# listed in cmake/TestSeconds.cmake, so the longest start first
# and the short ones fill the cores at the end, where no long test is left to
# run alone; a test not listed there but given a long time limit (600 s or
# more) is taken to run long. quibex_test calls this; other folders call it
# for the tests they add themselves.
include(${CMAKE_CURRENT_LIST_DIR}/TestSeconds.cmake)
function(quibex_long_test_first name timeout)
  if(DEFINED QUIBEX_TEST_SECONDS_${name})
    set_tests_properties(${name} PROPERTIES COST ${QUIBEX_TEST_SECONDS_${name}})
  elseif(timeout GREATER_EQUAL 600)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
endfunction()

function(quibex_test_executable exe)
  add_executable(${exe})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${QUIBEX_WARNINGS})
  quibex_test_code(${exe})
  target_precompile_headers(${exe} REUSE_FROM qx_test_pch)
endfunction()

# quibex_e2e_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [TEST_DIR macro] [SEED]
#                 [PROGRAM program])
# A quibex_test that runs the real backend (built first) against the fake
# upstream; linked with qx_testing and qx_fake_upstream. QX_PROVIDER_FIXTURES
# names the providers' recorded answers; TEST_DIR defines `macro` as the
# folder of the first source; SEED builds quibex-dev-seed first and names it
# in QX_DEV_SEED.
function(quibex_e2e_test name)
  cmake_parse_arguments(Q "SEED" "TIMEOUT;TEST_DIR;PROGRAM" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  set(exe ${name})
  set(program)
  if(Q_PROGRAM)
    set(exe ${Q_PROGRAM})
    set(program PROGRAM ${Q_PROGRAM})
  endif()
  quibex_test(${name} SOURCES ${Q_SOURCES} DEPS qx_testing qx_fake_upstream ${Q_DEPS} LABELS ${Q_LABELS}
              TIMEOUT ${Q_TIMEOUT} ${program})
  target_compile_definitions(${exe} PRIVATE
    QX_PROVIDER_FIXTURES="${CMAKE_SOURCE_DIR}/backend/data/providers/tests/fixtures")
  add_dependencies(${exe} quibex-backend)
  if(Q_TEST_DIR)
    list(GET Q_SOURCES 0 first)
    get_filename_component(first ${first} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${first} DIRECTORY)
    target_compile_definitions(${exe} PRIVATE ${Q_TEST_DIR}="${dir}")
  endif()
  if(Q_SEED)
    target_compile_definitions(${exe} PRIVATE QX_DEV_SEED="$<TARGET_FILE:quibex-dev-seed>")
    add_dependencies(${exe} quibex-dev-seed)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Sanitized.cmake)

macro(quibex_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()

# Turns text files into lines `{"<file name>", R"<delim>(<text>)<delim>"},`
# in file-name order, for a configure_file template that compiles them into a
# library, and re-runs the configure step when one of them changes. The
# delimiter must not occur in any of the texts.
function(quibex_embed_text_files out_var delim)
  set(files ${ARGN})
  list(SORT files)
  set(entries "")
  foreach(f ${files})
    get_filename_component(n ${f} NAME)
    file(READ ${f} body)
    string(APPEND entries "    {\"${n}\", R\"${delim}(${body})${delim}\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
  endforeach()
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()
