# The version rule, in one place. VERSION's first line is the version: two
# to four numbers joined by dots (MAJOR.MINOR[.PATCH[.BUILD]]), none with a
# leading zero, each fitting a 16-bit field of the version resource, which
# shows the four numbers (the missing ones 0).
#
# src/CMakeLists.txt includes this file; tools/release.py runs it as a
# script on a VERSION file or on a release folder's version,
#   cmake -DVERSION_FILE=FILE -P cmake/version.cmake
#   cmake -DVERSION_TEXT=TEXT -P cmake/version.cmake
# which prints "-- version TEXT N.N.N.N" or "-- error REASON" (and fails).

# launcher_version(TEXT NUMBERS ERROR): NUMBERS gets the four numbers as a
# list, or ERROR the reason TEXT is no version (else both are empty).
function(launcher_version text numbers_var error_var)
  set(${numbers_var} "" PARENT_SCOPE)
  set(${error_var} "" PARENT_SCOPE)
  set(number "(0|[1-9][0-9]*)")
  if(NOT text MATCHES "^${number}(\\.${number})(\\.${number})?(\\.${number})?$")
    set(${error_var} "VERSION: '${text}' is not two to four numbers joined by dots" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "." ";" numbers "${text}")
  foreach(n IN LISTS numbers)
    if(n GREATER 65535)
      set(${error_var} "VERSION: ${n} does not fit a 16-bit field of the version resource" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  set(${numbers_var} "${numbers}" PARENT_SCOPE)
endfunction()

# launcher_version_text(FILE TEXT): the first line of a VERSION file.
function(launcher_version_text file text_var)
  file(STRINGS ${file} text LIMIT_COUNT 1)
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED VERSION_FILE)
    launcher_version_text(${VERSION_FILE} VERSION_TEXT)
  endif()
  launcher_version("${VERSION_TEXT}" numbers error)
  if(error)
    message(STATUS "error ${error}")
    message(FATAL_ERROR "${error}")
  endif()
  string(REPLACE ";" "." numbers "${numbers}")
  message(STATUS "version ${VERSION_TEXT} ${numbers}")
endif()
