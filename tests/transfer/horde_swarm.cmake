# Five client programs share one file.
if(TARGET transfer_horde_swarm_test)
  add_dependencies(transfer_horde_swarm_test tessmar)
endif()
