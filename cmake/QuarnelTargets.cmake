# Targets collect their sources by globbing their folder, so adding a class is
# adding its two files: no shared list to edit.

# qn_glob_sources(<var> <dir>...): every .cc/.c file of the folders, main.cc excluded.
function(qn_glob_sources var)
  set(found "")
  foreach(dir IN LISTS ARGN)
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
    list(FILTER files EXCLUDE REGEX "/main\\.cc$")
    list(APPEND found ${files})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# Standard headers that most library sources read. A good part of a
# source's compile time goes into parsing them, so each library parses them
# once, as a precompiled header. Project headers stay out: an edit to one
# rebuilds only the sources that read it. The thread-safety check builds
# without them, so a source that forgets an include still fails there.
# Test programs go without: their time is in code generation, and GCC 12
# reports its own string code's false -Warray-bounds once those headers come
# precompiled (they no longer count as system headers); QN_PCH=OFF is the way
# out should a library source meet that.
set(QN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <sstream> <string> <thread> <utility> <vector>)

# qn_precompile(<target>): gives the target the precompiled standard headers.
function(qn_precompile target)
  if(QN_PCH)
    target_precompile_headers(${target} PRIVATE ${QN_PCH_HEADERS})
  endif()
endfunction()

# qn_add_static_library(<name> SOURCES <files> LINKS <targets>): a static
# library, or an interface target while its folders are still empty.
function(qn_add_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    qn_precompile(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()
