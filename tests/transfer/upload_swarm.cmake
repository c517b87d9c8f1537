# The upload stories run the client program itself.
add_dependencies(transfer_upload_swarm_test tessmar)
