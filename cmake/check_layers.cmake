# The layer rule of README.md, checked on the tree: a folder uses only folders above it in the
# README's "Layout" list. Run as a script:
#   cmake -DSOURCE_DIR=top [-DREADME=file] [-DFOLDERS=a,b] [-DLINKS=file]
#         [-DEXTRA_INCLUDES=file] [-DEXTRA_LINKS=file] [-DBUILD_DIR=dir -DNINJA=ninja]
#         -P check_layers.cmake
#
# The order comes from the README itself, so the list people read is the list that is checked.
# Every backticked name ending in "/" in the Layout section is a folder, in the order written; a
# name inside a top-level entry is taken below that entry's folder when such a folder exists
# (`core/` under `orvane/` is orvane/core), else from the top. A top-level folder that has listed
# folders inside it (orvane/, app/) comes after them: its own files are the program that uses them.
#
# Edges checked:
#  - includes: every #include in the sources and headers under those folders, taken to the file
#    it names (below);
#  - links (LINKS, written by nimbrel_layer_check at configure time): "FROM_DIR TO_DIR TARGET DEP"
#    per line, the folders of a target and of a library it links;
#  - what each compile read (BUILD_DIR, a Ninja build, and NINJA): every file of the tree the
#    compiler read for an object, whatever led it there (below).
# FOLDERS (the build's folder list) must each be a listed folder, so a new folder cannot slip past.
# Also checked: the model's test-only headers are included by tests and benchmarks only, in the
# #include lines and in what each compile read.
#
# Not seen: a file whose own #include of a lower folder is hidden from the lines (a macro, a file
# kind the scan skips, the digraph spelling) and which only sources in that lower folder, or below
# it, compile: what a compile read names no includer, so such an edge shows only when a source
# above the lower folder compiles the file.
# EXTRA_INCLUDES ("FILE INCLUDE" per line, the include as written) and EXTRA_LINKS add edges, for
# the probe tests.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is required")
endif()
if(NOT README)
  set(README ${SOURCE_DIR}/README.md)
endif()
set(roots app orvane platform tools bench)
file(REAL_PATH "${SOURCE_DIR}" real_root)

# --- The order, from the README's Layout section -------------------------------------------------

file(STRINGS ${README} readme_lines)
set(in_layout FALSE)
set(order "")
set(scope "")
set(top_folders "")
foreach(line IN LISTS readme_lines)
  if(line MATCHES "^## ")
    if(line STREQUAL "## Layout")
      set(in_layout TRUE)
    else()
      set(in_layout FALSE)
    endif()
    continue()
  endif()
  if(NOT in_layout)
    continue()
  endif()
  set(top_level FALSE)
  if(line MATCHES "^- ")
    set(top_level TRUE)
  endif()
  # Backticked names; only those ending in "/" name folders.
  string(REGEX MATCHALL "`[^`]+`" names "${line}")
  foreach(quoted IN LISTS names)
    string(REGEX REPLACE "^`(.*)`$" "\\1" name "${quoted}")
    if(NOT name MATCHES "^[A-Za-z0-9_./-]+/$")
      continue()
    endif()
    string(REGEX REPLACE "/+$" "" name "${name}")
    if(top_level)
      # The first folder of a top-level entry is the entry's folder.
      set(folder ${name})
      set(scope ${name})
      list(APPEND top_folders ${name})
      set(top_level FALSE)
    elseif(scope AND NOT name STREQUAL scope AND IS_DIRECTORY ${SOURCE_DIR}/${scope}/${name})
      set(folder ${scope}/${name})
    else()
      set(folder ${name})
    endif()
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/${folder})
      message(FATAL_ERROR "layer check: README.md's layout names `${name}`, which is no folder "
                          "(taken as ${folder})")
    endif()
    if(NOT folder IN_LIST order)
      list(APPEND order ${folder})
    endif()
  endforeach()
endforeach()
if(NOT order)
  message(FATAL_ERROR "layer check: no folders found in the \"## Layout\" section of ${README}")
endif()

# A top-level folder with listed folders inside goes after the last of them.
foreach(top IN LISTS top_folders)
  set(last_inside -1)
  set(index 0)
  foreach(folder IN LISTS order)
    if(folder MATCHES "^${top}/")
      set(last_inside ${index})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  if(last_inside GREATER -1)
    # The top folder comes before its first inner folder, so removing it first puts it after the
    # last one.
    list(REMOVE_ITEM order ${top})
    list(INSERT order ${last_inside} ${top})
  endif()
endforeach()

set(index 0)
foreach(folder IN LISTS order)
  set(rank_${folder} ${index})
  math(EXPR index "${index} + 1")
endforeach()

# The listed folder a directory belongs to: the longest listed folder that holds it. Remembered
# per directory.
function(layer_of dir out)
  if(DEFINED layer_cache_${dir})
    set(${out} "${layer_cache_${dir}}" PARENT_SCOPE)
    return()
  endif()
  set(best "")
  set(best_length 0)
  foreach(folder IN LISTS order)
    string(LENGTH "${folder}" length)
    if(length GREATER best_length AND (dir STREQUAL folder OR dir MATCHES "^${folder}/"))
      set(best ${folder})
      set(best_length ${length})
    endif()
  endforeach()
  set(layer_cache_${dir} "${best}" PARENT_SCOPE)
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(problems "")

# Every folder of the build is a listed folder.
string(REPLACE "," ";" FOLDERS "${FOLDERS}")
foreach(folder IN LISTS FOLDERS)
  if(EXISTS ${SOURCE_DIR}/${folder}/CMakeLists.txt AND NOT DEFINED rank_${folder})
    string(APPEND problems "  ${folder} is built but not listed in README.md's layout\n")
  endif()
endforeach()

# An edge from the folder of `from_dir` to the folder of `to_dir`; `what` says where it was seen.
macro(check_edge from_dir to_dir what)
  layer_of("${from_dir}" from_layer)
  layer_of("${to_dir}" to_layer)
  if(NOT from_layer)
    string(APPEND problems "  ${what}: ${from_dir} lies in no folder of README.md's layout\n")
  elseif(NOT to_layer)
    string(APPEND problems "  ${what}: ${to_dir} lies in no folder of README.md's layout\n")
  elseif(NOT from_layer STREQUAL to_layer AND rank_${to_layer} GREATER rank_${from_layer})
    string(APPEND problems "  ${what}: ${from_layer} uses ${to_layer}, which README.md lists below it\n")
  endif()
endmacro()

# --- Include edges -------------------------------------------------------------------------------

# Each include is taken to the file it names, as the compiler finds it (a link to the file it leads
# to), before any rule is applied:
# a quoted name first beside the including file, then in the include folders, an angle-bracketed
# one in the include folders only. The tree's one include folder is its root (every target has it;
# the others are the build folder's generated headers and the system's), so "app/model/x.h",
# <app/model/x.h> and "../model/x.h" from app/shell are one file and one edge. An include that
# names no file of the tree (a system or third-party header, a generated one) is taken by its
# spelling when that begins with a code folder, as a quoted path from the root, and left alone
# otherwise.
set(include_regex "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
set(root_spelling_regex "^(app|orvane|platform|tools|bench)/")

# Sets `out` to the path from the root of the file that `spelling` names when `source` includes it
# (`kind` "quoted" or "angle"); "" when it names no file of the tree.
function(resolve_include source kind spelling out)
  set(candidates "")
  if(kind STREQUAL "quoted")
    get_filename_component(folder "${source}" DIRECTORY)
    list(APPEND candidates "${folder}/${spelling}")
  endif()
  list(APPEND candidates "${spelling}")
  foreach(candidate IN LISTS candidates)
    cmake_path(NORMAL_PATH candidate)
    if(candidate MATCHES "^\\.\\.(/|$)" OR IS_ABSOLUTE "${candidate}")
      continue()
    endif()
    if(EXISTS "${SOURCE_DIR}/${candidate}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${candidate}")
      # A link is the file it leads to.
      file(REAL_PATH "${SOURCE_DIR}/${candidate}" real)
      cmake_path(IS_PREFIX real_root "${real}" NORMALIZE inside)
      if(inside)
        file(RELATIVE_PATH candidate "${real_root}" "${real}")
      endif()
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# One edge per include, "SOURCE|WRITTEN|FILE": the including file, the include as written (with
# its delimiters) and the file it names from the root.
set(include_edges "")
set(scanned "")
macro(add_include_edge source kind spelling)
  # An angle-bracketed name resolves the same from every file: the system's headers, included
  # thousands of times, are looked up once.
  if("${kind}" STREQUAL "angle" AND DEFINED angle_include_${spelling})
    set(resolved "${angle_include_${spelling}}")
  else()
    resolve_include("${source}" "${kind}" "${spelling}" resolved)
    if("${kind}" STREQUAL "angle")
      set(angle_include_${spelling} "${resolved}")
    endif()
  endif()
  if(NOT resolved AND "${spelling}" MATCHES "${root_spelling_regex}")
    set(resolved "${spelling}")
  endif()
  if(resolved)
    if("${kind}" STREQUAL "angle")
      set(written "<${spelling}>")
    else()
      set(written "\"${spelling}\"")
    endif()
    list(APPEND include_edges "${source}|${written}|${resolved}")
  endif()
endmacro()
foreach(root IN LISTS roots)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/${root}/*.h ${SOURCE_DIR}/${root}/*.hpp ${SOURCE_DIR}/${root}/*.cpp
    ${SOURCE_DIR}/${root}/*.cc ${SOURCE_DIR}/${root}/*.c)
  list(APPEND scanned ${sources})
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "${include_regex}")
    foreach(include IN LISTS includes)
      string(REGEX MATCH "${include_regex}" ignored "${include}")
      if(CMAKE_MATCH_1 STREQUAL "<")
        add_include_edge("${source}" angle "${CMAKE_MATCH_2}")
      else()
        add_include_edge("${source}" quoted "${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(EXTRA_INCLUDES)
  # "FILE INCLUDE" per line; INCLUDE as written, <name> or "name" (a bare name is quoted).
  file(STRINGS ${EXTRA_INCLUDES} extra REGEX "^[^ ]+ [^ ]+$")
  foreach(line IN LISTS extra)
    string(REPLACE " " ";" parts "${line}")
    list(GET parts 0 source)
    list(GET parts 1 spelling)
    list(APPEND scanned "${source}")
    if(spelling MATCHES "^<(.*)>$")
      add_include_edge("${source}" angle "${CMAKE_MATCH_1}")
    elseif(spelling MATCHES "^\"(.*)\"$")
      add_include_edge("${source}" quoted "${CMAKE_MATCH_1}")
    else()
      add_include_edge("${source}" quoted "${spelling}")
    endif()
  endforeach()
endif()

# The model's test-only headers open what the app must never reach (every setter of the published
# state, a step's task handle, the steps' report handlers), so only tests and benchmarks include
# them: a file under bench/, a test (`*_test.cpp`) or a test's source (`*_test_*.cpp`), or a
# test's header (`*_test_*.h`, `*_fixture.h`) that tests alone include. A header's name does not
# make it a test's by itself: one that the window's code includes, or that nothing includes, would
# open the same doors to whatever includes it next.
set(test_only_headers app/model/model_test_access.h app/model/model_test_support.h
    app/model/step_test_harness.h app/model/completed_records_fixture.h)
set(test_source_regex "(_test\\.cpp|_test_[A-Za-z0-9_]+\\.(cpp|cc))$")
set(test_header_regex "(_test_[A-Za-z0-9_]+\\.(h|hpp)|_fixture\\.h)$")
set(named_test_headers "")
foreach(file IN LISTS scanned)
  if(file MATCHES "${test_header_regex}")
    list(APPEND named_test_headers "${file}")
    set(includers_${file} "")
  endif()
endforeach()
foreach(edge IN LISTS include_edges)
  string(REPLACE "|" ";" parts "${edge}")
  list(GET parts 0 source)
  list(GET parts 2 included)
  if(DEFINED includers_${included})
    list(APPEND includers_${included} "${source}")
  endif()
endforeach()
# A named test header is a test's when something includes it and every includer is a test's; the
# headers that qualify let the ones they include qualify in the next round.
set(test_headers "")
set(growing TRUE)
while(growing)
  set(growing FALSE)
  foreach(header IN LISTS named_test_headers)
    if(header IN_LIST test_headers OR NOT includers_${header})
      continue()
    endif()
    set(all_tests TRUE)
    foreach(includer IN LISTS includers_${header})
      if(NOT (includer MATCHES "^bench/" OR includer MATCHES "${test_source_regex}" OR
              includer IN_LIST test_headers))
        set(all_tests FALSE)
        break()
      endif()
    endforeach()
    if(all_tests)
      list(APPEND test_headers "${header}")
      set(growing TRUE)
    endif()
  endforeach()
endwhile()

set(test_only_problems "")
foreach(edge IN LISTS include_edges)
  string(REPLACE "|" ";" parts "${edge}")
  list(GET parts 0 source)
  list(GET parts 1 written)
  list(GET parts 2 included)
  set(shown "${written}")
  if(NOT written STREQUAL "\"${included}\"")
    string(APPEND shown " (${included})")
  endif()
  get_filename_component(from_dir ${source} DIRECTORY)
  get_filename_component(to_dir ${included} DIRECTORY)
  check_edge("${from_dir}" "${to_dir}" "${source} includes ${shown}")
  if(included IN_LIST test_only_headers AND NOT source MATCHES "^bench/" AND
     NOT source MATCHES "${test_source_regex}" AND NOT source IN_LIST test_headers)
    if(source MATCHES "${test_header_regex}")
      set(why " (a test's header only when tests alone include it)")
    else()
      set(why "")
    endif()
    string(APPEND test_only_problems
      "  ${source} includes ${shown}, which tests and benchmarks only may include${why}\n")
  endif()
endforeach()

# --- What each compile read ----------------------------------------------------------------------

# A written #include is only what the line says: a header reached through a symbolic link, a file
# the scan above does not read (.hh, .inc), a name a macro computes or the digraph spelling
# `%:include` all pass it. The compiler resolves every one of them, and the build keeps what it
# resolved: Ninja records each object's dependency file (`ninja -t deps`), every file the compile
# read, the source first. So for each object of the build whose source lies in the tree's code
# folders, every file of the tree it read, taken to its real path, must lie in the source's folder
# or above it, and a test-only header must be read by a test's or a benchmark's compile only,
# whatever led there. The record is that of each object's last compile: an object the build has
# not made yet (a build limited to some folders) has none and is checked once built, a source
# changed since is checked as it was until it is rebuilt, and an object the record no longer
# matches (missing, or newer than its record) is counted and left for its next compile. Sources
# the build generates (Qt's moc and resource code) and sources outside the code folders are no
# layer's.
set(compiled_count 0)
set(unbuilt_count 0)
if(BUILD_DIR AND NINJA)
  # Most of the record is the system's headers, under /usr: they are left out before CMake reads
  # the lines (ten times fewer).
  execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t deps COMMAND grep -v "^    /usr/"
    RESULTS_VARIABLE results OUTPUT_VARIABLE deps_text ERROR_VARIABLE deps_error)
  list(GET results 0 result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "layer check: `ninja -t deps` in ${BUILD_DIR} failed: ${deps_error}")
  endif()
  # Every path a compile read, taken once to the file of the tree it is ("" when none).
  function(tree_file_of path out)
    if(DEFINED tree_file_${path})
      set(${out} "${tree_file_${path}}" PARENT_SCOPE)
      return()
    endif()
    set(found "")
    if(EXISTS "${path}")
      file(REAL_PATH "${path}" real)
      cmake_path(IS_PREFIX real_root "${real}" NORMALIZE inside)
      if(inside)
        file(RELATIVE_PATH found "${real_root}" "${real}")
        if(NOT found MATCHES "${root_spelling_regex}")
          set(found "")
        endif()
      endif()
    endif()
    set(tree_file_${path} "${found}" PARENT_SCOPE)
    set(${out} "${found}" PARENT_SCOPE)
  endfunction()
  # Sets `shown`: the file read as the compiler found it, and the file it is when that differs
  # (a link).
  macro(name_read_file)
    set(shown "${path}")
    cmake_path(NORMAL_PATH shown)
    cmake_path(IS_PREFIX SOURCE_DIR "${shown}" NORMALIZE path_inside)
    if(path_inside)
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${shown}")
    endif()
    if(NOT shown STREQUAL read_file)
      string(APPEND shown " (${read_file})")
    endif()
  endmacro()
  # The record lists an object's line, then its files indented, the source first.
  string(REPLACE ";" "\\;" deps_text "${deps_text}")
  string(REPLACE "\n" ";" deps_lines "${deps_text}")
  set(state skip)
  foreach(line IN LISTS deps_lines)
    if(NOT line MATCHES "^    ")
      if(line MATCHES ": #deps [0-9]+, deps mtime [0-9]+ \\(VALID\\)$")
        set(state source)
      elseif(line MATCHES ": #deps ")
        set(state stale)
      endif()
      continue()
    endif()
    if(state STREQUAL "skip")
      continue()
    endif()
    string(SUBSTRING "${line}" 4 -1 path)
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${BUILD_DIR}/${path}")
    endif()
    if(state STREQUAL "source" OR state STREQUAL "stale")
      tree_file_of("${path}" compiled_source)
      if(NOT compiled_source)
        set(state skip)
      elseif(state STREQUAL "stale")
        math(EXPR unbuilt_count "${unbuilt_count} + 1")
        set(state skip)
      else()
        math(EXPR compiled_count "${compiled_count} + 1")
        get_filename_component(compiled_dir "${compiled_source}" DIRECTORY)
        set(compiled_test FALSE)
        if(compiled_source MATCHES "^bench/" OR compiled_source MATCHES "${test_source_regex}")
          set(compiled_test TRUE)
        endif()
        set(state read)
      endif()
      continue()
    endif()
    if(DEFINED tree_file_${path})
      set(read_file "${tree_file_${path}}")
    else()
      tree_file_of("${path}" read_file)
    endif()
    if(NOT read_file)
      continue()
    endif()
    get_filename_component(read_dir "${read_file}" DIRECTORY)
    # Most pairs of folders recur in every compile: one that keeps the order is checked once.
    if(NOT DEFINED layer_kept_${compiled_dir}>${read_dir})
      name_read_file()
      set(problems_before "${problems}")
      check_edge("${compiled_dir}" "${read_dir}" "${compiled_source}, compiled, reads ${shown}")
      if(problems STREQUAL problems_before)
        set(layer_kept_${compiled_dir}>${read_dir} TRUE)
      endif()
    endif()
    if(NOT compiled_test AND read_file IN_LIST test_only_headers)
      name_read_file()
      string(APPEND test_only_problems "  ${compiled_source}, compiled, reads ${shown}, "
                                       "which tests and benchmarks only may include\n")
    endif()
  endforeach()
  if(unbuilt_count GREATER 0)
    message(STATUS "layer check: ${unbuilt_count} objects no longer match their record; what "
                   "they read is checked once they are rebuilt")
  endif()
endif()

# --- Link edges ----------------------------------------------------------------------------------

set(link_lines "")
foreach(file IN ITEMS ${LINKS} ${EXTRA_LINKS})
  file(STRINGS ${file} lines REGEX "^[^ ]+ [^ ]+ [^ ]+ [^ ]+$")
  list(APPEND link_lines ${lines})
endforeach()
foreach(line IN LISTS link_lines)
  string(REPLACE " " ";" parts "${line}")
  list(GET parts 0 from_dir)
  list(GET parts 1 to_dir)
  list(GET parts 2 target)
  list(GET parts 3 dependency)
  check_edge("${from_dir}" "${to_dir}" "${target} links ${dependency}")
endforeach()

if(problems)
  list(JOIN order " > " order_text)
  message(FATAL_ERROR "layer check: edges against the layout's order (${order_text}):\n${problems}"
                      "${test_only_problems}")
endif()
if(test_only_problems)
  message(FATAL_ERROR "layer check: test-only headers outside tests:\n${test_only_problems}")
endif()
list(LENGTH order folder_count)
list(LENGTH include_edges include_count)
list(LENGTH link_lines link_count)
message(STATUS "layer check: ${include_count} includes, what ${compiled_count} compiles read and "
               "${link_count} links keep the order of ${folder_count} folders")
