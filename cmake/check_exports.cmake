# Script mode: fails unless the dynamic symbol table of LIB defines exactly the names in EXPECTED.
# ASan adds an ODR indicator symbol per exported global; those are the sanitizer's, not ours.
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" names "${out}")
list(FILTER names EXCLUDE REGEX "^__odr_asan")
list(SORT names)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
