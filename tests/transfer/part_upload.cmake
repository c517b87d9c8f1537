# The part-upload test runs a real download through the download tests' pool
# fixture and scripted source.
if(TARGET transfer_part_upload_test)
  target_sources(transfer_part_upload_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
                                                   ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
