# The run sequence against a scripted installer.
updater_test(run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp LABELS unit)
