# The peer-message tests run downloads of a pool of their own, with the
# download tests' pool fixture.
if(TARGET transfer_peer_messages_test)
  target_sources(transfer_peer_messages_test PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
