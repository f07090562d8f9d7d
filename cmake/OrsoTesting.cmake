# Test registration shared by every deliverable.
#   orso_gtest(name SOURCES ... LIBS ... [LABELS ...] [THREADS] [ROUTER_CPU])
#                                                         GoogleTest binary, each case a CTest test (label unit by default);
#                                                         THREADS: its code runs threads of its own (labels get the
#                                                         suffix _threads; target thread-tests: what the
#                                                         ThreadSanitizer build runs);
#                                                         ROUTER_CPU: its results depend on the CPU (byte order, word
#                                                         size, 32-bit time_t and size_t, alignment: wire codecs,
#                                                         times, integer widths, the C ABI libraries; labels get the
#                                                         suffix _router_cpu; target router-cpu-tests: what the
#                                                         mipsel build runs under qemu-user)
#   orso_pytest(name FILE path [LABELS ...])              one pytest file as one CTest test (label integration by default;
#                                                         add label tooling when it runs none of the build's programs);
#                                                         every one also carries label system
#   orso_check_exports(target SYMBOLS ...)                the shared library exports exactly these names (labels unit
#                                                         and router_cpu)
# Target unit-tests builds every program the tests of label unit run. Label system marks the tests that run the
# build's programs from outside (in simulated routers, a virtual machine, node): target
# system-test-programs builds what they need and no GoogleTest program (orso_system_test_target).
include(CTest)
if(NOT BUILD_TESTING)
  return()
endif()
find_package(GTest REQUIRED)
include(GoogleTest)
# Debian's python3 carries pytest; a python3 earlier on PATH (pyenv, venv) may not.
find_program(ORSO_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORSO_PYTHON3)
  find_program(ORSO_PYTHON3 python3 REQUIRED)
endif()

# A cross build runs its tests under CMAKE_CROSSCOMPILING_EMULATOR (qemu-user): they are told its
# name and skip what it cannot do (common/testing/include/orso/testing/emulation.h).
add_library(orso_testing STATIC ${PROJECT_SOURCE_DIR}/common/testing/src/log_capture.cpp)
target_include_directories(orso_testing PUBLIC ${PROJECT_SOURCE_DIR}/common/testing/include)
target_link_libraries(orso_testing PUBLIC GTest::gtest)
set(ORSO_TEST_PROPERTIES)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _orso_emulator)
  get_filename_component(_orso_emulator "${_orso_emulator}" NAME)
  set(ORSO_TEST_PROPERTIES ENVIRONMENT "ORSO_TEST_EMULATOR=${_orso_emulator}")
endif()

function(orso_gtest name)
  cmake_parse_arguments(T "THREADS;ROUTER_CPU" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ORSO_GTEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orso_testing GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY ORSO_UNIT_TEST_TARGETS ${name})
  endif()
  if(T_THREADS)
    # One label each (a list of labels does not survive test discovery): CTest's -L takes a
    # regular expression, so "unit_threads" is selected by both -L unit and -L threads.
    list(TRANSFORM T_LABELS APPEND _threads)
    set_property(GLOBAL APPEND PROPERTY ORSO_THREAD_TEST_TARGETS ${name})
  endif()
  if(T_ROUTER_CPU)
    list(TRANSFORM T_LABELS APPEND _router_cpu)
    set_property(GLOBAL APPEND PROPERTY ORSO_ROUTER_CPU_TEST_TARGETS ${name})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" ${ORSO_TEST_PROPERTIES}
                       DISCOVERY_TIMEOUT 30)
endfunction()

function(orso_pytest name)
  cmake_parse_arguments(T "" "FILE" "LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS integration)
  endif()
  add_test(NAME ${name}
           COMMAND ${ORSO_PYTHON3} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${T_FILE})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS};system"
                       ENVIRONMENT "ORSO_BUILD_DIR=${CMAKE_BINARY_DIR};ORSO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(orso_check_exports target)
  cmake_parse_arguments(T "" "" "SYMBOLS" ${ARGN})
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:${target}> "-DEXPECTED=${T_SYMBOLS}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  set_tests_properties(${target}_exports PROPERTIES LABELS "unit;router_cpu")
endfunction()

# orso_system_test_target(): target system-test-programs, every program and library of the build
# but the GoogleTest programs, the benchmarks and the fuzz targets. Called once all directories
# were added.
function(orso_system_test_target)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/(bench|fuzz)(/|$)")
      continue()
    endif()
    get_property(in_dir DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS in_dir)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)$")
        list(APPEND targets ${t})
      endif()
    endforeach()
  endwhile()
  get_property(gtests GLOBAL PROPERTY ORSO_GTEST_TARGETS)
  list(REMOVE_ITEM targets ${gtests})
  add_custom_target(system-test-programs)
  add_dependencies(system-test-programs ${targets})
endfunction()
