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
