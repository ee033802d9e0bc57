# Build record benchmark: the record's share of an incremental build of
# 10,000 generated sources (recording them, the no-op check, one include changed).
add_executable(buildrecord_bench ${CMAKE_CURRENT_LIST_DIR}/buildrecord_bench.cpp)
target_link_libraries(buildrecord_bench PRIVATE plexa_buildrecord)
