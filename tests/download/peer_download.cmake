# The peer downloads drive the client program itself.
add_dependencies(download_peer_download_test tessmar)
# One test makes a saved download with the download engine itself.
target_link_libraries(download_peer_download_test PRIVATE tessmar_test_partial_files)
tessmar_waiting_tests(download_peer_download_test PeerDownload.AClosedIncomingDirectoryKeepsTheFileWithOneLineUntilItOpens)
