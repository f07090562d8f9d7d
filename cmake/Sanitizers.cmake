# SANITIZE=address,undefined or SANITIZE=thread (a comma-separated -fsanitize list).
set(SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
  # GCC 12's flow analysis reports false positives in libstdc++ (<regex>, std::function) once
  # sanitizer instrumentation is in; the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # A C program linked with clang gets UBSan's C runtime only, while the C++ libraries it links
  # (liborsolog) call into the C++ part, which needs the C++ library's type information.
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang" AND SANITIZE MATCHES "undefined")
    add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime> $<$<LINK_LANGUAGE:C>:-lstdc++>)
  endif()
endif()
