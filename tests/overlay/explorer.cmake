# The lookup tests run many nodes in one process.
target_link_libraries(overlay_explorer_test PRIVATE tessmar_test_overlay_simulation)
