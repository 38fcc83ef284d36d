# End-to-end runs of the built updater against an HTTPS installer stand-in on
# the installer's port 7777.
updater_test(updater_e2e_test SOURCES updater_e2e_test.cpp
             LABELS e2e LOCKS port7777)
if(TARGET updater_e2e_test)
  add_dependencies(updater_e2e_test updater)
endif()
