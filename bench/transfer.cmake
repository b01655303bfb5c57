# Whole transfers against the simulator on a pseudo-terminal: records per
# second with an instant device, and the share of a paced 57600 baud line.
# A plain program: its sizes are options (see the file's head).
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/TransferBench.cpp)
target_link_libraries(transfer_bench PRIVATE updater_core updater_sim)
