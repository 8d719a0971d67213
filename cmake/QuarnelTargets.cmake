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

# qn_add_static_library(<name> SOURCES <files> LINKS <targets>): a static
# library, or an interface target while its folders are still empty.
function(qn_add_static_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()
