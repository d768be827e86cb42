# The state write probe, run by CTest (app_model_state_write_probe): compiles each case of
# state_write_probe.cpp on its own (syntax only) and fails unless the allowed write compiles and
# every other case fails to compile for the reason it names, then that the layer check refuses
# the tests' access included from the window, however spelled. Arguments: COMPILER, SOURCE,
# INCLUDES (directories joined by "|"), SOURCE_ROOT and LAYER_CHECK (cmake/check_layers.cmake).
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
  "8:after instantiation|does not match any declaration"
  "9:discards qualifiers|but function is not marked const"
  "10:is private within this context|is a private member of"
  "11:is private within this context|is a private member of"
  "12:is private within this context|is a private constructor|calling a private constructor"
  "13:is not trivially copyable|__is_trivially_copyable.*evaluated to false"
  "14:is private within this context|is a private member of"
  "15:is private within this context|is a private member of"
  "16:is private within this context|is a private member of"
  "17:cannot derive from [^ ]*final[^ ]* base|is marked [^ ]*final")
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
# check (LAYER_CHECK, run on SOURCE_ROOT) must refuse it included from the window's code however
# the include is spelled, and from a header beside it named as a test's that no test includes.
# Each case is one include ("FILE INCLUDE", the include as written), then the refusal the check
# must give for it; one run of the check takes them all and must name each.
set(layer_cases
  "app/shell/sections/sfm_section.cpp app/model/model_test_access.h|sfm_section.cpp includes \"app/model/model_test_access.h\", which tests and benchmarks only"
  "app/shell/sections/sfm_section.cpp <app/model/model_test_access.h>|sfm_section.cpp includes <app/model/model_test_access.h> (app/model/model_test_access.h), which tests and benchmarks only"
  "app/shell/sections/sfm_section.cpp \"../../model/model_test_access.h\"|sfm_section.cpp includes \"../../model/model_test_access.h\" (app/model/model_test_access.h), which tests and benchmarks only"
  "app/shell/sections/sfm_section_fixture.h app/model/model_test_access.h|sfm_section_fixture.h includes \"app/model/model_test_access.h\", which tests and benchmarks only")
set(edges "")
foreach(entry IN LISTS layer_cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} include)
  string(APPEND edges "${include}\n")
endforeach()
set(edge "${CMAKE_CURRENT_BINARY_DIR}/state-write-probe-include.txt")
file(WRITE "${edge}" "${edges}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_ROOT} -DEXTRA_INCLUDES=${edge}
          -P "${LAYER_CHECK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  string(APPEND failures "the layer check passes the test access included outside the tests\n")
endif()
foreach(entry IN LISTS layer_cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} include)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${entry}" ${start} -1 reason)
  string(FIND "${output}" "${reason}" found)
  if(found EQUAL -1)
    string(APPEND failures "the layer check does not refuse '${include}' for the test access:\n"
                           "${output}\n")
  else()
    message(STATUS "layer check refused: ${include}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
