# The chat tests run on the peer-message fixture, which builds a download pool
# with the download tests' pool fixture.
if(TARGET transfer_message_pool_test)
  target_link_libraries(transfer_message_pool_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
