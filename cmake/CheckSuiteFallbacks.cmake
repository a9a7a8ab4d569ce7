# cmake -P script behind the check that a test program which is missing, or
# cannot list its tests, still has an entry in its tier: for each such program
# it writes a test folder whose CTestTestfile.cmake includes GTestSuites.cmake
# as the build's do, and asks ctest which entries the tier holds there.
#   -DCTEST=...     the ctest program
#   -DSUITES=...    cmake/GTestSuites.cmake
#   -DWORK_DIR=...  a folder of the check's own
foreach(var CTEST SUITES WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckSuiteFallbacks.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
# A program that fails whatever it is asked.
set(failing "${WORK_DIR}/failing-program")
file(WRITE "${failing}" "#!/bin/sh\nexit 1\n")
file(CHMOD "${failing}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Each case: the entry GTestSuites.cmake falls back to, and the program.
set(failures "")
foreach(case IN ITEMS "NOT_BUILT|${WORK_DIR}/no-such-program" "LISTING_FAILED|${failing}")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 entry)
  list(GET parts 1 program)
  set(dir "${WORK_DIR}/${entry}")
  file(WRITE "${dir}/CTestTestfile.cmake"
    "set(HALVO_SUITES_EXE \"${program}\")\n"
    "set(HALVO_SUITES_PREFIX \"probe\")\n"
    "set(HALVO_SUITES_PROPERTIES [==[LABELS;fast]==])\n"
    "include(\"${SUITES}\")\n")
  execute_process(COMMAND "${CTEST}" --test-dir "${dir}" -N -L "^fast$"
    OUTPUT_VARIABLE listed ERROR_VARIABLE listed_error)
  if(NOT listed MATCHES "probe:${entry}")
    string(APPEND failures "  probe:${entry} is not in the tier fast:\n${listed}${listed_error}\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "A program without its list of tests falls out of its tier:\n${failures}")
endif()
