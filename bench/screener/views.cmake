# The screener's market views at full size: build_sectors "20d", build_rrg
# weekly over 10 years, the calendar query and the 13F consensus.
# Run by hand: taskset -c 0,1 build/bin/qx_screener_views_bench
if(TARGET qx_screener AND NOT TARGET qx_screener_views_bench)
  add_executable(qx_screener_views_bench views_bench.cpp)
  target_link_libraries(qx_screener_views_bench PRIVATE qx_screener benchmark::benchmark)
  target_compile_options(qx_screener_views_bench PRIVATE ${QUIBEX_WARNINGS})
endif()
