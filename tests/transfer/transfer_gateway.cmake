# The gateway test completes real downloads made with the partial-file helpers.
if(TARGET transfer_transfer_gateway_test)
  target_link_libraries(transfer_transfer_gateway_test PRIVATE tessmar_test_partial_files)
endif()
