# Build choice over a long build list and the rewrite of a large integration
# configuration.
add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
target_link_libraries(update_bench PRIVATE updater_core benchmark::benchmark)
