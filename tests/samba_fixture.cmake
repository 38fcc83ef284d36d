# A real Samba server for tests of files on SMB shares.
target_sources(test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/samba_fixture.cpp)
