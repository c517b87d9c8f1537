# The peer-message and hostile-peer tests run downloads of a pool of their own, with the
# download tests' pool fixture.
foreach(t transfer_peer_messages_test transfer_peer_hostile_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE
      ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
      ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
  endif()
endforeach()
