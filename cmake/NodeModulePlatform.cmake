# Module files for every platform, with or without cmake-js.
#
# cmake-js hands the build the Node-API include folders (CMAKE_JS_INC) and, on
# Windows with MSVC, an import library and its own delay-load hook. A build
# driven by CMake directly, as the cross builds of scripts/prebuild.js are,
# names the node-api-headers package folder instead:
#
#   -DTESSAVO_NODE_API_HEADERS=node_modules/node-api-headers
#
# and gets the same include folders from it. tessavo_node_module_platform()
# adds what the target platform's module file needs beyond the common flags.
set(TESSAVO_NODE_API_HEADERS "" CACHE PATH
  "The node-api-headers package folder, for a build of the module without cmake-js")

if(TESSAVO_NODE_API_HEADERS)
  get_filename_component(TESSAVO_NODE_API_HEADERS "${TESSAVO_NODE_API_HEADERS}" ABSOLUTE
    BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(NOT EXISTS "${TESSAVO_NODE_API_HEADERS}/include/node_api.h")
    message(FATAL_ERROR "TESSAVO_NODE_API_HEADERS: no include/node_api.h in ${TESSAVO_NODE_API_HEADERS}")
  endif()
  if(NOT CMAKE_JS_INC)
    set(TESSAVO_WITHOUT_CMAKE_JS ON)
    # The one thing of cmake-js's that the module's build reads.
    set(CMAKE_JS_INC "${TESSAVO_NODE_API_HEADERS}/include")
  endif()
endif()

if(MSVC AND TESSAVO_WITHOUT_CMAKE_JS)
  message(FATAL_ERROR "An MSVC build of the module goes through cmake-js (npx cmake-js compile), which brings the "
                      "import library of the host's functions and the delay-load hook for MSVC.")
endif()

# MinGW: the host's functions come from a delay-load import library, and the
# module's own notify hook binds them to the running executable.
if(MINGW AND CMAKE_JS_INC)
  if(NOT TESSAVO_NODE_API_HEADERS)
    execute_process(
      COMMAND node -p "require('path').dirname(require.resolve('node-api-headers/package.json'))"
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE TESSAVO_NODE_API_HEADERS
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/NodeApiImportLibrary.cmake)
  tessavo_node_api_import_library(tessavo_node_api "${TESSAVO_NODE_API_HEADERS}")
endif()

function(tessavo_node_module_platform name)
  if(MINGW)
    # The runtimes linked in, so the file needs no DLL beside it; no
    # automatic exports, so nothing of the module's own is visible outside;
    # no time stamp, so the same sources give the same file.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/addon/delay_load_hook.cpp)
    if(CMAKE_JS_SRC)
      # cmake-js's own hook, written for MSVC's headers; this one replaces it.
      set_source_files_properties(${CMAKE_JS_SRC} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
    target_link_libraries(${name} PRIVATE tessavo_node_api)
    # 32-bit: the calls go through the delay-load stubs by their plain names.
    # Called through the import slots (__imp__napi_..., what dllimport
    # declarations make), the i386 linker binds them to the slots of the
    # delayed import without its stubs: every slot stays 0, and the module
    # fails to load ("No access to memory location"). The x64 module loads
    # with the slots, as it always has.
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      target_compile_definitions(${name} PRIVATE NAPI_EXTERN=)
    endif()
    target_link_options(${name} PRIVATE -static -Wl,--exclude-all-symbols -Wl,--no-insert-timestamp)
  elseif(APPLE AND TESSAVO_WITHOUT_CMAKE_JS)
    # The host's functions are found in the loading executable.
    target_link_options(${name} PRIVATE -undefined dynamic_lookup)
  endif()
  # A module file is a DLL on Windows, which CMake counts as a runtime output.
  if(WIN32 AND CMAKE_LIBRARY_OUTPUT_DIRECTORY AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  endif()
endfunction()
