# The handler's tests run downloads in the download tests' pool fixture.
if(TARGET transfer_transfer_handler_test)
  target_link_libraries(transfer_transfer_handler_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
