# The end-to-end tests run the client program itself.
add_dependencies(ui_client_test tessmar)
target_link_libraries(ui_client_test PRIVATE tessmar_test_clients)
