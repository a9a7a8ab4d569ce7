# cmake -P script behind the check that the window part carries none of the
# engine: the symbols MODULE defines for the dynamic linker (strong ones, not
# the inline functions and type information every user of a header carries)
# match none of the '|'-separated regular expressions in ENGINE, and among
# those it leaves to the program is TAKEN, so that it does use the engine.
foreach(var NM MODULE ENGINE TAKEN)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckModuleSymbols.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D -C --defined-only "${MODULE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE defined ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}: ${error}")
endif()
execute_process(COMMAND "${NM}" -D -C --undefined-only "${MODULE}" OUTPUT_VARIABLE undefined)

string(REPLACE "|" ";" patterns "${ENGINE}")
string(REPLACE "\n" ";" lines "${defined}")
set(carried "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME": T, D, B and R are the strong definitions.
  if(line MATCHES "^[0-9a-f]+ [TDBR] (.*)$")
    set(symbol "${CMAKE_MATCH_1}")
    foreach(pattern IN LISTS patterns)
      if(symbol MATCHES "${pattern}")
        list(APPEND carried "${symbol}")
      endif()
    endforeach()
  endif()
endforeach()
if(carried)
  list(LENGTH carried count)
  list(SUBLIST carried 0 5 shown)
  string(JOIN "\n  " shown ${shown})
  message(FATAL_ERROR "${MODULE} carries ${count} symbol(s) of the engine, which the program should give it:\n  ${shown}")
endif()
string(FIND "${undefined}" "${TAKEN}" taken)
if(taken EQUAL -1)
  message(FATAL_ERROR "${MODULE} takes no ${TAKEN} from the program")
endif()
message(STATUS "${MODULE} carries none of the engine and takes ${TAKEN} from the program")
