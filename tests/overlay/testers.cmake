# The testers run against many nodes in one process.
target_sources(overlay_testers_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/overlay_simulation.cpp)
