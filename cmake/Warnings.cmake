# Warnings for all our targets; -Werror only when asked, so a newer compiler never breaks a build on a router SDK.
option(WERROR "Treat warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wundef)
# GCC's -Wformat-nonliteral leaves the va_list functions alone (the log sinks' vsnprintf of an
# event's format, checked where the message was written); clang's does not, so clang follows GCC.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-format-nonliteral)
endif()
if(WERROR)
  add_compile_options(-Werror)
endif()
