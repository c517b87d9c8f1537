# The state-file runs drive the client program itself.
add_dependencies(download_state_file_lies_test tessmar)
