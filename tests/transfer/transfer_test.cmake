# The transfer self-test drives real downloads through the download tests'
# pool fixture.
if(TARGET transfer_transfer_test_test)
  target_link_libraries(transfer_transfer_test_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
