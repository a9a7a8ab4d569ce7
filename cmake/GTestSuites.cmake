# Read by ctest when it starts (a TEST_INCLUDE_FILES entry): lists the tests of
# one GoogleTest program and adds one ctest entry per suite, which runs the
# suite's tests in one process. Set before it is included:
#   HALVO_SUITES_EXE         the test program
#   HALVO_SUITES_PREFIX      the entries' names are PREFIX:SUITE
#   HALVO_SUITES_PROPERTIES  a list of property names and values for every entry
#
# A program that is missing or cannot list its tests gets one entry that fails,
# with the properties of the program's entries: its tier's label above all, so
# that a run of the tier (ctest -L fast) reports the failure instead of finding
# nothing to run (cmake/CheckSuiteFallbacks.cmake proves it).
if(NOT EXISTS "${HALVO_SUITES_EXE}")
  add_test("${HALVO_SUITES_PREFIX}:NOT_BUILT" "${HALVO_SUITES_EXE}")
  set_tests_properties("${HALVO_SUITES_PREFIX}:NOT_BUILT" PROPERTIES ${HALVO_SUITES_PROPERTIES})
  return()
endif()
execute_process(
  COMMAND "${HALVO_SUITES_EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_error
  RESULT_VARIABLE listed
  TIMEOUT 60)
if(NOT listed EQUAL 0)
  # The program cannot even list its tests: one entry that runs it and fails.
  add_test("${HALVO_SUITES_PREFIX}:LISTING_FAILED" "${HALVO_SUITES_EXE}" --gtest_list_tests)
  set_tests_properties("${HALVO_SUITES_PREFIX}:LISTING_FAILED" PROPERTIES ${HALVO_SUITES_PROPERTIES})
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with '.', before any
  # comment GoogleTest adds ("Rows/MatrixTest.  # TypeParam = ...").
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(test_name "${HALVO_SUITES_PREFIX}:${suite}")
    add_test("${test_name}" "${HALVO_SUITES_EXE}" "--gtest_filter=${suite}.*")
    set_tests_properties("${test_name}" PROPERTIES ${HALVO_SUITES_PROPERTIES})
  endif()
endforeach()
