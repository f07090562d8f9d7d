# Warnings for all our targets; -Werror only when asked, so a newer compiler never breaks a build on a router SDK.
option(WERROR "Treat warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wundef)
if(WERROR)
  add_compile_options(-Werror)
endif()
