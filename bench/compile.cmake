# Compile benchmark: generated projects compiled by plexac against
# plexa-devserver; prints wall time, client CPU time and peak memory per case,
# and the raw loopback round trip of a compile request as the floor.
if(TARGET plexac AND TARGET plexa-devserver)
  add_executable(compile_bench ${CMAKE_CURRENT_LIST_DIR}/compile_bench.cpp)
  target_link_libraries(compile_bench PRIVATE plexa_compile plexa_devserver_frames plexa_fd Threads::Threads)
  plexa_bench_runs_plexac(compile_bench)
endif()
