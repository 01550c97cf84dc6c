# kivo_test(<target> SOURCES ... [LIBS ...] [LABEL l] [TIMEOUT s])
# A GoogleTest program in the run folder; every test case becomes a CTest
# test with the given label (unit, gl, input, qt or e2e) and a time limit.
include(GoogleTest)

function(kivo_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  _kivo_output(${target})
  target_link_libraries(${target} PRIVATE kivo_testsupport ${ARG_LIBS})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${KIVO_BIN_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kivo_python_debug_tests(<target> <label> [TIMEOUT s])
# The target's cases once more under Python's debug allocator, which aborts
# when Python memory is touched without the GIL; named "pymallocdebug.<case>".
function(kivo_python_debug_tests target label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "pymallocdebug."
    WORKING_DIRECTORY ${KIVO_BIN_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT PYTHONMALLOC=debug)
endfunction()
