# Helpers every folder uses, so targets share one shape.

include(NimbrelOpenCV)
include(NimbrelQtBoundary)
include(NimbrelLayers)
include(NimbrelTestWiring)

set(NIMBREL_TSAN_SERIAL_TBB_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tsan_serial_tbb.cpp)

# nimbrel_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The folder's root is the include root of the whole tree, so headers are included by their path
# from the repository top ("orvane/core/types.h").
function(nimbrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# nimbrel_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...] [TIMEOUT s] [NO_MAIN]
#              [SANITIZE] [COMMAND_PREFIX ...])
# One test executable per folder, registered as one CTest entry. SANITIZE marks the tests of code
# that reads bytes from outside (files, HTTP): they carry the label "sanitize" and the target
# sanitized-tests builds them, which is what scripts/test-sanitized builds and runs.
# COMMAND_PREFIX runs the test through a wrapper (xvfb-run for tests that need a display).
function(nimbrel_test name)
  cmake_parse_arguments(ARG "NO_MAIN;SANITIZE" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;COMMAND_PREFIX" ${ARGN})
  if(ARG_SANITIZE)
    list(APPEND ARG_LABELS sanitize)
    set_property(GLOBAL APPEND PROPERTY NIMBREL_SANITIZED_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY NIMBREL_TEST_TARGETS ${name})
  # Under ThreadSanitizer, TBB's loops run on their caller's thread (see the file's note).
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    find_package(TBB REQUIRED)
    target_sources(${name} PRIVATE ${NIMBREL_TSAN_SERIAL_TBB_SOURCE})
    target_link_libraries(${name} PRIVATE TBB::tbb)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  endif()
  target_compile_definitions(${name} PRIVATE
    NIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NIMBREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    NIMBREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_test(NAME ${name} COMMAND ${ARG_COMMAND_PREFIX} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# nimbrel_fuzz(NAME SOURCES ... LIBS ... SEEDS file ... MAX_LEN bytes)
# A libFuzzer target beside a reader, built only with -DNIMBREL_FUZZ=ON and clang. Each is also a
# CTest entry (label "fuzz") that runs a bounded number of inputs, starting from the SEEDS (copied
# into the build tree, since libFuzzer writes the inputs it finds into its corpus folder).
# MAX_LEN is the largest input the target makes or reads whole: without it libFuzzer cuts every
# seed to 1 MB, and a format's real files can be larger. Each target names its own, also for the
# longer runs by hand (`-max_len=` again there).
set(NIMBREL_FUZZ_RUNS 2000 CACHE STRING "Inputs each fuzz target's CTest entry runs")
function(nimbrel_fuzz name)
  if(NOT NIMBREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    message(FATAL_ERROR "nimbrel_fuzz(${name}): MAX_LEN is required")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # For a target that puts fixture parts around its input.
  target_compile_definitions(${name} PRIVATE NIMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(seeds ${CMAKE_BINARY_DIR}/fuzz/${name}-seeds)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus)
  file(MAKE_DIRECTORY ${seeds} ${corpus})
  file(COPY ${ARG_SEEDS} DESTINATION ${seeds})
  add_test(NAME ${name} COMMAND ${name} -runs=${NIMBREL_FUZZ_RUNS} -max_total_time=120 -rss_limit_mb=2048
                                -max_len=${ARG_MAX_LEN} ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY NIMBREL_FUZZ_TARGETS ${name})
endfunction()
