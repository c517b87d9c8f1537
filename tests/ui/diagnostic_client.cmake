# The diagnostics run in the client program itself.
add_dependencies(ui_diagnostic_client_test tessmar)
