# Uniform file access: local files, files on SMB shares (libsmbclient, loaded
# at run time) and HTTP addresses (libcurl).
target_sources(updater_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/redact.cpp
  ${CMAKE_CURRENT_LIST_DIR}/samba_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smbclient_api.cpp)

updater_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unifile_test.cpp
  LABELS unit)
if(TARGET files_test)
  target_include_directories(files_test PRIVATE ${SMBCLIENT_INCLUDE_DIRS})
endif()

updater_test(files_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_filer_test.cpp
  LABELS unit)

updater_test(files_samba_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/samba_filer_test.cpp
  LABELS samba LOCKS port445)

# The updater must not link libsmbclient: it is loaded when a share is opened.
if(UPDATER_BUILD_TESTS)
  add_test(NAME updater_loads_smbclient_lazily
    COMMAND sh -c "! ldd '$<TARGET_FILE:updater>' | grep -q libsmbclient")
  set_tests_properties(updater_loads_smbclient_lazily PROPERTIES LABELS unit)
endif()

updater_test(files_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_e2e_test.cpp
  LABELS e2e samba LOCKS port445 port7777)
if(TARGET files_e2e_test)
  add_dependencies(files_e2e_test updater)
endif()
