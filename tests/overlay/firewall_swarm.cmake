# The firewall swarm runs the client program itself.
add_dependencies(overlay_firewall_swarm_test tessmar)
