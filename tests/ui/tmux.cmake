# Drives the client program in a terminal made by tmux.
add_dependencies(ui_tmux_test tessmar)
target_link_libraries(ui_tmux_test PRIVATE tessmar_test_clients)
