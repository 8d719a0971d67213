# Run at build time (cmake -P) by qn_add_test_groups: lists the tests of
# TEST_PROGRAM and writes OUTPUT, the CTest file that adds its test groups.
# Inputs: TEST_PROGRAM, TEST_LABEL, GROUP_SIZE, WORKING_DIRECTORY, OUTPUT.

execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

# The listing: "Suite." lines, each followed by "  Test" lines; either may
# end in "  # GetParam() = ..." comments, which are no part of the name.
set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites "${suite}")
    set(tests_${key} "")
  elseif(line MATCHES "^  ([^ ]+)$" AND DEFINED suite)
    list(APPEND tests_${key} "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A group counts as skipped only when every one of its tests was: gtest then
# ends its output with the list of skipped tests, after "0 tests" passed.
set(all_skipped "\\\\[  PASSED  \\\\] 0 tests\\\\.\\n\\\\[  SKIPPED \\\\] [0-9]+ tests?, listed below:\\n(\\\\[  SKIPPED \\\\] [^\\n]*\\n)+$")

set(script "")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH tests_${key} count)
  math(EXPR parts "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  foreach(part RANGE 1 ${parts})
    if(parts EQUAL 1)
      set(name "${suite}")
      set(filter "${suite}.*")
    else()
      # Groups of near-equal size: group k holds the tests from first to last.
      math(EXPR first "(${part} - 1) * ${count} / ${parts}")
      math(EXPR last "${part} * ${count} / ${parts} - 1")
      set(name "${suite}#${part}")
      set(filter "")
      foreach(index RANGE ${first} ${last})
        list(GET tests_${key} ${index} test)
        string(APPEND filter ":${suite}.${test}")
      endforeach()
      string(SUBSTRING "${filter}" 1 -1 filter)
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${TEST_LABEL}]==]"
      " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] SKIP_REGULAR_EXPRESSION \"${all_skipped}\")\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
