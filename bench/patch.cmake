# Patch transfer benchmark: build, fetch and apply a large patch through
# plexa-devserver, compared with the raw loopback TCP rate of the same run.
if(TARGET plexa_patch AND TARGET plexa_devserver_core)
  add_executable(patch_transfer_bench ${CMAKE_CURRENT_LIST_DIR}/patch_transfer_bench.cpp)
  target_link_libraries(patch_transfer_bench PRIVATE plexa_patch plexa_fd plexa_devserver_core plexa_devserver_peer
    Boost::system Threads::Threads)
  target_include_directories(patch_transfer_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(patch_transfer_bench PRIVATE
    DEVSERVER_BIN="${CMAKE_BINARY_DIR}/bin/plexa-devserver")
  add_dependencies(patch_transfer_bench plexa-devserver)
endif()
