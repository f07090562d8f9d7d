# Fails unless the dynamic symbol table of LIB defines exactly the sorted names in EXPECTED.
# ASan adds an ODR indicator symbol per exported global; those are the sanitizer's, not ours.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^ \n]+\n" names "${out}")
list(TRANSFORM names STRIP)
list(FILTER names EXCLUDE REGEX "^__odr_asan")
list(SORT names)
if(NOT names STREQUAL EXPECTED)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${EXPECTED}")
endif()
