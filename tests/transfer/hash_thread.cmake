# The hashing-thread test resumes real downloads and compares hashes with
# OpenSSL's through the download tests' helpers.
if(TARGET transfer_hash_thread_test)
  target_sources(transfer_hash_thread_test PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
