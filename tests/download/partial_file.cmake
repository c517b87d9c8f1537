# The partial-file tests share their helpers; the crash test runs a saver
# program that the test kills while it writes and saves.
foreach(t download_partial_file_test download_verification_test download_disk_full_test
         download_completion_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE tessmar_test_partial_files)
  endif()
endforeach()

add_executable(download_partial_file_saver
  ${CMAKE_CURRENT_LIST_DIR}/partial_file_saver_app.cpp)
target_link_libraries(download_partial_file_saver PRIVATE tessmar_test_partial_files tessmar_test_support)
add_dependencies(download_partial_file_test download_partial_file_saver)
