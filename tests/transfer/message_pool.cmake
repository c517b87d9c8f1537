# The chat tests run on the peer-message fixture, which builds a download pool
# with the download tests' pool fixture.
if(TARGET transfer_message_pool_test)
  target_sources(transfer_message_pool_test PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
