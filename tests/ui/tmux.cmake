# Drives the client program in a terminal made by tmux.
add_dependencies(ui_tmux_test tessmar)
target_sources(ui_tmux_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/client_support.cpp)
