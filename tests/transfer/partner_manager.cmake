# The partner manager's tests run real sources in the download tests' pool
# fixture.
if(TARGET transfer_partner_manager_test)
  target_link_libraries(transfer_partner_manager_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
