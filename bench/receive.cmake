# Receiving frames over loopback with different socket read sizes.
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET plexa_connection)
  add_executable(receive_bench ${CMAKE_CURRENT_LIST_DIR}/receive_bench.cpp)
  target_link_libraries(receive_bench PRIVATE plexa_connection benchmark::benchmark)
endif()
