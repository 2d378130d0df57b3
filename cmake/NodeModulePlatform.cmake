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

# WebAssembly (cmake/toolchains/wasm32-wasi.cmake): the Node-API headers and
# the C half of the Node-API functions come from the emnapi package folder,
#
#   -DTESSAVO_EMNAPI=node_modules/emnapi
#
# whose JavaScript half the loader brings (lib/trust/wasm-module.js).
set(TESSAVO_EMNAPI "" CACHE PATH "The emnapi package folder, for the WebAssembly build of the module")
if(TESSAVO_WASM)
  if(NOT TESSAVO_EMNAPI)
    message(FATAL_ERROR "The WebAssembly build needs the emnapi package folder: -DTESSAVO_EMNAPI=node_modules/emnapi")
  endif()
  get_filename_component(TESSAVO_EMNAPI "${TESSAVO_EMNAPI}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(NOT EXISTS "${TESSAVO_EMNAPI}/include/node/node_api.h")
    message(FATAL_ERROR "TESSAVO_EMNAPI: no include/node/node_api.h in ${TESSAVO_EMNAPI}")
  endif()
  enable_language(C)
  set(TESSAVO_WITHOUT_CMAKE_JS ON)
  set(CMAKE_JS_INC "${TESSAVO_EMNAPI}/include/node")
  # The functions emnapi implements in C; the rest are imports that its
  # JavaScript runtime supplies. No threads: the module starts none.
  add_library(tessavo_emnapi STATIC
    "${TESSAVO_EMNAPI}/src/js_native_api.c"
    "${TESSAVO_EMNAPI}/src/node_api.c"
    "${TESSAVO_EMNAPI}/src/async_cleanup_hook.c"
    "${TESSAVO_EMNAPI}/src/async_context.c")
  target_include_directories(tessavo_emnapi SYSTEM PRIVATE "${CMAKE_JS_INC}")
  target_compile_definitions(tessavo_emnapi PRIVATE BUILDING_NODE_EXTENSION NDEBUG)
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
  if(TESSAVO_WASM)
    # A reactor: no main, its constructors run from _initialize. It exports
    # its memory, its function table (the host calls the handlers through it)
    # and what the loader calls; the stack comes first in memory, so an
    # overflow traps instead of running into the module's data. The address
    # of the values room is exported too, as a global: a tool finds the room
    # through it (addon/room/builtin_room.h).
    target_link_libraries(${name} PRIVATE tessavo_emnapi)
    target_link_options(${name} PRIVATE -mexec-model=reactor -Wl,--stack-first -Wl,-z,stack-size=1048576
      -Wl,--export=malloc -Wl,--export=free -Wl,--export=napi_register_wasm_v1 -Wl,--export-table
      -Wl,--export=tessavo_room -Wl,--import-undefined)
  elseif(MINGW)
    # The runtimes linked in, so the file needs no DLL beside it; no
    # automatic exports, so nothing of the module's own is visible outside;
    # no time stamp, so the same sources give the same file.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/addon/binding/delay_load_hook.cpp)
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
