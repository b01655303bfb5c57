# How closely CSerialPort's read time-out rule is met on a pseudo-terminal.
# Uses the tests' Pty helper, so it needs the test support library.
if(TARGET updater_test_support)
  add_executable(serial_timing_bench ${CMAKE_CURRENT_LIST_DIR}/SerialTimingBench.cpp)
  target_link_libraries(serial_timing_bench PRIVATE updater_core updater_test_support
    benchmark::benchmark benchmark::benchmark_main)
endif()
