# A thousand nodes in one process, grown and measured.
target_sources(overlay_network_simulation_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/overlay_simulation.cpp
               ${CMAKE_CURRENT_LIST_DIR}/network_scenario.cpp)
