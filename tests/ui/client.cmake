# The end-to-end tests run the client program itself.
add_dependencies(ui_client_test tessmar)
target_sources(ui_client_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/client_support.cpp)
