# The download commands run against a pool of the test's own, with the
# download tests' pool fixture and OpenSSL-hashed records.
target_sources(ui_download_commands_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
                                                 ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
