# Checking a release's signature: examples/large.upd and the largest update
# file, in memory and read from disk.
add_executable(signature_bench ${CMAKE_CURRENT_LIST_DIR}/SignatureBench.cpp)
target_link_libraries(signature_bench PRIVATE updater_core benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(signature_bench PRIVATE UPDATER_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
