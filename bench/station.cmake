# updater-cli station with many paced updater-sim devices arriving within a
# second: each updated once, the slowest against one alone, the station's CPU.
if(TARGET bench_children)
  updater_program_bench(station_bench ${CMAKE_CURRENT_LIST_DIR}/StationBench.cpp)
endif()
