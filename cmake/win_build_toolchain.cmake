# Which toolchain a cross build folder was configured with: sets <prefix>_name
# (gcc, clang: from cmake/mingw-<name>.cmake) and <prefix>_file (the path).
function(win_build_toolchain win_build prefix)
  # As UTF-8: read as bytes, a letter beyond ASCII in the path would end
  # the line there, and the line would name no toolchain file.
  file(STRINGS ${win_build}/CMakeCache.txt toolchain_line REGEX "^CMAKE_TOOLCHAIN_FILE:" ENCODING UTF-8)
  if(NOT toolchain_line MATCHES "=(.*mingw-([A-Za-z0-9_]+)\\.cmake)$")
    message(FATAL_ERROR "cannot tell the toolchain of ${win_build}")
  endif()
  set(${prefix}_file ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${prefix}_name ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()
