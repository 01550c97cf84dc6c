# kivo_test(<target> SOURCES ... [LIBS ...] [LABEL l] [TIMEOUT s] [FRESH_PROCESSES])
# A GoogleTest program in the run folder; every test case becomes a CTest
# test with the given label (unit, gl, input, qt or e2e) and a time limit.
#
# FRESH_PROCESSES marks a program whose tests cannot share a process (the
# embedded interpreter starts once per process; a loaded plug-in keeps its
# static state): run directly with several tests selected, it runs each in a
# child process of its own (tests/support/TestMain.cpp). ctest runs one test
# per process either way. Every program lands in test-programs.txt in the
# build folder, which scripts/run-binaries runs.
include(GoogleTest)

function(kivo_test target)
  cmake_parse_arguments(ARG "FRESH_PROCESSES" "TIMEOUT;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  _kivo_output(${target})
  if(ARG_FRESH_PROCESSES)
    target_link_libraries(${target} PRIVATE kivo_testmain)
  else()
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE kivo_testsupport ${ARG_LIBS})
  if(KIVO_SANITIZE)
    target_link_libraries(${target} PRIVATE kivo_test_sanitizer_options)
  endif()
  set_property(GLOBAL APPEND PROPERTY KIVO_TEST_PROGRAMS "$<TARGET_FILE:${target}>")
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

# Writes test-programs.txt in the build folder: every kivo_test program, one
# path a line. Called once, after every test folder is added.
function(kivo_write_test_program_list)
  get_property(programs GLOBAL PROPERTY KIVO_TEST_PROGRAMS)
  list(JOIN programs "\n" lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-programs.txt CONTENT "${lines}\n")
endfunction()
