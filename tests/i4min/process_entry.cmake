# The stand-in application run by process_entry_test: the library's process
# entry (main) with a test appMain.
add_executable(i4min_process_entry_app
  ${CMAKE_SOURCE_DIR}/i4min/main/process_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_entry_app.cpp)
target_link_libraries(i4min_process_entry_app PRIVATE tessmar_i4min)
tessmar_test_product_sources(i4min_process_entry_app)
add_dependencies(i4min_process_entry_test i4min_process_entry_app)
