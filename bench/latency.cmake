# examples/large.upd through updater-sim's model of a USB adapter at several
# latency timer settings, side by side; PASS/FAIL for 1 ms against 0 ms.
if(TARGET bench_children)
  updater_program_bench(latency_bench ${CMAKE_CURRENT_LIST_DIR}/LatencyBench.cpp)
  target_link_libraries(latency_bench PRIVATE updater_sim)
endif()
