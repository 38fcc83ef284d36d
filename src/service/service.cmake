# The installer service: its logic in a library, a thin executable, and its
# tests.
add_library(installer_service_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/durable_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/installer_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
target_link_libraries(installer_service_core PUBLIC
  updater_core PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads nlohmann_json::nlohmann_json)

add_executable(installer-service ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(installer-service PRIVATE installer_service_core)
set_target_properties(installer-service PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(UPDATER_BUILD_TESTS)
  add_library(service_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/service_test_support.cpp)
  target_link_libraries(service_test_support PUBLIC
    installer_service_core test_support)
  target_include_directories(service_test_support PUBLIC
    ${CMAKE_CURRENT_LIST_DIR})

  updater_test(service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
    LABELS service)
  target_link_libraries(service_test PRIVATE service_test_support)
  add_dependencies(service_test installer-service)
endif()

if(UPDATER_BUILD_TESTS)
  updater_test(service_core_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_core_test.cpp
    LABELS unit)
  target_link_libraries(service_core_test PRIVATE installer_service_core)

  foreach(name service_crash_test service_load_test)
    updater_test(${name}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
      LABELS service)
    target_link_libraries(${name} PRIVATE service_test_support)
    add_dependencies(${name} installer-service)
  endforeach()
endif()

if(UPDATER_BUILD_TESTS)
  # The built updater against the service on the updater's fixed port.
  updater_test(service_updater_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_updater_e2e_test.cpp
    LABELS e2e LOCKS port7777)
  target_link_libraries(service_updater_e2e_test PRIVATE service_test_support)
  add_dependencies(service_updater_e2e_test installer-service updater)
endif()
