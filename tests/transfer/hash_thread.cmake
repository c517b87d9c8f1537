# The hashing-thread test resumes real downloads and compares hashes with
# OpenSSL's through the download tests' helpers.
if(TARGET transfer_hash_thread_test)
  target_link_libraries(transfer_hash_thread_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
endif()
