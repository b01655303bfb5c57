# examples/large.upd through updater-sim's model of a USB adapter at several
# latency timer settings, side by side; PASS/FAIL for 1 ms against 0 ms. A
# plain program that starts both programs as children.
if(TARGET updater-sim AND TARGET updater-cli)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(latency_bench ${CMAKE_CURRENT_LIST_DIR}/LatencyBench.cpp)
  target_link_libraries(latency_bench PRIVATE updater_core updater_sim nlohmann_json::nlohmann_json)
  target_compile_definitions(latency_bench PRIVATE
    UPDATER_CLI_PATH="$<TARGET_FILE:updater-cli>"
    UPDATER_SIM_PATH="$<TARGET_FILE:updater-sim>"
    UPDATER_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
  add_dependencies(latency_bench updater-cli updater-sim)
endif()
