# The screener's market views at full size: build_sectors "20d", build_rrg
# weekly over 10 years, the calendar query and the 13F consensus.
# Run by hand: taskset -c 0,1 build/bin/qx_screener_views_bench
if(TARGET qx_screener AND NOT TARGET qx_screener_views_bench)
  add_executable(qx_screener_views_bench views_bench.cpp)
  target_link_libraries(qx_screener_views_bench PRIVATE qx_screener benchmark::benchmark)
  target_compile_options(qx_screener_views_bench PRIVATE ${QUIBEX_WARNINGS})
endif()

# The 13F download of one large filer through the real backend and the fake upstream.
# Run by hand: taskset -c 0,1 build/bin/qx_us13f_bench
if(TARGET qx_testing AND TARGET qx_fake_upstream AND NOT TARGET qx_us13f_bench)
  add_executable(qx_us13f_bench us13f_bench.cpp)
  target_link_libraries(qx_us13f_bench PRIVATE qx_testing qx_fake_upstream qx_base)
  target_compile_options(qx_us13f_bench PRIVATE ${QUIBEX_WARNINGS})
  target_compile_definitions(qx_us13f_bench PRIVATE QX_BENCH_BACKEND="$<TARGET_FILE:quibex-backend>")
  add_dependencies(qx_us13f_bench quibex-backend)
endif()
