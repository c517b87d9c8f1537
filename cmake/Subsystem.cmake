# tessmar_subsystem(NAME [DEPENDS...])
# Builds every .cpp below NAME/ (except *_main.cpp, which are program entry points)
# into the static library tessmar_NAME. The repository root is the include root, so
# headers are included by path: #include "i4min/string/string.h".
function(tessmar_subsystem name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(tessmar_${name} STATIC ${srcs})
    target_include_directories(tessmar_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    tessmar_reuse_product_pch(tessmar_${name})
    tessmar_batch_sources(tessmar_${name})
    set(scope PUBLIC)
  else()
    add_library(tessmar_${name} INTERFACE)
    target_include_directories(tessmar_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    set(scope INTERFACE)
  endif()
  foreach(dep ${ARGN})
    target_link_libraries(tessmar_${name} ${scope} tessmar_${dep})
  endforeach()
  target_link_libraries(tessmar_${name} ${scope} Threads::Threads ZLIB::ZLIB)
endfunction()

# The standard headers most of the product includes are parsed once into a
# precompiled header of the first library, which the others reuse (all are
# compiled with the same flags): reading them took about a third of a source's
# compile, in each of the plain and sanitizer builds. -DTESSMAR_PCH=OFF goes
# without, which also shows a source that forgot one of them.
option(TESSMAR_PCH "Product libraries share one precompiled header" ON)
set(tessmar_product_pch <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
    <functional> <list> <map> <memory> <mutex> <set> <string> <thread> <unordered_map> <utility> <vector>)
function(tessmar_reuse_product_pch target)
  if(NOT TESSMAR_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY tessmar_product_pch_owner)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${tessmar_product_pch})
    set_property(GLOBAL PROPERTY tessmar_product_pch_owner ${target})
  endif()
endfunction()

# CI builds the product three times to run the tests (plain, AddressSanitizer,
# ThreadSanitizer), which took a third of its processor time: with
# TESSMAR_BATCH (scripts/test.sh), each library's sources compile in batches
# of eight to a compiler run (a unity build), which halves their compile. A
# build without it compiles every source alone, as users build and as CI's
# fuzz build does, so each source still shows that it includes what it uses.
# Sources whose file-local names are also another source's of the same
# library keep a compiler run of their own (tessmar_alone_sources).
option(TESSMAR_BATCH "Compile each library's sources in batches (unity build)" OFF)
set(tessmar_alone_sources core/meta/UserMeta.cpp core/util/TextUtil.cpp download/DLPool.cpp
    download/DownloadState.cpp download/PartialFile.cpp download/SharedFiles.cpp
    download/UploadHooks.cpp overlay/Keywords.cpp overlay/Service.cpp transfer/FlacImporter.cpp
    transfer/UploadQueue.cpp ui/console/SharingCommands.cpp)
function(tessmar_batch_sources target)
  if(NOT TESSMAR_BATCH)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(src ${tessmar_alone_sources})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
