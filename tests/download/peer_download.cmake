# The peer downloads drive the client program itself.
add_dependencies(download_peer_download_test tessmar)
# One test makes a saved download with the download engine itself.
target_sources(download_peer_download_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/partial_file_support.cpp)
