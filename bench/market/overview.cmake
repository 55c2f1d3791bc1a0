# The market overview's hot paths over 5,500 A-shares: breadth from a cached
# spot table and from the stored fallback (500 days of bars), the cold heat
# map "all" for 1d and 5d, a 500-row sentiment recompute, and the A-share
# history derivation over 2.75 M bars.
# Run by hand: taskset -c 0,1 build/bin/qx_overview_bench
if(TARGET qx_overview AND NOT TARGET qx_overview_bench)
  add_executable(qx_overview_bench overview_bench.cpp)
  target_link_libraries(qx_overview_bench PRIVATE qx_overview benchmark::benchmark)
  target_compile_options(qx_overview_bench PRIVATE ${QUIBEX_WARNINGS})
endif()
