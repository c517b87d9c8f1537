# The lookup tests run many nodes in one process.
target_sources(overlay_explorer_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/overlay_simulation.cpp)
