# Reading one host's list from a fleet-sized update list. applist_bench runs
# Google Benchmark; applist.sh measures the applist_fleet driver's median wall
# time and peak memory with /usr/bin/time.
add_executable(applist_bench ${CMAKE_CURRENT_LIST_DIR}/applist_bench.cpp)
target_link_libraries(applist_bench PRIVATE updater_core benchmark::benchmark)
add_executable(applist_fleet ${CMAKE_CURRENT_LIST_DIR}/applist_fleet.cpp)
target_link_libraries(applist_fleet PRIVATE updater_core)
