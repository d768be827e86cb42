# Joins the shared headers and the per-algorithm OpenCL C files of app/shaders into the one
# self-contained source the app builds at run time (nothing is included at run time).
#   cmake -DOUTPUT=NimbrelStudioShaders.cl -DROOT=<repository top> "-DHEADERS=a.h;b.h"
#         "-DSOURCES=a.cl;b.cl" -P join_shaders.cmake
# A source includes a shared header by its path from the repository top ("app/splat/x.h"); that
# line is dropped here, since every listed header is placed once ahead of the sources.
cmake_policy(SET CMP0057 NEW)
set(text "// NimbrelStudioShaders.cl: generated at build time from app/shaders and its headers; edit those files.\n")
string(APPEND text "#pragma OPENCL FP_CONTRACT OFF\n\n")
set(known "")
foreach(header IN LISTS HEADERS)
  file(READ ${header} body)
  get_filename_component(name ${header} NAME)
  file(RELATIVE_PATH from_top ${ROOT} ${header})
  list(APPEND known "${from_top}")
  string(APPEND text "// ---- ${name}\n${body}\n")
endforeach()
foreach(source IN LISTS SOURCES)
  file(READ ${source} body)
  string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"]*\"" includes "${body}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "#[ \t]*include[ \t]*\"([^\"]*)\"" "\\1" path "${include}")
    if(NOT path IN_LIST known)
      message(FATAL_ERROR "${source} includes ${path}, which is not a listed shader header")
    endif()
  endforeach()
  string(REGEX REPLACE "#[ \t]*include[ \t]*\"[^\"\n]*\"[^\n]*\n" "\n" body "${body}")
  get_filename_component(name ${source} NAME)
  string(APPEND text "// ---- ${name}\n${body}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
