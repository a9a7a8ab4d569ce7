# cmake -P script behind halvo_add_layering_check (HalvoLayer.cmake): compiles
# a source that includes HEADER alone, with the include directories INCLUDES
# ('|'-separated), and checks the outcome EXPECT: BUILDS, MISSING (the header is
# not found), or REFUSED (found, and it stops the compile: a Gui or Widgets
# header where Qt Core alone is allowed).
foreach(var COMPILER STANDARD HEADER EXPECT WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckLayerInclude.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT EXPECT MATCHES "^(BUILDS|MISSING|REFUSED)$")
  message(FATAL_ERROR "EXPECT is BUILDS, MISSING or REFUSED, not '${EXPECT}'")
endif()

string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags "")
foreach(dir IN LISTS include_dirs)
  if(NOT dir STREQUAL "")
    list(APPEND flags "-I${dir}")
  endif()
endforeach()

file(MAKE_DIRECTORY "${WORK_DIR}")
set(probe "${WORK_DIR}/probe.cpp")
file(WRITE "${probe}" "#include \"${HEADER}\"\n")

# -fPIC because Qt's headers refuse code that is not position-independent.
execute_process(
  COMMAND "${COMPILER}" ${STANDARD} -fPIC -fsyntax-only ${flags} "${probe}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

string(JOIN "\n  " shown_flags ${flags})
if(EXPECT STREQUAL "BUILDS")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" should build here but did not:\n${output}\n"
      "include directories:\n  ${shown_flags}")
  endif()
  message(STATUS "#include \"${HEADER}\" builds, as it should")
elseif(EXPECT STREQUAL "REFUSED")
  string(FIND "${output}" "Qt Core only here: ${HEADER} belongs to a window" refused)
  if(result EQUAL 0)
    message(FATAL_ERROR "#include <${HEADER}> should be refused here, but it builds; "
      "include directories:\n  ${shown_flags}")
  elseif(refused EQUAL -1)
    message(FATAL_ERROR "#include <${HEADER}> failed, but was not refused as a window's header:\n${output}")
  endif()
  message(STATUS "#include <${HEADER}> is refused, as it should be")
else()
  # g++ says "H: No such file or directory", clang++ "'H' file not found".
  string(FIND "${output}" "${HEADER}: No such file or directory" gcc_says)
  string(FIND "${output}" "'${HEADER}' file not found" clang_says)
  if(result EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" should not resolve here, but it builds; "
      "include directories:\n  ${shown_flags}")
  elseif(gcc_says EQUAL -1 AND clang_says EQUAL -1)
    message(FATAL_ERROR "#include \"${HEADER}\" failed, but not for want of the header:\n${output}")
  endif()
  message(STATUS "#include \"${HEADER}\" does not resolve, as it should")
endif()
