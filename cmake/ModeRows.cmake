# cmake -P script: writes OUTPUT, a header that declares every mode row the
# files in SOURCES (app/modes/*.cpp, ';'-separated) define, and lists them in
# kDeclaredModeRows, so that app/modes/Modes.cpp can be checked against them
# at compile time. The file is rewritten only when its content changes.
foreach(var SOURCES OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ModeRows.cmake needs -D${var}=...")
  endif()
endforeach()

set(declarations "")
set(rows "")
string(REPLACE "|" ";" sources "${SOURCES}")
foreach(source IN LISTS sources)
  # A row's definition: "constinit const Mode kBatchMode{", however qualified.
  file(STRINGS "${source}" defined REGEX "^[a-z ]*const Mode k[A-Za-z0-9]+ *[{=]")
  foreach(line IN LISTS defined)
    string(REGEX REPLACE "^[a-z ]*const Mode (k[A-Za-z0-9]+).*$" "\\1" row "${line}")
    string(APPEND declarations "extern const Mode ${row};\n")
    string(APPEND rows "    &${row},\n")
  endforeach()
endforeach()

set(content "// Made by the build (cmake/ModeRows.cmake) from app/modes/*.cpp: every mode
// row those files define.
#pragma once

#include \"app/modes/Mode.h\"

namespace halvo {

${declarations}
inline constexpr const Mode* kDeclaredModeRows[] = {
${rows}};

} // namespace halvo
")
set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
