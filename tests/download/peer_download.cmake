# The peer downloads drive the client program itself.
add_dependencies(download_peer_download_test tessmar)
