# The sharing end-to-end tests run the client program itself.
add_dependencies(ui_sharing_client_test tessmar)
