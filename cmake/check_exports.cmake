# Script mode: fails unless the dynamic symbol table of LIB exports exactly the names in EXPECTED.
# ASan adds an ODR indicator symbol per exported global, and clang's UBSan (-fsanitize=function)
# the type information of function types (_ZTIF..., _ZTSF...); those are the sanitizers', not ours.
# Only global and weak symbols are exported: on MIPS the dynamic symbol table also lists the
# library's local functions that the GOT refers to (nm types in lower case), which no other
# object can bind to.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Zuvw]) ")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(FILTER names EXCLUDE REGEX "^(__odr_asan|_ZT[IS]F)")
list(SORT names)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
