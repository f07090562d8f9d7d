# Compiles one probe source per line of PROBES with exactly the include path of a vantrad library
# and expects the outcome the line names: "allowed" headers compile, "forbidden" ones must not be
# found. Run by the vantrad_layering test:
#   cmake -DCXX=<compiler> -DFLAGS_DIR=<dir of <library>.rsp> -DWORK_DIR=<dir> -DPROBES=<file> -P ...
# Each line of PROBES: <library> allowed|forbidden <header>.
file(STRINGS "${PROBES}" probes REGEX "^[a-z_]+ (allowed|forbidden) [a-z_/]+\\.h$")
if(NOT probes)
  message(FATAL_ERROR "no probes in ${PROBES}")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")
foreach(probe IN LISTS probes)
  string(REPLACE " " ";" fields "${probe}")
  list(GET fields 0 library)
  list(GET fields 1 kind)
  list(GET fields 2 header)
  string(MAKE_C_IDENTIFIER "${library}_${header}" stem)
  set(source "${WORK_DIR}/${stem}.cpp")
  file(WRITE "${source}" "#include \"${header}\"\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only "@${FLAGS_DIR}/${library}.rsp" "${source}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # GCC says "<header>: No such file or directory", clang "'<header>' file not found".
  string(FIND "${out}" "${header}: No such file or directory" missing)
  if(missing EQUAL -1)
    string(FIND "${out}" "'${header}' file not found" missing)
  endif()
  if(kind STREQUAL "allowed" AND NOT status EQUAL 0)
    string(APPEND failures "${library} cannot include ${header}:\n${out}\n")
  elseif(kind STREQUAL "forbidden" AND (status EQUAL 0 OR missing EQUAL -1))
    string(APPEND failures "${library} reaches ${header}, a header above it or private to another library:\n${out}\n")
  else()
    message(STATUS "${library} ${kind} ${header}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
