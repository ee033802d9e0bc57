# Receiving frames over loopback with different socket read sizes.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET plexa_protocol)
  add_executable(bench_receive ${CMAKE_CURRENT_LIST_DIR}/receive_bench.cpp)
  target_link_libraries(bench_receive PRIVATE plexa_protocol benchmark::benchmark)
endif()
