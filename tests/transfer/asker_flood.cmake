# The flood test runs the client program itself, with the hostile askers
# (asker_flood.py) under python3.
add_dependencies(transfer_asker_flood_test tessmar)
