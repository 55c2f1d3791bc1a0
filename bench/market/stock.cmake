# The chip model of the stock views: one distribution over the last 1,000 of
# 5,000 bars, and 250 frames in one pass.
# Run by hand: taskset -c 0,1 build/bin/qx_chips_bench
if(TARGET qx_stock)
  add_executable(qx_chips_bench chips_bench.cpp)
  target_link_libraries(qx_chips_bench PRIVATE qx_stock benchmark::benchmark)
  target_compile_options(qx_chips_bench PRIVATE ${QUIBEX_WARNINGS})
endif()

# The chips and overview routes against the real backend over 5,000 stored
# bars and five years of metrics: chips with a cache miss and a hit (bar
# series warm), and the overview under wrk with 4 connections.
# Run by hand: taskset -c 0,1 build/bin/qx_stock_routes_bench
if(TARGET qx_testing AND TARGET qx_db)
  add_executable(qx_stock_routes_bench stock_routes_bench.cpp)
  target_link_libraries(qx_stock_routes_bench PRIVATE qx_testing qx_db qx_base)
  target_compile_options(qx_stock_routes_bench PRIVATE ${QUIBEX_WARNINGS})
  target_compile_definitions(qx_stock_routes_bench PRIVATE
    QX_BENCH_BACKEND="$<TARGET_FILE:quibex-backend>"
    QX_BENCH_DEV_SEED="$<TARGET_FILE:quibex-dev-seed>")
  add_dependencies(qx_stock_routes_bench quibex-backend quibex-dev-seed)
endif()

include(${CMAKE_CURRENT_SOURCE_DIR}/overview.cmake)
