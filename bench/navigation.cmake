# Navigation in plexac-lsp: cold and warm index, request latency, a changed
# file and memory on 10,000 generated sources, logged in to plexa-devserver.
if(TARGET plexac-lsp AND TARGET plexa-devserver)
  add_executable(navigation_bench ${CMAKE_CURRENT_LIST_DIR}/navigation_bench.cpp)
  target_link_libraries(navigation_bench PRIVATE plexa_lsp plexa_fd)
  target_include_directories(navigation_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/lsp
    ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(navigation_bench PRIVATE PLEXAC_LSP_BIN="$<TARGET_FILE:plexac-lsp>"
    DEVSERVER_BIN="$<TARGET_FILE:plexa-devserver>"
    DEVSERVER_CONFIG="${CMAKE_SOURCE_DIR}/devserver/devserver.example.ini")
  add_dependencies(navigation_bench plexac-lsp plexa-devserver)
endif()
