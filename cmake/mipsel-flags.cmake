# Rules override of cmake/mipsel-linux-gnu.cmake (CMAKE_USER_MAKE_RULES_OVERRIDE): read after
# CMake's own defaults for the compiler, which would otherwise add -O2 after our -Os. Size over
# speed in every configuration but Debug: the router's flash is small.
foreach(_orso_lang C CXX)
  set(CMAKE_${_orso_lang}_FLAGS_RELEASE_INIT "-Os -DNDEBUG")
  set(CMAKE_${_orso_lang}_FLAGS_RELWITHDEBINFO_INIT "-Os -g -DNDEBUG")
  set(CMAKE_${_orso_lang}_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
endforeach()
