# The sharing end-to-end tests run the client program itself.
add_dependencies(ui_sharing_client_test tessmar)
tessmar_waiting_tests(ui_sharing_client_test SharingClient.AFileSharedByOneClientIsFoundByAWordOfItsName)
