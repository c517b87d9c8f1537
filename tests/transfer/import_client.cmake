# The importer end-to-end test runs the client program itself.
add_dependencies(transfer_import_client_test tessmar)
