# qn_add_test_groups(<target> LABEL <label> GROUP_SIZE <n>): registers the
# GoogleTest program's tests with CTest in groups: each group is up to <n>
# tests of one test suite, run in one process.
#
# A process of its own for every test cost about a tenth of a second of CPU
# each (fork, exec, loading the shared libraries, setting up the suite's
# first fixture): more than half of the whole suite's CPU. A group keeps the
# suite's name, so `ctest -R DaemonProcess` still selects by suite; a suite
# larger than one group is split into parts of near-equal size named
# "<suite>#<k>". The tests are listed after every build of the program, as
# gtest_discover_tests does, so a new test needs no CMake change.
set(QN_TEST_GROUPS_WRITER "${CMAKE_CURRENT_LIST_DIR}/QnTestGroupsWrite.cmake")

function(qn_add_test_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;GROUP_SIZE" "")
  set(groups_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      -D "TEST_PROGRAM=$<TARGET_FILE:${target}>"
      -D "TEST_LABEL=${arg_LABEL}"
      -D "GROUP_SIZE=${arg_GROUP_SIZE}"
      -D "WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
      -D "OUTPUT=${groups_file}"
      -P "${QN_TEST_GROUPS_WRITER}"
    BYPRODUCTS "${groups_file}"
    VERBATIM)
  # Until the program is built there is nothing to list: one test says so.
  file(WRITE "${include_file}"
    "if(EXISTS \"${groups_file}\")\n"
    "  include(\"${groups_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
