# Incremental compile benchmark: full, no-op and one-include-changed builds of
# 10,000 generated sources by plexac --incremental against plexa-devserver
# with a delayed compile answer; wall times, the server's compile counts and a
# verdict against the no-op goals.
if(TARGET plexac AND TARGET plexa-devserver)
  add_executable(incremental_bench ${CMAKE_CURRENT_LIST_DIR}/incremental_bench.cpp)
  target_link_libraries(incremental_bench PRIVATE plexa_fd plexa_compile)
  plexa_bench_runs_plexac(incremental_bench)
endif()
