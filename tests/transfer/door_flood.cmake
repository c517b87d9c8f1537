# The client program itself at its peer door, flooded by door_flood.py with python3.
add_dependencies(transfer_door_flood_test tessmar)
