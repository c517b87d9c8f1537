# The download runs drive the client program itself.
add_dependencies(ui_download_run_test tessmar)
tessmar_waiting_tests(ui_download_run_test "*")
