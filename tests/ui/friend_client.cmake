# The friends end-to-end tests run the client program itself.
add_dependencies(ui_friend_client_test tessmar)
