# The partner manager's tests run real sources in the download tests' pool
# fixture.
if(TARGET transfer_partner_manager_test)
  target_sources(transfer_partner_manager_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
                                                       ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
