# A thousand nodes in one process, grown and measured.
target_sources(overlay_network_simulation_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/network_scenario.cpp)
target_link_libraries(overlay_network_simulation_test PRIVATE tessmar_test_overlay_simulation)
