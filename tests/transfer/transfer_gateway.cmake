# The gateway test completes real downloads made with the partial-file helpers,
# some of them listed in a pool of the download tests' fixture.
if(TARGET transfer_transfer_gateway_test)
  target_sources(transfer_transfer_gateway_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/download/partial_file_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/download/download_support.cpp)
endif()
