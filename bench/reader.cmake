add_executable(reader_bench ${CMAKE_CURRENT_LIST_DIR}/ReaderBench.cpp)
target_link_libraries(reader_bench PRIVATE updater_core benchmark::benchmark benchmark::benchmark_main)
