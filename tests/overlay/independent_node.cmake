# The independent node questions the client program itself.
add_dependencies(overlay_independent_node_test tessmar)
