# The download, state and pool tests share a pool fixture and a scripted
# source, beside the partial-file helpers.
foreach(t download_download_test download_download_state_test download_dl_pool_test download_file_source_test
        download_source_states_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/partial_file_support.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/download_support.cpp)
  endif()
endforeach()
