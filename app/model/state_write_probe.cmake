# The state write probe, run by CTest (app_model_state_write_probe): compiles each case of
# state_write_probe.cpp on its own (syntax only) and fails unless the allowed write compiles and
# every other case fails to compile for the reason it names, then that the layer check refuses
# the tests' access included from the window. Arguments: COMPILER, SOURCE, INCLUDES (directories
# joined by "|"), SOURCE_ROOT and LAYER_CHECK (cmake/check_layers.cmake).
string(REPLACE "|" ";" includes "${INCLUDES}")
set(flags -std=c++20 -fsyntax-only -fPIC -DQT_CORE_LIB)
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()

# Case number, then what the compiler must say (GCC's words first, then clang's); none: it compiles.
set(cases
  "0"
  "1:constraints not satisfied|constraints not satisfied"
  "2:is private within this context|is a private member of"
  "3:is private within this context|is a private member of"
  "4:is private within this context|is a private constructor|calling a private constructor"
  "5:is private within this context|is a private member of"
  "6:is private within this context|is a private constructor|calling a private constructor"
  "7:is private within this context|is a private member of"
  "8:after instantiation|does not match any declaration")
set(failures "")
foreach(entry IN LISTS cases)
  string(FIND "${entry}" ":" colon)
  if(colon EQUAL -1)
    set(number "${entry}")
    set(reason "")
  else()
    string(SUBSTRING "${entry}" 0 ${colon} number)
    math(EXPR start "${colon} + 1")
    string(SUBSTRING "${entry}" ${start} -1 reason)
  endif()
  execute_process(
    COMMAND "${COMPILER}" ${flags} -DNIMBREL_WRITE_PROBE=${number} "${SOURCE}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(reason STREQUAL "")
    if(NOT result EQUAL 0)
      string(APPEND failures "case ${number} must compile and does not:\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failures "case ${number} compiles, but must not\n")
  elseif(NOT output MATCHES "${reason}")
    string(APPEND failures "case ${number} fails for another reason than '${reason}':\n${output}\n")
  else()
    message(STATUS "case ${number} refused: ${CMAKE_MATCH_0}")
  endif()
endforeach()

# The test access opens every setter, so only tests and benchmarks may include it: the layer
# check (LAYER_CHECK, run on SOURCE_ROOT) must refuse it included from the window's code.
set(edge "${CMAKE_CURRENT_BINARY_DIR}/state-write-probe-include.txt")
file(WRITE "${edge}" "app/shell/sections/sfm_section.cpp app/model/model_test_access.h\n")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_ROOT} -DEXTRA_INCLUDES=${edge}
          -P "${LAYER_CHECK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(reason "sfm_section.cpp includes \"app/model/model_test_access.h\", which tests and benchmarks only")
string(FIND "${output}" "${reason}" found)
if(result EQUAL 0)
  string(APPEND failures "the test access included outside the tests passes the layer check\n")
elseif(found EQUAL -1)
  string(APPEND failures "the layer check fails for another reason than the test access:\n${output}\n")
else()
  message(STATUS "test access outside the tests refused by the layer check")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
