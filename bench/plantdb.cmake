# The plant database: log push of a large log into a local PostgreSQL at
# several batch sizes, and a station on 8 paced devices without and with --db.
# A plain program that starts the server (as the tests do), updater-sim and
# updater-cli as children.
get_property(plant_db GLOBAL PROPERTY UPDATER_PLANT_DB)
if(plant_db AND TARGET bench_children)
  updater_program_bench(plantdb_bench ${CMAKE_CURRENT_LIST_DIR}/PlantDbBench.cpp
                        ${PROJECT_SOURCE_DIR}/tests/record/PgServer.cpp ${PROJECT_SOURCE_DIR}/tests/cli/ChildProcess.cpp)
  target_include_directories(plantdb_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/record ${PROJECT_SOURCE_DIR}/tests/cli)
  target_link_libraries(plantdb_bench PRIVATE updater_record)
  target_compile_definitions(plantdb_bench PRIVATE UPDATER_PG_TEMPLATE_DIR="${CMAKE_CURRENT_BINARY_DIR}/pg-cluster")
endif()
