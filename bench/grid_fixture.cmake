# grid_fixture: registers a large synthetic crawl in an application-data
# folder. Built with the benchmarks and, without them, with the tests: the
# front end's browser tests of the URLs grid run it.
add_executable(grid_fixture ${CMAKE_CURRENT_LIST_DIR}/grid_fixture.cpp)
target_compile_options(grid_fixture PRIVATE -Wall -Wextra)
target_link_libraries(grid_fixture PRIVATE crawler-core mlk_state)
set_target_properties(grid_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
