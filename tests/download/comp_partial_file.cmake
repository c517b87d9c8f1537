# The split-download tests share the partial-file helpers; the crash tests run
# a child program that the test kills while it saves or moves a download.
foreach(t download_comp_partial_file_test download_migration_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/split_download_support.cpp)
    target_link_libraries(${t} PRIVATE tessmar_test_partial_files)
    add_dependencies(${t} download_split_download_child)
  endif()
endforeach()

add_executable(download_split_download_child
  ${CMAKE_CURRENT_LIST_DIR}/split_download_child_app.cpp)
target_link_libraries(download_split_download_child PRIVATE tessmar_test_partial_files tessmar_test_support)
