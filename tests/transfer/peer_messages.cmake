# The peer-message and hostile-peer tests run downloads of a pool of their own, with the
# download tests' pool fixture.
foreach(t transfer_peer_messages_test transfer_peer_hostile_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE tessmar_test_partial_files tessmar_test_downloads)
  endif()
endforeach()
