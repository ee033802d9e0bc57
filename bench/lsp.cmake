# plexac-lsp: save-to-diagnostics latency against the command-line path per
# save, and memory and descriptors over many saves, against plexa-devserver.
if(TARGET plexac-lsp AND TARGET plexac AND TARGET plexac-report AND TARGET plexa-devserver)
  add_executable(lsp_bench ${CMAKE_CURRENT_LIST_DIR}/lsp_bench.cpp)
  target_link_libraries(lsp_bench PRIVATE plexa_lsp plexa_fd)
  target_include_directories(lsp_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/lsp)
  target_compile_definitions(lsp_bench PRIVATE
    PLEXAC_LSP_BIN="$<TARGET_FILE:plexac-lsp>"
    PLEXAC_REPORT_BIN="$<TARGET_FILE:plexac-report>"
    EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
  plexa_bench_runs_plexac(lsp_bench)
  add_dependencies(lsp_bench plexac-lsp plexac-report)
endif()
