# The installer client: JSON writing and reading of the records, and whole
# requests over libcurl to a loopback HTTPS server (needs the test helpers).
if(TARGET test_support)
  add_executable(client_bench ${CMAKE_CURRENT_LIST_DIR}/client_bench.cpp)
  target_link_libraries(client_bench PRIVATE test_support benchmark::benchmark)
endif()
