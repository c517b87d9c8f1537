# The download, state and pool tests share a pool fixture and a scripted
# source, beside the partial-file helpers.
foreach(t download_download_test download_download_state_test download_dl_pool_test download_file_source_test
        download_source_states_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE tessmar_test_partial_files tessmar_test_downloads)
  endif()
endforeach()
