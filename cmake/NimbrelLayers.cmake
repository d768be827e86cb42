# The layer rule of README.md ("a folder uses only folders above it"), checked by a CTest entry on
# the include edges of the tree, what each compile of the build read and the link edges of the
# targets (cmake/check_layers.cmake).

set(NIMBREL_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

# The targets defined in a folder and in the folders it adds itself.
function(_nimbrel_folder_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _nimbrel_folder_targets(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Call after every folder has been added.
function(nimbrel_layer_check)
  set(lines "")
  _nimbrel_folder_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
    elseif(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(libraries ${target} LINK_LIBRARIES)
    else()
      continue()
    endif()
    get_target_property(target_dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH from ${CMAKE_SOURCE_DIR} ${target_dir})
    # Targets outside the code folders (the boundary probes in cmake/) are no layer's.
    if(NOT from MATCHES "^(app|orvane|platform|tools|bench)(/|$)" OR NOT libraries)
      continue()
    endif()
    foreach(library IN LISTS libraries)
      if(NOT TARGET ${library})
        continue()
      endif()
      get_target_property(imported ${library} IMPORTED)
      if(imported)
        continue()
      endif()
      get_target_property(library_dir ${library} SOURCE_DIR)
      file(RELATIVE_PATH to ${CMAKE_SOURCE_DIR} ${library_dir})
      string(APPEND lines "${from} ${to} ${target} ${library}\n")
    endforeach()
  endforeach()
  set(links_file ${CMAKE_BINARY_DIR}/layer-links.txt)
  file(WRITE ${links_file} "${lines}")

  # The folder list goes comma-separated: a list inside one argument would split it.
  string(REPLACE ";" "," folders "${NIMBREL_FOLDERS}")
  set(check ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DFOLDERS=${folders}
            -DLINKS=${links_file})
  # With Ninja the check also reads what each compile of the build read (ninja -t deps); it runs
  # after the build, so the record is there.
  set(compiled "")
  if(CMAKE_GENERATOR STREQUAL "Ninja")
    set(compiled -DBUILD_DIR=${CMAKE_BINARY_DIR} -DNINJA=${CMAKE_MAKE_PROGRAM})
  endif()
  add_test(NAME layer_check COMMAND ${check} ${compiled} -P ${NIMBREL_LAYER_CHECK_SCRIPT})

  # The check must have teeth: an include that goes up the list and a test linking a tool's
  # library are refused, each with its own edge named.
  set(probe_includes ${CMAKE_BINARY_DIR}/layer-probe-includes.txt)
  file(WRITE ${probe_includes} "app/platform/image/probe.cpp app/records/image_geometry.h\n")
  add_test(NAME layer_check_refuses_upward_include
    COMMAND ${check} -DEXTRA_INCLUDES=${probe_includes} -P ${NIMBREL_LAYER_CHECK_SCRIPT})
  set_tests_properties(layer_check_refuses_upward_include PROPERTIES PASS_REGULAR_EXPRESSION
    "app/platform/image/probe.cpp includes \"app/records/image_geometry.h\": app/platform/image uses app/records, which README.md lists below it")
  set(probe_links ${CMAKE_BINARY_DIR}/layer-probe-links.txt)
  file(WRITE ${probe_links} "app/viewers/splat tools/splat-shot probe_test splat_shot_lib\n")
  add_test(NAME layer_check_refuses_upward_link
    COMMAND ${check} -DEXTRA_LINKS=${probe_links} -P ${NIMBREL_LAYER_CHECK_SCRIPT})
  set_tests_properties(layer_check_refuses_upward_link PROPERTIES PASS_REGULAR_EXPRESSION
    "probe_test links splat_shot_lib: app/viewers/splat uses tools, which README.md lists below it")
  # And it must see what the #include lines hide: a tree of its own, built with Ninja, whose
  # compiles reach a test-only header and a lower folder through a link, a .hh and a .inc file, a
  # macro and the digraph spelling.
  if(compiled)
    add_test(NAME layer_check_refuses_what_compiles_read
      COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DNINJA=${CMAKE_MAKE_PROGRAM}
              -DLAYER_CHECK=${NIMBREL_LAYER_CHECK_SCRIPT}
              -DWORK_DIR=${CMAKE_BINARY_DIR}/layer-check-probe
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/layer_check_probe.cmake)
  endif()
endfunction()
