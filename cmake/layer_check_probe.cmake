# The probe of what compiles read, run by CTest (layer_check_refuses_what_compiles_read):
# writes a small tree of its own (a README layout of app/records above app/model above app/shell,
# a test-only header in app/model), has Ninja build it with the compiler so that Ninja records what
# each compile read, then runs the check on that build and fails unless every include hidden from a
# reading of the #include lines is refused (and a linked header in such a line too) and every
# allowed one is not. Arguments: COMPILER, NINJA, LAYER_CHECK (cmake/check_layers.cmake) and
# WORK_DIR.
cmake_minimum_required(VERSION 3.25)
set(root "${WORK_DIR}/tree")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${root}/app/records" "${root}/app/model" "${root}/app/shell" "${build}")
file(WRITE "${root}/README.md" "# Probe\n\n## Layout\n\n- `app/`: the app.\n"
           "  - `records/`, `model/`, `shell/`.\n")
file(WRITE "${root}/app/model/model_test_access.h" "#pragma once\n")
file(WRITE "${root}/app/model/state.h" "#pragma once\n")
file(WRITE "${root}/app/records/record.h" "#pragma once\n")

# File, its text; then what the check must say of it ("" : nothing, it is allowed).
set(access "app/model/model_test_access.h")
set(only_tests "which tests and benchmarks only may include")
set(cases
  "app/shell/access_link.h|LINK ../model/model_test_access.h|"
  "app/shell/by_link.cpp|#include \"app/shell/access_link.h\"|app/shell/by_link.cpp, compiled, reads app/shell/access_link.h (${access}), ${only_tests}"
  "app/shell/access.hh|#include \"${access}\"|"
  "app/shell/by_hh.cpp|#include \"access.hh\"|app/shell/by_hh.cpp, compiled, reads ${access}, ${only_tests}"
  "app/shell/access.inc|#include \"${access}\"|"
  "app/shell/by_inc.cpp|#include \"access.inc\"|app/shell/by_inc.cpp, compiled, reads ${access}, ${only_tests}"
  "app/shell/by_macro.cpp|#define PROBE_HEADER \"${access}\"\n#include PROBE_HEADER|app/shell/by_macro.cpp, compiled, reads ${access}, ${only_tests}"
  "app/shell/by_digraph.cpp|%:include \"${access}\"|app/shell/by_digraph.cpp, compiled, reads ${access}, ${only_tests}"
  "app/records/upward_macro.cpp|#define PROBE_HEADER \"app/model/state.h\"\n#include PROBE_HEADER|app/records/upward_macro.cpp, compiled, reads app/model/state.h: app/records uses app/model, which README.md lists below it"
  "app/records/upward_link.h|LINK ../shell/access_link.h|"
  "app/records/by_upward_link.cpp|#include \"upward_link.h\"|app/records/by_upward_link.cpp, compiled, reads app/records/upward_link.h (${access}): app/records uses app/model, which README.md lists below it"
  "app/records/by_upward_link.h|#include \"upward_link.h\"|app/records/by_upward_link.h includes \"upward_link.h\" (${access}): app/records uses app/model, which README.md lists below it"
  "app/shell/access_test.cpp|#define PROBE_HEADER \"${access}\"\n#include PROBE_HEADER|"
  "app/shell/downward_macro.cpp|#define PROBE_HEADER \"app/records/record.h\"\n#include PROBE_HEADER|")

# Preprocessing is all a compile needs to read its includes.
string(CONCAT ninja_file
  "rule cxx\n"
  "  command = \"${COMPILER}\" -std=c++20 -I\"${root}\" -E -MD -MF $out.d $in -o $out\n"
  "  depfile = $out.d\n"
  "  deps = gcc\n")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  if(text MATCHES "^LINK (.*)$")
    file(CREATE_LINK "${CMAKE_MATCH_1}" "${root}/${name}" SYMBOLIC)
  else()
    file(WRITE "${root}/${name}" "${text}\n")
  endif()
  if(name MATCHES "\\.cpp$")
    string(APPEND ninja_file "build ${name}.i: cxx ${root}/${name}\n")
  endif()
endforeach()
file(WRITE "${build}/build.ninja" "${ninja_file}")
execute_process(COMMAND "${NINJA}" -C "${build}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe's tree does not build:\n${output}")
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${root} -DBUILD_DIR=${build} -DNINJA=${NINJA}
          -P "${LAYER_CHECK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(failures "")
if(result EQUAL 0)
  string(APPEND failures "the layer check passes every case:\n${output}\n")
endif()
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 2 reason)
  if(reason STREQUAL "")
    string(FIND "${output}" "${name}, compiled" named)
    if(name MATCHES "\\.cpp$" AND NOT named EQUAL -1)
      string(APPEND failures "the layer check refuses ${name}, which is allowed:\n${output}\n")
    endif()
    continue()
  endif()
  string(FIND "${output}" "${reason}" found)
  if(found EQUAL -1)
    string(APPEND failures "the layer check does not say '${reason}':\n${output}\n")
  else()
    message(STATUS "refused: ${name}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
