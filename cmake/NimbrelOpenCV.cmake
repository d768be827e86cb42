# Debian ships OpenCV's headers and libraries without a CMake package. This finds them once and
# offers each module as an imported target, Nimbrel::opencv_<module>, which carries the include
# folder (as a system folder, so OpenCV's own warnings never stop our -Werror build).
#
#   nimbrel_opencv_modules(core imgcodecs imgproc)
#   target_link_libraries(x PRIVATE Nimbrel::opencv_imgcodecs Nimbrel::opencv_core)
#
# The cache variables NIMBREL_OPENCV_INCLUDE and NIMBREL_OPENCV_<module> hold what was found and
# can be set by hand for an OpenCV outside the standard folders.
include_guard(GLOBAL)

function(nimbrel_opencv_modules)
  find_path(NIMBREL_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  foreach(module IN LISTS ARGN)
    if(TARGET Nimbrel::opencv_${module})
      continue()
    endif()
    find_library(NIMBREL_OPENCV_${module} opencv_${module} REQUIRED)
    add_library(Nimbrel::opencv_${module} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Nimbrel::opencv_${module} PROPERTIES
      IMPORTED_LOCATION "${NIMBREL_OPENCV_${module}}"
      INTERFACE_INCLUDE_DIRECTORIES "${NIMBREL_OPENCV_INCLUDE}")
  endforeach()
endfunction()
