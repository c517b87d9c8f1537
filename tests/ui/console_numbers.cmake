# The client program itself, with a peer of the test's own (high_port_peer.py) run by python3.
add_dependencies(ui_console_numbers_test tessmar)
