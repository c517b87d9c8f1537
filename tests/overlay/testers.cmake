# The testers run against many nodes in one process.
target_link_libraries(overlay_testers_test PRIVATE tessmar_test_overlay_simulation)
