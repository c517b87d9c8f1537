# The namespace swarm runs the client program itself.
add_dependencies(overlay_netns_swarm_test tessmar)
