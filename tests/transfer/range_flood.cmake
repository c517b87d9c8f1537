# The range-request floods run the client program itself, with the users
# of asker_flood.py under python3.
add_dependencies(transfer_range_flood_test tessmar)
