# plexac-report on a generated 100 MB report: wall time, CPU time and peak
# memory for each output format.
if(TARGET plexac-report)
  add_executable(report_bench ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp)
  target_compile_definitions(report_bench PRIVATE PLEXAC_REPORT_BIN="$<TARGET_FILE:plexac-report>")
  add_dependencies(report_bench plexac-report)
endif()
