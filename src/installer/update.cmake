# Build choice, update pass, replacement and logging correction.
target_sources(updater_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_json.cpp)

updater_test(versions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/versions_test.cpp LABELS unit)
updater_test(paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp LABELS unit)
updater_test(config_json_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_json_test.cpp LABELS unit)
updater_test(replacement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/replacement_test.cpp LABELS unit)
updater_test(correction_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/correction_test.cpp LABELS unit)
updater_test(update_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_pass_test.cpp LABELS unit)
