# SPDX-License-Identifier: MIT
# Compiles every header under INCLUDE alone: a translation unit of one
# #include <header>, with CXX, -std=c++STD and the warnings a strict host
# uses, made into errors. Lists every header that fails with its first
# error, then fails.
file(GLOB_RECURSE headers RELATIVE ${INCLUDE} ${INCLUDE}/*.h)
list(SORT headers)
if(NOT headers)
  message(FATAL_ERROR "no headers under ${INCLUDE}")
endif()
file(MAKE_DIRECTORY ${WORK})
set(failed "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER "${header}" tu)
  set(tu ${WORK}/${tu}.cpp)
  file(WRITE ${tu} "#include <${header}>\n")
  execute_process(
    COMMAND ${CXX} -std=c++${STD} -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I${INCLUDE} ${tu}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REGEX MATCH "[^\n]*error[^\n]*" first "${out}")
    string(REPLACE ";" "," first "${first}")
    list(APPEND failed "${header}: ${first}")
  endif()
endforeach()
list(LENGTH headers total)
if(failed)
  list(JOIN failed "\n  " text)
  message(FATAL_ERROR "${CXX} -std=c++${STD}: headers that do not compile alone:\n  ${text}")
endif()
message(STATUS "${CXX} -std=c++${STD}: ${total} headers compile alone")
