# One updater-cli flashing 1, 2, 4, 8 paced updater-sim devices at once beside
# one device alone: each port's share of the lone rate, and the CPU of the
# updater-cli process. A plain program that starts both programs as children.
if(TARGET updater-sim AND TARGET updater-cli)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(ports_bench ${CMAKE_CURRENT_LIST_DIR}/PortsBench.cpp)
  target_link_libraries(ports_bench PRIVATE updater_core updater_sim nlohmann_json::nlohmann_json)
  target_compile_definitions(ports_bench PRIVATE
    UPDATER_CLI_PATH="$<TARGET_FILE:updater-cli>"
    UPDATER_SIM_PATH="$<TARGET_FILE:updater-sim>"
    UPDATER_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
  add_dependencies(ports_bench updater-cli updater-sim)
endif()
