# SANITIZE=address,undefined or SANITIZE=thread (a comma-separated -fsanitize list).
set(SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
endif()
