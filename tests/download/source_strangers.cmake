# The stranger tests run the client program itself.
add_dependencies(download_source_strangers_test tessmar)
