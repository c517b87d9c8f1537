# The web-source runs drive the client program itself.
add_dependencies(ui_http_download_run_test tessmar)
tessmar_waiting_tests(ui_http_download_run_test HttpDownloadRun.WebSourcesBypassTheConfiguredProxy)
