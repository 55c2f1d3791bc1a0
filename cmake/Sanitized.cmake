# The sanitized tests: the code that reads what a pool worker sends (the
# worker channel, its messages, the pool) and the engine that indexes its
# arrays with what was read are compiled a second time, with AddressSanitizer
# and UndefinedBehaviorSanitizer, together with their test programs; those
# programs run as CTest tests of the same tree, beside the plain ones.
#
# Only those few libraries get an instrumented copy (`<library>_sanitized`);
# the libraries below them are linked as the product builds them, so the copy
# costs a handful of translation units rather than a second tree. The
# sanitizers still see every access the instrumented code makes, and the C
# library's memory and string calls everywhere. Nothing of the plain build
# changes: its targets, flags and -Werror stay as they are.
#
# A sanitized test program is also the executable its pools start as workers
# (QUIBEX_BACKEND names it), so that a worker's own decoding is instrumented
# too; the product code compiled for it sees QX_SANITIZED_BUILD and gives its
# workers the sanitizer's allocation bound in place of the data limit and
# their standard error for the reports (worker_process.h). A whole tree built
# with a sanitizer's flags (CMAKE_CXX_FLAGS or the linker's, for example
# -DCMAKE_CXX_FLAGS=-fsanitize=address) sees QX_SANITIZED_BUILD everywhere,
# so that its backend's workers start under the sanitizer as well.
#
# A finding ends the process at once (-fno-sanitize-recover): the test fails,
# or the worker dies with SIGABRT and its computation fails. -O0 without debug
# information keeps the copies quick to compile (-O1 costs three fifths more
# compile time for tests that mostly wait on workers); a report names
# functions and offsets, and UBSan names the file and line itself.
option(QUIBEX_SANITIZED_TESTS "Build and run the worker and engine tests under ASan and UBSan as well" ON)

set(QUIBEX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# The sanitizers' instrumentation makes GCC warn where the code is fine (its
# manual says so): the plain build's -Werror judges the code, not the copy.
set(QUIBEX_SANITIZED_COMPILE ${QUIBEX_SANITIZE_FLAGS} -O0 -g0 -Wno-error)
# Leak checking needs ptrace, which containers often refuse; the class of
# fault this build is for is reading and writing out of bounds.
set(QUIBEX_SANITIZED_ENV "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1")

# A whole tree under a sanitizer (above).
string(TOUPPER "${CMAKE_BUILD_TYPE}" QUIBEX_BUILD_TYPE)
string(CONCAT QUIBEX_TREE_FLAGS "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${QUIBEX_BUILD_TYPE}} "
              "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${QUIBEX_BUILD_TYPE}}")
if(QUIBEX_TREE_FLAGS MATCHES "-fsanitize=")
  add_compile_definitions(QX_SANITIZED_BUILD)
endif()

# The given targets, each replaced by its sanitized copy where one exists.
function(quibex_sanitized_names out)
  set(mapped)
  foreach(lib ${ARGN})
    if(TARGET ${lib}_sanitized)
      list(APPEND mapped ${lib}_sanitized)
    else()
      list(APPEND mapped ${lib})
    endif()
  endforeach()
  set(${out} ${mapped} PARENT_SCOPE)
endfunction()

function(quibex_sanitize_target target)
  target_compile_options(${target} PRIVATE ${QUIBEX_SANITIZED_COMPILE})
  target_compile_definitions(${target} PRIVATE QX_SANITIZED_BUILD)
  target_link_options(${target} PRIVATE ${QUIBEX_SANITIZE_FLAGS})
endfunction()

# quibex_sanitized_copy(target)
# An instrumented copy `<target>_sanitized` of a library: the same sources,
# definitions and options, linked with the sanitized copies of its
# dependencies where they exist (make the copies in dependency order).
function(quibex_sanitized_copy target)
  if(NOT QUIBEX_SANITIZED_TESTS)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(abs_sources)
  foreach(src ${sources})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    list(APPEND abs_sources ${abs})
  endforeach()
  set(copy ${target}_sanitized)
  add_library(${copy} STATIC ${abs_sources})
  foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${target} ${prop})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${prop} ${value})
    endif()
  endforeach()
  get_target_property(libs ${target} LINK_LIBRARIES)
  quibex_sanitized_names(deps ${libs})
  target_link_libraries(${copy} PUBLIC ${deps})
  get_target_property(pch_donor ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(pch_donor)
    quibex_sanitized_pch(${copy} pch.h)
  endif()
  quibex_sanitize_target(${copy})
endfunction()

# The headers the plain build precompiles are included in each translation
# unit instead: a precompiled header must be built with the very flags of its
# users, and for a few unity batches one costs more than it saves.
function(quibex_sanitized_pch target header)
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/backend/core/base/${header})
endfunction()

# quibex_sanitized_test(name PROGRAM program SOURCES ... DEPS ... [WORKERS] [FILTER pattern]
#                       [LABELS ...] [TIMEOUT s])
# A CTest test running, in the instrumented program `program`, the cases of
# SOURCES (compiled into it), or with FILTER those GoogleTest's filter
# selects. DEPS are linked as their sanitized copies where they exist. With
# WORKERS the program also serves as the pool's worker executable, and its
# tests name it as the backend they start.
function(quibex_sanitized_test name)
  if(NOT QUIBEX_SANITIZED_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "WORKERS" "TIMEOUT;PROGRAM;FILTER" "SOURCES;DEPS;LABELS" ${ARGN})
  set(exe ${Q_PROGRAM})
  if(NOT TARGET ${exe})
    add_executable(${exe})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                            UNITY_BUILD_BATCH_SIZE 16)
    target_compile_options(${exe} PRIVATE ${QUIBEX_WARNINGS})
    target_link_libraries(${exe} PRIVATE GTest::gtest qx_test_main Threads::Threads)
    quibex_sanitized_pch(${exe} pch_test.h)
    quibex_sanitize_target(${exe})
  endif()
  if(Q_WORKERS)
    get_target_property(srcs ${exe} SOURCES)
    if(NOT srcs MATCHES "serve_as_worker")
      target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/backend/core/process/worker_entry.cpp
                                    ${CMAKE_SOURCE_DIR}/backend/services/strategy_code/tests/serve_as_worker.cpp)
    endif()
  endif()
  target_sources(${exe} PRIVATE ${Q_SOURCES})
  quibex_sanitized_names(deps ${Q_DEPS})
  target_link_libraries(${exe} PRIVATE ${deps})
  if(Q_FILTER)
    set(args --gtest_filter=${Q_FILTER})
  else()
    quibex_sources_arg(args ${Q_SOURCES})
  endif()
  set(backend ${CMAKE_BINARY_DIR}/bin/quibex-backend)
  if(Q_WORKERS)
    set(backend $<TARGET_FILE:${exe}>)
  endif()
  quibex_add_test(${name} ${exe} "${args}" "${Q_TIMEOUT}" "sanitized;${Q_LABELS}" ${backend} ${QUIBEX_SANITIZED_ENV})
endfunction()
