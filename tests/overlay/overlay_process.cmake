# The independent nodes question the client program itself.
add_dependencies(overlay_overlay_process_test tessmar)
