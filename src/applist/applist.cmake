target_sources(updater_core PRIVATE yaml_reader.cpp example_writer.cpp)

updater_test(applist_test
  SOURCES yaml_reader_test.cpp example_writer_test.cpp
  LABELS unit)
