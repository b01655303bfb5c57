# One updater-cli flashing 1, 2, 4, 8 paced updater-sim devices at once beside
# one device alone: each port's share of the lone rate, and the CPU of the
# updater-cli process.
if(TARGET bench_children)
  updater_program_bench(ports_bench ${CMAKE_CURRENT_LIST_DIR}/PortsBench.cpp)
  target_link_libraries(ports_bench PRIVATE updater_sim)
endif()
