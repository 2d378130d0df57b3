# What the toolchain files here share: Debian's cross compilers for the
# target triple `_tessavo_triple` (each file sets it, with
# CMAKE_SYSTEM_NAME and CMAKE_SYSTEM_PROCESSOR, then includes this), with
# `_tessavo_suffix` after the compiler names (MinGW's thread model, -posix),
# and the target's own headers and libraries only.
set(CMAKE_C_COMPILER ${_tessavo_triple}-gcc${_tessavo_suffix})
set(CMAKE_CXX_COMPILER ${_tessavo_triple}-g++${_tessavo_suffix})
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(CMAKE_RC_COMPILER ${_tessavo_triple}-windres)
  set(CMAKE_DLLTOOL ${_tessavo_triple}-dlltool)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_tessavo_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
