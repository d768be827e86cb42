# Test programs that start a program of this build (NIMBREL_BIN_DIR "/name") must depend on it,
# or a test can run against a missing or stale program. A dependency asked for with
# if(TARGET name) before the folder defining `name` is added silently never takes effect, so the
# rule is checked on the generated build graph: a CTest entry asks Ninja for each such test's inputs.

set(NIMBREL_TEST_WIRING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_test_wiring.cmake)

# Call after every folder has been added.
function(nimbrel_test_wiring)
  if(NOT CMAKE_GENERATOR STREQUAL "Ninja")
    return()
  endif()
  get_property(tests GLOBAL PROPERTY NIMBREL_TEST_TARGETS)
  set(manifest "")
  foreach(test IN LISTS tests)
    get_target_property(sources ${test} SOURCES)
    get_target_property(dir ${test} SOURCE_DIR)
    set(paths "")
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      if(source MATCHES "\\.(cpp|h)$")
        list(APPEND paths ${source})
      endif()
    endforeach()
    list(JOIN paths "," paths)
    string(APPEND manifest "${test}|${paths}\n")
  endforeach()
  set(manifest_file ${CMAKE_BINARY_DIR}/test-wiring.txt)
  file(WRITE ${manifest_file} "${manifest}")
  add_test(NAME test_wiring
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -DNINJA=${CMAKE_MAKE_PROGRAM}
                   -DBINARY_DIR=${CMAKE_BINARY_DIR} -P ${NIMBREL_TEST_WIRING_SCRIPT})
endfunction()
