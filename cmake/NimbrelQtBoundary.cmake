# Qt stays in the app's person-facing layers. Every other folder (the trainer, the plain libraries,
# the tools) must link no Qt at all, and the workspace model QtCore alone; Qt WebEngine, a browser
# engine of its own, stays with the in-app web sheet and the programs that show it. The rule is
# checked on what the linker made: a CTest entry runs ldd on every executable of every folder.

set(NIMBREL_QT_BOUNDARY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_qt_links.cmake)

# The executables defined in a folder and in the folders it adds itself.
function(_nimbrel_folder_executables dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _nimbrel_folder_executables(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# nimbrel_qt_boundary(QT_CORE_ONLY folder... QT_ANY folder... QT_WEB_ENGINE folder...)
# Folders not named may link no Qt library; QT_ANY folders any Qt library but WebEngine's;
# QT_WEB_ENGINE folders any at all. A named folder may lie inside another named folder.
# Call after every folder has been added.
function(nimbrel_qt_boundary)
  cmake_parse_arguments(ARG "" "" "QT_CORE_ONLY;QT_ANY;QT_WEB_ENGINE" ${ARGN})
  set(lines "")
  foreach(folder IN LISTS NIMBREL_FOLDERS)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${folder}/CMakeLists.txt OR folder IN_LIST ARG_QT_WEB_ENGINE)
      continue()
    endif()
    if(NIMBREL_ONLY_FOLDERS AND NOT folder IN_LIST NIMBREL_ONLY_FOLDERS)
      continue()
    endif()
    if(folder IN_LIST ARG_QT_CORE_ONLY)
      set(rule core)
    elseif(folder IN_LIST ARG_QT_ANY)
      set(rule gui)
    else()
      set(rule none)
    endif()
    _nimbrel_folder_executables(${CMAKE_SOURCE_DIR}/${folder} executables)
    foreach(target IN LISTS executables)
      # An entry may name a subfolder of a folder (a benchmark of the model, the renderer's GL
      # presenter). The most specific entry wins, so that "app" being QT_ANY does not open every
      # folder under it.
      set(target_rule ${rule})
      string(LENGTH "${folder}" best_length)
      get_target_property(target_dir ${target} SOURCE_DIR)
      file(RELATIVE_PATH target_folder ${CMAKE_SOURCE_DIR} ${target_dir})
      foreach(kind core gui web)
        if(kind STREQUAL "core")
          set(entries ${ARG_QT_CORE_ONLY})
        elseif(kind STREQUAL "gui")
          set(entries ${ARG_QT_ANY})
        else()
          set(entries ${ARG_QT_WEB_ENGINE})
        endif()
        foreach(entry IN LISTS entries)
          string(LENGTH "${entry}" entry_length)
          if(entry_length GREATER best_length AND
             (target_folder STREQUAL entry OR target_folder MATCHES "^${entry}/"))
            set(target_rule ${kind})
            set(best_length ${entry_length})
          endif()
        endforeach()
      endforeach()
      if(target_rule STREQUAL "web")
        continue()
      endif()
      string(APPEND lines "${target_rule} $<TARGET_FILE:${target}>\n")
    endforeach()
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/qt-boundary.txt)
  file(GENERATE OUTPUT ${list_file} CONTENT "${lines}")
  add_test(NAME qt_boundary
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -P ${NIMBREL_QT_BOUNDARY_SCRIPT})

  # The check must have teeth: a program that links QtCore is refused under the "none" rule and
  # passes under "core"; one that links WebEngine is refused under "gui".
  find_package(Qt6 QUIET COMPONENTS Core)
  if(Qt6_FOUND)
    add_executable(qt_boundary_probe ${CMAKE_SOURCE_DIR}/cmake/qt_boundary_probe.cpp)
    target_link_libraries(qt_boundary_probe PRIVATE Qt6::Core)
    set_target_properties(qt_boundary_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qt-boundary-probe-none.txt
      CONTENT "none $<TARGET_FILE:qt_boundary_probe>\n")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qt-boundary-probe-core.txt
      CONTENT "core $<TARGET_FILE:qt_boundary_probe>\n")
    add_test(NAME qt_boundary_refuses_qt
      COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/qt-boundary-probe-none.txt
              -P ${NIMBREL_QT_BOUNDARY_SCRIPT})
    set_tests_properties(qt_boundary_refuses_qt PROPERTIES WILL_FAIL TRUE)
    add_test(NAME qt_boundary_allows_core
      COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/qt-boundary-probe-core.txt
              -P ${NIMBREL_QT_BOUNDARY_SCRIPT})
  endif()
  find_package(Qt6 QUIET COMPONENTS WebEngineCore)
  if(Qt6WebEngineCore_FOUND)
    add_executable(qt_boundary_web_engine_probe ${CMAKE_SOURCE_DIR}/cmake/qt_boundary_web_engine_probe.cpp)
    target_link_libraries(qt_boundary_web_engine_probe PRIVATE Qt6::WebEngineCore)
    set_target_properties(qt_boundary_web_engine_probe PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qt-boundary-probe-gui.txt
      CONTENT "gui $<TARGET_FILE:qt_boundary_probe>\n")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/qt-boundary-web-engine-probe-gui.txt
      CONTENT "gui $<TARGET_FILE:qt_boundary_web_engine_probe>\n")
    add_test(NAME qt_boundary_allows_gui
      COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/qt-boundary-probe-gui.txt
              -P ${NIMBREL_QT_BOUNDARY_SCRIPT})
    add_test(NAME qt_boundary_refuses_web_engine
      COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/qt-boundary-web-engine-probe-gui.txt
              -P ${NIMBREL_QT_BOUNDARY_SCRIPT})
    set_tests_properties(qt_boundary_refuses_web_engine PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()
