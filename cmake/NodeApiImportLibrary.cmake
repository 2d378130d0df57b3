# Windows builds with MinGW-w64: the host's Node-API as a delay-load import
# library.
#
# On Windows a module must name the file its imports come from. The host's
# functions are listed in node-api-headers' two module definition files; both
# name NODE.EXE, and one may lack functions the other has, so their exports
# are merged into one list before dlltool turns it into an import library.
# `dlltool -y` makes the imports delayed: they are bound at the first call,
# through the runtime's delay-load helper and the module's notify hook
# (addon/binding/delay_load_hook.cpp), which points them at the running executable.
#
# tessavo_node_api_import_library(<target> <node-api-headers folder>) makes an
# interface target that links the library.
function(tessavo_node_api_import_library target headers)
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES dlltool)
  endif()
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "dlltool not found: a Windows build needs it for the Node-API import library "
                        "(set CMAKE_DLLTOOL, or use cmake/toolchains/mingw-w64-x86_64.cmake)")
  endif()

  set(symbols)
  foreach(def node_api.def js_native_api.def)
    set(file "${headers}/def/${def}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "${file} not found: TESSAVO_NODE_API_HEADERS must name the node-api-headers folder")
    endif()
    file(STRINGS "${file}" lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^(;|NAME[ \t]|LIBRARY[ \t]|EXPORTS$)")
        continue()
      endif()
      list(APPEND symbols "${line}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES symbols)
  list(SORT symbols)
  list(JOIN symbols "\n" body)

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/node-api")
  set(def "${dir}/node_api_all.def")
  set(lib "${dir}/libnode_api_delay.a")
  # Written only when the list changes, so the library is not remade at every
  # configure.
  file(CONFIGURE OUTPUT "${def}" CONTENT "LIBRARY node.exe\nEXPORTS\n@body@\n" @ONLY)
  add_custom_command(
    OUTPUT "${lib}"
    COMMAND "${CMAKE_DLLTOOL}" --input-def "${def}" --output-delaylib "${lib}" --dllname node.exe
    DEPENDS "${def}"
    COMMENT "Making the delay-load import library of the host's Node-API"
    VERBATIM)
  add_custom_target(${target}_lib DEPENDS "${lib}")
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "${lib}")
  add_dependencies(${target} ${target}_lib)
endfunction()
