# Incremental compile benchmark: full, no-op and one-include-changed builds of
# 10,000 generated sources by plexac --incremental against plexa-devserver
# with a delayed compile answer; wall times, the server's compile counts and a
# verdict against the no-op goals.
if(TARGET plexac AND TARGET plexa-devserver)
  add_executable(incremental_bench ${CMAKE_CURRENT_LIST_DIR}/incremental_bench.cpp)
  target_include_directories(incremental_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(incremental_bench PRIVATE plexa_fd)
  target_compile_definitions(incremental_bench PRIVATE
    PLEXAC_BIN="${CMAKE_BINARY_DIR}/bin/plexac"
    DEVSERVER_BIN="${CMAKE_BINARY_DIR}/bin/plexa-devserver"
    DEVSERVER_CONFIG="${CMAKE_SOURCE_DIR}/devserver/devserver.example.ini")
  add_dependencies(incremental_bench plexac plexa-devserver srcprep)
endif()
