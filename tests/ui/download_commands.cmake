# The download commands run against a pool of the test's own, with the
# download tests' pool fixture and OpenSSL-hashed records.
target_link_libraries(ui_download_commands_test PRIVATE tessmar_test_partial_files tessmar_test_downloads)
