# The HTTPS server fixture of the tests (cpp-httplib with OpenSSL; zlib for
# compressed replies).
find_package(ZLIB REQUIRED)
target_sources(test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/https_server.cpp)
target_link_libraries(test_support PUBLIC ZLIB::ZLIB)
