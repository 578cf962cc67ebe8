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
