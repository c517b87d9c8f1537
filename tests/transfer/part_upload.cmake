# The part-upload test runs a real download through the download tests' pool
# fixture and scripted source.
if(TARGET transfer_part_upload_test)
  target_link_libraries(transfer_part_upload_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
