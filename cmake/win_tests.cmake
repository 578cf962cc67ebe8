# The prologue of each host test folder that runs the cross builds'
# programs: Python, the cross build folders (LAUNCHER_WIN_BUILDS, which ./dev
# passes) with win_build_toolchain(), and test_wineprefix: the prefix ./dev
# prepares and exports, else one in the host tree, which the harness makes
# when it is missing.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(${CMAKE_CURRENT_LIST_DIR}/win_build_toolchain.cmake)

set(LAUNCHER_WIN_BUILDS "" CACHE STRING "Cross build folders whose programs the end-to-end tests run")

if(DEFINED ENV{WINEPREFIX})
  set(test_wineprefix $ENV{WINEPREFIX})
else()
  set(test_wineprefix ${CMAKE_BINARY_DIR}/wineprefix)
endif()

# win_builds_holding(FILE VAR [WHO]): in VAR, the builds of
# LAUNCHER_WIN_BUILDS that hold FILE (a path inside the build folder), in
# their order. With WHO, each build without it is said in a status line:
# WHO registers no test for it.
function(win_builds_holding file var)
  set(found "")
  foreach(win_build IN LISTS LAUNCHER_WIN_BUILDS)
    if(EXISTS ${win_build}/${file})
      list(APPEND found ${win_build})
    elseif(ARGC GREATER 2)
      message(STATUS "${ARGV2}: no ${file} in ${win_build}, none registered for it")
    endif()
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
