# updater-cli probing silent updater-sim devices until --wait runs out: the
# steady CPU of probing (a long run against a short one).
if(TARGET bench_children)
  updater_program_bench(probe_bench ${CMAKE_CURRENT_LIST_DIR}/ProbeBench.cpp)
endif()
