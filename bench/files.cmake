# Start-up of the updater against an empty program and against a program that
# links libsmbclient; run bench/startup.sh with the build directory.
add_executable(startup_empty ${CMAKE_CURRENT_LIST_DIR}/startup_empty.cpp)
add_executable(startup_smbclient ${CMAKE_CURRENT_LIST_DIR}/startup_smbclient.cpp)
target_include_directories(startup_smbclient PRIVATE ${SMBCLIENT_INCLUDE_DIRS})
target_link_directories(startup_smbclient PRIVATE ${SMBCLIENT_LIBRARY_DIRS})
target_link_libraries(startup_smbclient PRIVATE ${SMBCLIENT_LIBRARIES})
