# The swarm runs the client program itself.
add_dependencies(overlay_swarm_test tessmar)
