# Code-mode and pooled strategy signals through real worker processes (the
# built backend serves as the worker executable).
add_executable(qx_strategy_code_bench ${CMAKE_CURRENT_LIST_DIR}/strategy_code_bench.cpp)
target_link_libraries(qx_strategy_code_bench PRIVATE qx_strategy_code benchmark::benchmark)
target_include_directories(qx_strategy_code_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(qx_strategy_code_bench PRIVATE ${QUIBEX_WARNINGS})
add_dependencies(qx_strategy_code_bench quibex-backend)
