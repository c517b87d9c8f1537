# The flood test runs the client program itself.
add_dependencies(transfer_leecher_flood_test tessmar)
