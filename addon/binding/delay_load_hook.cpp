// Windows: binds the host's Node-API to whichever executable loaded the module.
//
// The module imports the host functions from "node.exe" through a delayed
// import, bound at the first call. An app shell that embeds the host runs
// under its own executable name, and so does a copy of node under another
// name; a plain import would look for a node.exe beside them and fail. The
// hook below answers the loader's request for node.exe with the running
// program's own module, so the functions are found in the executable itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <delayimp.h>
#include <string.h>

#include <cstdint>

namespace {

FARPROC WINAPI hostModuleHook(unsigned event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  // The loader takes a module handle back in the place of the function.
  return reinterpret_cast<FARPROC>(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
}

}  // namespace

// The delay-load helper of the C runtime calls this hook at every step.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = hostModuleHook;
}
