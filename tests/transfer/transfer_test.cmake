# The transfer self-test drives real downloads through the download tests'
# pool fixture.
if(TARGET transfer_transfer_test_test)
  target_sources(transfer_transfer_test_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
                                                     ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
