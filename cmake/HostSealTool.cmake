# The seal tool that the build runs: always one made for the build machine.
#
# A native build runs the tessavo_seal it builds. A cross build cannot, since
# that tool is made for the target; it takes a tessavo_seal made for this
# machine instead: the one named by TESSAVO_SEAL_TOOL, or one built here in a
# sub-build with this machine's own compiler (TESSAVO_HOST_SEAL_BUILD=ON).
#
# Sets TESSAVO_SEAL_COMMAND, the tool to run, and TESSAVO_SEAL_TARGET, a
# target that makes it (when one of this build does).
set(TESSAVO_SEAL_TOOL "" CACHE FILEPATH
  "A tessavo_seal built for the build machine (for cross builds; relative to the source tree)")
option(TESSAVO_HOST_SEAL_BUILD "Cross builds: build tessavo_seal for the build machine in a sub-build" OFF)

if(TESSAVO_SEAL_TOOL)
  get_filename_component(_tessavo_tool "${TESSAVO_SEAL_TOOL}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(NOT EXISTS "${_tessavo_tool}" OR IS_DIRECTORY "${_tessavo_tool}")
    message(FATAL_ERROR "TESSAVO_SEAL_TOOL: no seal tool at ${_tessavo_tool}")
  endif()
  set(TESSAVO_SEAL_COMMAND "${_tessavo_tool}")
  set(TESSAVO_SEAL_TARGET "")
elseif(NOT CMAKE_CROSSCOMPILING)
  set(TESSAVO_SEAL_COMMAND $<TARGET_FILE:tessavo_seal>)
  set(TESSAVO_SEAL_TARGET tessavo_seal)
elseif(TESSAVO_HOST_SEAL_BUILD)
  include(ExternalProject)
  set(_tessavo_host_dir "${CMAKE_BINARY_DIR}/host-seal")
  set(_tessavo_tool "${_tessavo_host_dir}/tools/tessavo_seal")
  if(CMAKE_HOST_WIN32)
    string(APPEND _tessavo_tool ".exe")
  endif()
  # No toolchain file is passed on, and the compiler variables of the
  # environment (which may name the cross compiler) are dropped: the sub-build
  # uses this machine's own compiler. It builds on every build and is a no-op
  # when nothing changed, so an edit of the tool reaches the seal step.
  ExternalProject_Add(tessavo_host_seal
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${_tessavo_host_dir}"
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS
      ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> -G ${CMAKE_GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DTESSAVO_SEAL_TOOL_ONLY=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build . --target tessavo_seal
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS "${_tessavo_tool}")
  set(TESSAVO_SEAL_COMMAND "${_tessavo_tool}")
  set(TESSAVO_SEAL_TARGET tessavo_host_seal)
else()
  message(FATAL_ERROR
    "Cross build for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}: the seal step must run on this machine, "
    "and the tessavo_seal built here runs only on the target. Give a tessavo_seal built for this machine "
    "with -DTESSAVO_SEAL_TOOL=<path>, or build one in a sub-build with -DTESSAVO_HOST_SEAL_BUILD=ON.")
endif()
