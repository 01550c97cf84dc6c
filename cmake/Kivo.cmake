# Build conventions shared by every module.
#
# Every library and program lands in ${KIVO_BIN_DIR} (the run folder) with a
# RUNPATH of $ORIGIN; a library's file name and SONAME are its dotted name
# plus ".so", so a deliverable that links a plug-in and the core's later
# dlopen of the same name share one copy.

set(KIVO_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(KIVO_DATA_DIR ${CMAKE_BINARY_DIR}/data)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${KIVO_BIN_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${KIVO_BIN_DIR})

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
add_link_options(-Wl,--enable-new-dtags)

if(KIVO_SANITIZE)
  # vptr checks are left out: objects cross dlopen'd libraries by design.
  set(_kivo_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  add_compile_options(${_kivo_san})
  add_link_options(${_kivo_san})
endif()

function(_kivo_output target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    RUNTIME_OUTPUT_DIRECTORY ${KIVO_BIN_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${KIVO_BIN_DIR})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# kivo_library(<target> <dotted.name> SOURCES ... [LIBS ...])
# A deliverable shared library, file and SONAME "<dotted.name>.so".
function(kivo_library target dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${dotted} SUFFIX ".so")
  _kivo_output(${target})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# kivo_program(<target> SOURCES ... [LIBS ...])
function(kivo_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  _kivo_output(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# The run folder: bin/ with the default logging configuration, and data/
# beside it holding links to the committed data (generated data is written
# into it by the build).
function(kivo_prepare_run_folder)
  file(MAKE_DIRECTORY ${KIVO_BIN_DIR} ${KIVO_DATA_DIR})
  file(GLOB entries RELATIVE ${CMAKE_SOURCE_DIR}/data ${CMAKE_SOURCE_DIR}/data/*)
  foreach(entry IN LISTS entries)
    if(NOT EXISTS ${KIVO_DATA_DIR}/${entry})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/data/${entry} ${KIVO_DATA_DIR}/${entry} SYMBOLIC)
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/apps/kivo.logging.properties ${KIVO_BIN_DIR}/kivo.logging.properties COPYONLY)
endfunction()

# kivo.pc in the build folder: how a program of one's own compiles and links
# against this build's core and Python and OpenGL plug-ins, with the
# sanitizer options of a sanitizer build (its libraries need them in the
# program too) and a run path to bin/, so the program runs from any folder.
# Boost's notes on its own deprecated headers, which the plug-ins' headers
# include, are kept out of that program's build:
#     g++ hello.cpp -o hello $(PKG_CONFIG_PATH=build pkg-config --cflags --libs kivo gl)
# The libraries that header classes of other plug-ins need (the scene's
# nodes, the camera's GLU calls, the math library, the visuals' drawables)
# are named too, but linked only when the program uses them, so the same
# line builds every program and one that uses none loads none of them.
function(kivo_write_pkg_config)
  string(JOIN " " san ${_kivo_san})
  set(python_includes "$<TARGET_PROPERTY:Python3::Python,INTERFACE_INCLUDE_DIRECTORIES>")
  set(libraries)
  foreach(target kivo_core kivo_plugins_python kivo_plugins_opengl Boost::python Python3::Python)
    string(APPEND libraries " $<TARGET_LINKER_FILE:${target}>")
  endforeach()
  set(used " -Wl,--push-state,--as-needed")
  foreach(target kivo_plugins_scene kivo_plugins_visuals kivo_plugins_math)
    string(APPEND used " $<TARGET_LINKER_FILE:${target}>")
  endforeach()
  string(APPEND used " ${OPENGL_glu_LIBRARY} -Wl,--pop-state")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/kivo.pc CONTENT
"bindir=${KIVO_BIN_DIR}

Name: kivo
Description: the core and the plug-ins of this build
Version: 0
Cflags: -std=c++17 -I${CMAKE_SOURCE_DIR} $<$<BOOL:${python_includes}>:-I$<JOIN:${python_includes}, -I>> -DBOOST_BIND_GLOBAL_PLACEHOLDERS -DBOOST_ALLOW_DEPRECATED_HEADERS ${san}
Libs: -Wl,-rpath,\${bindir}${libraries}${used} ${san}
")
endfunction()
