# The gateway test completes real downloads made with the partial-file helpers,
# some of them listed in a pool of the download tests' fixture.
if(TARGET transfer_transfer_gateway_test)
  target_link_libraries(transfer_transfer_gateway_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
