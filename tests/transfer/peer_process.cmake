# The process tests run the client program itself.
add_dependencies(transfer_peer_process_test tessmar)
